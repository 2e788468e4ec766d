# SPDX-License-Identifier: MIT
"""From a stick at -1..+1 to the A and B values on the line: pure functions.

The order is the one RC transmitters use: the dead zone around the centre,
then the expo curve, then the dual rate (--limit, lifted by turbo), the
direction (--invert-*), the linear map through LOW, CENTRE and HIGH, the
trim, and last a clamp into LOW..HIGH.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Tuple

VALUE_MAX = 0xFFFF


class OptionError(ValueError):
    """A bad option value; the message names the option."""


@dataclass(frozen=True)
class AxisRange:
    """LOW:CENTRE:HIGH of one channel, 0 <= LOW <= CENTRE <= HIGH <= 65535."""

    low: int = 1000
    centre: int = 1500
    high: int = 2000


@dataclass(frozen=True)
class Mapping:
    """Everything that turns stick positions into A and B."""

    a: AxisRange = AxisRange()
    b: AxisRange = AxisRange()
    invert_a: bool = False
    invert_b: bool = False
    deadzone: float = 0.05
    expo: float = 0.0
    limit: float = 1.0
    trim_a: int = 0
    trim_b: int = 0

    def channel(self, position: float, axis: AxisRange, invert: bool, trim: int, turbo: bool) -> int:
        x = shape(position, self.deadzone, self.expo, 1.0 if turbo else self.limit)
        if invert:
            x = -x
        span = (axis.high - axis.centre) if x >= 0 else (axis.centre - axis.low)
        value = axis.centre + x * span + trim
        return int(min(max(round(value), axis.low), axis.high))

    def values(self, a: float, b: float, turbo: bool = False) -> Tuple[int, int]:
        """A and B for the stick at (a, b): a horizontal, right +1; b vertical, up +1."""
        return (
            self.channel(a, self.a, self.invert_a, self.trim_a, turbo),
            self.channel(b, self.b, self.invert_b, self.trim_b, turbo),
        )

    def centre(self) -> Tuple[int, int]:
        """The neutral command: the stick let go, trim included."""
        return self.values(0.0, 0.0)


def shape(x: float, deadzone: float, expo: float, limit: float) -> float:
    """Dead zone, expo and rate applied to x in -1..+1 (clamped first)."""
    if not math.isfinite(x):
        return 0.0
    x = min(max(x, -1.0), 1.0)
    size = abs(x)
    if size <= deadzone:
        return 0.0
    # Rescaled so that the throw starts at 0 at the edge of the dead zone
    # and still reaches 1 at the end.
    size = (size - deadzone) / (1.0 - deadzone)
    size = (1.0 - expo) * size + expo * size ** 3
    return math.copysign(size * limit, x)


def line(values: Tuple[int, int]) -> str:
    """The "A B" line qel-send reads."""
    return f"{values[0]} {values[1]}\n"


# Parsers for the command line: each raises OptionError naming the option.

def parse_range(option: str, text: str) -> AxisRange:
    parts = text.split(":")
    try:
        if len(parts) != 3 or not all(p.strip().isdigit() for p in parts):
            raise ValueError
        low, centre, high = (int(p) for p in parts)
        if not (0 <= low <= centre <= high <= VALUE_MAX):
            raise ValueError
    except ValueError:
        raise OptionError(
            f"{option} needs LOW:CENTRE:HIGH with 0 <= LOW <= CENTRE <= HIGH <= 65535, got '{text}'"
        ) from None
    return AxisRange(low, centre, high)


def parse_fraction(option: str, text: str, low: float, high: float, low_open: bool = False) -> float:
    try:
        value = float(text)
        if not math.isfinite(value) or value > high or value < low or (low_open and value == low):
            raise ValueError
    except ValueError:
        where = f"above {low:g}, at most {high:g}" if low_open else f"{low:g}..{high:g}"
        raise OptionError(f"{option} needs a number {where}, got '{text}'") from None
    return value


def parse_int(option: str, text: str, low: int, high: int, what: str = "a whole number") -> int:
    try:
        if not text.strip().lstrip("+-").isdigit():
            raise ValueError
        value = int(text)
        if not (low <= value <= high):
            raise ValueError
    except ValueError:
        raise OptionError(f"{option} needs {what} {low}..{high}, got '{text}'") from None
    return value
