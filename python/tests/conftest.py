# SPDX-License-Identifier: MIT
"""Fixtures: pseudo-terminal pairs stand in for the line, qel-car-sim for the controller.

The package under test loads the library that QEL_DRIVER_LIBRARY names (the
build tree's, when CTest runs these), else the installed libqel_driver.so.1.
QEL_CAR_SIM names the simulator; without it, qel-car-sim is taken from PATH.
Every wait runs under a watchdog: a test fails when something never comes,
never because something came late.
"""

from __future__ import annotations

import ctypes
import os
import select
import shutil
import subprocess
import sys
from typing import Callable, Iterator, List, Optional, Tuple

import pytest

WATCHDOG_S = 60.0

# Ends what Line.rest reads: bytes no frame of the tests holds in a row.
MARKER = b"\xff\xfe-end of line-\xfe\xff"


def library_port() -> int:
    """The library's own `fd`, read through a handle of our own on the same library."""
    lib = ctypes.CDLL(os.environ.get("QEL_DRIVER_LIBRARY") or "libqel_driver.so.1")
    return ctypes.c_int32.in_dll(lib, "fd").value


def open_descriptors() -> List[int]:
    """The descriptors this process has open."""
    return sorted(int(n) for n in os.listdir("/proc/self/fd"))


def read_exactly(fd: int, count: int) -> bytes:
    """Reads count bytes from fd; fails if they have not all come within the watchdog."""
    data = b""
    while len(data) < count:
        ready, _, _ = select.select([fd], [], [], WATCHDOG_S)
        assert ready, f"watchdog: {len(data)} of {count} bytes came: {data.hex(' ')}"
        chunk = os.read(fd, count - len(data))
        assert chunk, f"the line ended after {len(data)} of {count} bytes"
        data += chunk
    return data


class Line:
    """A pty pair: the driver opens the slave by its path, the test reads the master."""

    def __init__(self) -> None:
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)

    def read(self, count: int) -> bytes:
        """The next count bytes the driver put on the line."""
        return read_exactly(self.master, count)

    def rest(self) -> bytes:
        """All the driver put on the line so far, to the last byte.

        The pty hands bytes on to the master in the background, so a marker
        sent down the same line after them tells where they end.
        """
        os.write(self.slave, MARKER)
        data = b""
        while not data.endswith(MARKER):
            ready, _, _ = select.select([self.master], [], [], WATCHDOG_S)
            assert ready, f"watchdog: the marker never came after {data.hex(' ')}"
            data += os.read(self.master, 65536)
        return data[: -len(MARKER)]

    def hang_up(self) -> None:
        """Closes the master, as a far end that goes away: the slave's line hangs up."""
        os.close(self.master)
        self.master = os.open(os.devnull, os.O_RDONLY)  # closed again by close()

    def close(self) -> None:
        os.close(self.slave)
        os.close(self.master)


@pytest.fixture
def line() -> Iterator[Callable[[], Line]]:
    """Makes pty pairs; all are closed at the end of the test."""
    made: List[Line] = []

    def make() -> Line:
        made.append(Line())
        return made[-1]

    yield make
    for each in made:
        each.close()


class Simulator:
    """qel-car-sim on a pty of its own, stopping after a given number of frames."""

    def __init__(self, program: str, frames: int) -> None:
        self.proc = subprocess.Popen(
            [program, "--frames", str(frames), "--idle-ms", "30000"],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        assert self.proc.stdout is not None
        self._out = self.proc.stdout.fileno()
        self._seen = b""
        while b"\n" not in self._seen:
            ready, _, _ = select.select([self._out], [], [], WATCHDOG_S)
            assert ready, f"watchdog: qel-car-sim printed no path: {self._seen!r}"
            chunk = os.read(self._out, 4096)
            assert chunk, f"qel-car-sim ended: {self._seen!r}"
            self._seen += chunk
        first, _, self._seen = self._seen.partition(b"\n")
        prefix = b"listening on "
        assert first.startswith(prefix), f"qel-car-sim: {first!r}"
        self.path = os.fsdecode(first[len(prefix):])

    def finish(self) -> Tuple[int, List[str]]:
        """Waits for the simulator to stop; its exit status and the lines it printed."""
        try:
            rest, _ = self.proc.communicate(timeout=WATCHDOG_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rest, _ = self.proc.communicate()
            pytest.fail(f"watchdog: qel-car-sim did not stop: {(self._seen + rest).decode()}")
        return self.proc.returncode, (self._seen + rest).decode().splitlines()

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


@pytest.fixture
def car_sim() -> Iterator[Callable[[int], Simulator]]:
    """Starts simulators that stop after N frames; any still running at the end are killed."""
    program: Optional[str] = os.environ.get("QEL_CAR_SIM") or shutil.which("qel-car-sim")
    if not program:
        pytest.skip("qel-car-sim not found: set QEL_CAR_SIM or put it on PATH")
    started: List[Simulator] = []

    def start(frames: int) -> Simulator:
        started.append(Simulator(program, frames))
        return started[-1]

    yield start
    for sim in started:
        sim.kill()


def run_python(code: str, *args: str, env: Optional[dict] = None, **popen: object) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter (this one) under the watchdog, output captured."""
    return subprocess.run(
        [sys.executable, "-c", code, *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
        timeout=WATCHDOG_S,
        **popen,  # type: ignore[arg-type]
    )


def package_env(**extra: str) -> dict:
    """The environment for a child that imports this same package and library."""
    env = dict(os.environ)
    import qel_driver

    package_root = os.path.dirname(os.path.dirname(os.path.abspath(qel_driver.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    env.update(extra)
    return env
