# SPDX-License-Identifier: MIT
"""The trace on standard output, in order with Python's own prints; loading the library."""

from __future__ import annotations

import os

from conftest import package_env, run_python

TRACE_ORDER = r"""
import sys
from qel_driver import Car
print("before the start-up")
car = Car(sys.argv[1])
print("started")
car.send(300, 200)
print("between")
car.send(1, 2)
print("after", flush=False)
car.close()
print("closed")
"""

RULE = "~" * 76


def test_the_trace_keeps_its_place_among_prints_when_stdout_is_a_pipe(line) -> None:
    pty = line()
    env = package_env()
    env.pop("PYTHONUNBUFFERED", None)  # a pipe then buffers Python's output and the library's
    done = run_python(TRACE_ORDER, pty.path, env=env)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().splitlines() == [
        "before the start-up",
        "Open Serial port success! ",
        "fcntl=0",
        "set done!",
        "started",
        "the send buff is:",
        "00 aa 2c 01 c8 00 f5 55 ",
        RULE,
        "between",
        "the send buff is:",
        "00 aa 01 00 02 00 03 55 ",
        RULE,
        "after",
        "closed",
    ]


IMPORT = "from qel_driver import Car"


def test_a_library_that_cannot_be_loaded_is_an_import_error_naming_it(tmp_path) -> None:
    missing = str(tmp_path / "libqel_driver.so.1")
    done = run_python(IMPORT, env=package_env(QEL_DRIVER_LIBRARY=missing))
    assert done.returncode == 1
    last = done.stderr.decode().splitlines()[-1]
    assert last.startswith(f"ImportError: qel_driver: cannot load QEL_DRIVER_LIBRARY={missing}: ")
    assert "No such file" in last


def test_a_library_that_is_not_the_driver_is_an_import_error(tmp_path) -> None:
    other = "libm.so.6"
    done = run_python(IMPORT, env=package_env(QEL_DRIVER_LIBRARY=other))
    assert done.returncode == 1
    last = done.stderr.decode().splitlines()[-1]
    assert last.startswith(f"ImportError: qel_driver: {other} is not the QEL driver library: ")


def test_without_the_variable_the_library_is_loaded_by_its_soname() -> None:
    env = package_env()
    library = env.pop("QEL_DRIVER_LIBRARY", None)
    if library:
        # The build tree's library, found by the dynamic linker as an installed one would be.
        env["LD_LIBRARY_PATH"] = os.pathsep.join(filter(None, [os.path.dirname(library), env.get("LD_LIBRARY_PATH")]))
    code = (
        "import qel_driver._native as n, ctypes\n"
        "print(n.SONAME, n.lib._name)\n"
    )
    done = run_python(code, env=env)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().split() == ["libqel_driver.so.1", "libqel_driver.so.1"]
