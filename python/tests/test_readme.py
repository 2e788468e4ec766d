# SPDX-License-Identifier: MIT
"""The Python examples of the front page and the Python page, run against the
simulator instead of /dev/ttyUSB0."""

from __future__ import annotations

import pathlib
import re

import pytest

from conftest import package_env, run_python

ROOT = pathlib.Path(__file__).resolve().parents[2]

# (page, the heading of the section whose first Python block is the example)
EXAMPLES = [
    ("README.md", "### From Python"),
    ("docs/python.md", "# The Python package"),
]


def example(page: str, heading: str) -> str:
    path = ROOT / page
    if not path.is_file():
        pytest.skip(f"no {page} at {path}")
    section = path.read_text().split(f"\n{heading}\n", 1)
    assert len(section) == 2, f"{page} has no section {heading!r}"
    found = re.search(r"```python\n(.*?)```", section[1], re.S)
    assert found, f"{page}'s section {heading!r} has no example"
    return found.group(1)


@pytest.mark.parametrize("page, heading", EXAMPLES)
def test_the_example_drives_40_frames_then_the_stop(car_sim, page: str, heading: str) -> None:
    code = example(page, heading)
    assert code.count('"/dev/ttyUSB0"') == 1
    sim = car_sim(41)
    done = run_python(code.replace('"/dev/ttyUSB0"', repr(sim.path)), env=package_env())
    assert done.returncode == 0, done.stderr.decode()
    status, lines = sim.finish()
    assert status == 0, lines
    frames = [line.split(": ", 1)[1] for line in lines if line.startswith("frame ")]
    assert frames == ["a=300 b=1800 check=3c ok"] * 40 + ["a=0 b=1500 check=e1 ok"]
