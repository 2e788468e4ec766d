# SPDX-License-Identifier: MIT
"""qel-teleop's mapping: stick positions to A and B, and the option parsers."""

import math

import pytest

from qel_driver.teleop import mapping as m
from qel_driver.teleop.mapping import AxisRange, Mapping

LINEAR = dict(deadzone=0.0)


@pytest.mark.parametrize(
    "settings, stick, want",
    [
        ({}, (0, 0), (1500, 1500)),
        ({}, (1, 0), (2000, 1500)),  # right is HIGH
        ({}, (-1, 0), (1000, 1500)),  # left is LOW
        ({}, (0, 1), (1500, 2000)),  # up is HIGH
        ({}, (0, -1), (1500, 1000)),  # down is LOW
        ({}, (0.04, -0.05), (1500, 1500)),  # inside the dead zone
        ({}, (0.525, 0), (1750, 1500)),  # rescaled past the dead zone: half throw
        ({"a": AxisRange(1000, 1200, 2000), **LINEAR}, (-0.5, 0), (1100, 1500)),
        ({"a": AxisRange(1000, 1200, 2000), **LINEAR}, (0.5, 0), (1600, 1500)),
        ({"invert_a": True}, (1, 0), (1000, 1500)),
        ({"invert_b": True}, (0, 1), (1500, 1000)),
        ({"expo": 1.0, **LINEAR}, (0.5, 0), (1562, 1500)),  # cubic: 0.125 of the throw
        ({"expo": 0.5, **LINEAR}, (-0.5, 0), (1344, 1500)),  # (0.25 + 0.0625) of 500 left
        ({"expo": 1.0, **LINEAR}, (1, -1), (2000, 1000)),  # the ends stay the ends
        ({"limit": 0.5}, (1, -1), (1750, 1250)),
        ({"trim_a": 100}, (0, 0), (1600, 1500)),
        ({"trim_a": 100}, (1, 0), (2000, 1500)),  # clamped into LOW..HIGH
        ({"trim_b": -600}, (0, 0), (1500, 1000)),
        ({"a": AxisRange(0, 0, 65535), **LINEAR}, (1, 0), (65535, 1500)),
        ({"a": AxisRange(0, 0, 65535)}, (-1, 0), (0, 1500)),
        ({}, (7.0, -3.0), (2000, 1000)),  # beyond the ends: clamped
        ({}, (math.nan, math.inf), (1500, 1500)),
    ],
)
def test_values(settings, stick, want):
    assert Mapping(**settings).values(*stick) == want


def test_turbo_lifts_the_limit():
    mp = Mapping(limit=0.4)
    assert mp.values(1, 1) == (1700, 1700)
    assert mp.values(1, 1, turbo=True) == (2000, 2000)


def test_centre_includes_trim():
    assert Mapping(trim_a=-20, trim_b=30).centre() == (1480, 1530)
    assert m.line((1480, 1530)) == "1480 1530\n"


@pytest.mark.parametrize("text", ["1:2", "1:2:3:4", "3:2:1", "0:0:65536", "-1:0:1", "a:b:c", "", "1::3", " 1:2:3x"])
def test_bad_ranges_name_the_option(text):
    with pytest.raises(m.OptionError, match=r"^--a needs LOW:CENTRE:HIGH .*got '"):
        m.parse_range("--a", text)


def test_ranges():
    assert m.parse_range("--b", "0:0:0") == AxisRange(0, 0, 0)
    assert m.parse_range("--b", "0:32768:65535") == AxisRange(0, 32768, 65535)


@pytest.mark.parametrize(
    "option, text, low, high, open_low",
    [("--expo", "1.5", 0, 1, False), ("--expo", "-0.1", 0, 1, False), ("--expo", "nan", 0, 1, False),
     ("--limit", "0", 0, 1, True), ("--deadzone", "x", 0, 0.9, False), ("--deadzone", "inf", 0, 0.9, False)],
)
def test_bad_fractions(option, text, low, high, open_low):
    with pytest.raises(m.OptionError, match=f"^{option} needs a number"):
        m.parse_fraction(option, text, low, high, open_low)


@pytest.mark.parametrize("text", ["", "1.5", "0x10", "70000", "- 1", "1e3"])
def test_bad_whole_numbers(text):
    with pytest.raises(m.OptionError, match=r"^--trim-a needs a whole number -65535\.\.65535, got '"):
        m.parse_int("--trim-a", text, -65535, 65535)
