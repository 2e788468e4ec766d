# SPDX-License-Identifier: MIT
"""The README's Python example, run against the simulator instead of /dev/ttyUSB0."""

from __future__ import annotations

import pathlib
import re

import pytest

from conftest import package_env, run_python

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def readme_example() -> str:
    if not README.is_file():
        pytest.skip(f"no README at {README}")
    section = README.read_text().split("\n## Python\n", 1)
    assert len(section) == 2, "the README has no Python section"
    found = re.search(r"```python\n(.*?)```", section[1], re.S)
    assert found, "the README's Python section has no example"
    return found.group(1)


def test_the_readme_example_drives_40_frames_then_the_stop(car_sim) -> None:
    code = readme_example()
    assert code.count('"/dev/ttyUSB0"') == 1
    sim = car_sim(41)
    done = run_python(code.replace('"/dev/ttyUSB0"', repr(sim.path)), env=package_env())
    assert done.returncode == 0, done.stderr.decode()
    status, lines = sim.finish()
    assert status == 0, lines
    frames = [line.split(": ", 1)[1] for line in lines if line.startswith("frame ")]
    assert frames == ["a=300 b=1800 check=3c ok"] * 40 + ["a=0 b=1500 check=e1 ok"]
