# SPDX-License-Identifier: MIT
"""The checks of a command's two values, shared by Car and Control."""

from __future__ import annotations

import operator
from typing import Any

#: The largest value of A or B: each is sent as 16 bits.
VALUE_MAX = 0xFFFF


def as_int(name: str, value: Any) -> int:
    """Returns value as an int; TypeError unless it is an integer (bool is not)."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None


def as_value(name: str, value: Any) -> int:
    """Returns value as an int in 0..65535, or raises TypeError or ValueError."""
    number = as_int(name, value)
    if not 0 <= number <= VALUE_MAX:
        raise ValueError(f"{name} must be in 0..{VALUE_MAX}, not {number}")
    return number
