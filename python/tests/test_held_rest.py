# SPDX-License-Identifier: MIT
"""A frame torn on a full line, then the `with` block closes the port: the car still gets whole frames."""

from __future__ import annotations

import os
import select
import subprocess
import sys
import threading
import time
import tty
from typing import List

import pytest

from conftest import MARKER, WATCHDOG_S, Line, package_env
from qel_driver import frame

FILLER = frame(0x5A5A, 0xA5A5)
SKEW = b"\x01\x02\x03"  # three bytes that put the next frames off the line's buffer edges
FRAMES = 100  # well past the line's room for 64
STOP = (0, 1500)


def nobody_reads_but_a_buffer(pty: Line) -> bytes:
    """Fills the line with nobody reading, then frees one of its buffers and skews it.

    The pty keeps what it has not handed on in buffers that take whole
    frames; once they are all taken, a buffer freed by reading from the
    master and started with SKEW has room for 63 frames and 5 bytes, so
    the 64th frame tears. Returns what the test itself put on the line.
    """
    tty.setraw(pty.slave)
    os.set_blocking(pty.slave, False)
    sent = b""
    quiet = 0
    while quiet < 3:  # the pty moves bytes on in the background: full once it stays full
        try:
            sent += FILLER[: os.write(pty.slave, FILLER)]
            quiet = 0
        except BlockingIOError:
            quiet += 1
            select.select([], [], [], 0.01)
    got = b""
    while len(got) < 512:
        select.select([pty.master], [], [], WATCHDOG_S)
        got += os.read(pty.master, 512 - len(got))
    assert got == sent[:512]
    # The buffer frees once the master's side has taken the next 512 bytes,
    # in the background; poll does not show room that small.
    deadline = time.monotonic() + WATCHDOG_S
    while True:
        try:
            assert os.write(pty.slave, SKEW) == len(SKEW)
            break
        except BlockingIOError:
            assert time.monotonic() < deadline, "watchdog: no room came back after reading"
            select.select([], [], [], 0.001)
    os.set_blocking(pty.slave, True)
    return sent[512:] + SKEW


def a_frame_tears_here() -> bool:
    """True when this kernel's pty tears a frame after nobody_reads_but_a_buffer."""
    pty = Line()
    try:
        nobody_reads_but_a_buffer(pty)
        os.set_blocking(pty.slave, False)
        for _ in range(FRAMES):
            try:
                taken = os.write(pty.slave, FILLER)
            except BlockingIOError:
                return False
            if taken != len(FILLER):
                return True
        return False
    finally:
        pty.close()


CHILD = r"""
import sys
from qel_driver import Car
stop = (0, 1500) if sys.argv[2] == "stop" else None
with Car(sys.argv[1], stop=stop) as car:
    for n in range(int(sys.argv[3])):
        car.send(0x0101 + n, 0x0202 + n)
print("closed", file=sys.stderr, flush=True)
sys.stdin.readline()  # exits once the test reads the line again
"""


@pytest.mark.parametrize("stop", ["no stop", "stop"])
def test_a_rest_torn_before_close_reaches_the_line_at_exit(line, stop) -> None:
    if not a_frame_tears_here():
        pytest.skip("this kernel's ptys take no part of a frame at their limit")
    pty = line()
    before = nobody_reads_but_a_buffer(pty)
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, pty.path, stop, str(FRAMES)],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=package_env(),
    )
    got: List[bytes] = []

    def drain() -> None:
        data = b""
        while not data.endswith(MARKER):
            ready, _, _ = select.select([pty.master], [], [], WATCHDOG_S)
            if not ready:
                break
            data += os.read(pty.master, 65536)
        got.append(data)

    reader = threading.Thread(target=drain)
    try:
        assert child.stdin is not None and child.stderr is not None
        assert child.stderr.readline() == b"closed\n"  # the port is closed, the rest still held
        reader.start()
        _, err = child.communicate(b"exit\n", timeout=WATCHDOG_S)
        assert child.returncode == 0, err.decode()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        if reader.ident is not None:  # the line is read again, so the marker finds room
            os.write(pty.slave, MARKER)
            reader.join(WATCHDOG_S)
    assert got and got[0].endswith(MARKER), "watchdog: the line went quiet before the marker"
    line_bytes = got[0][: -len(MARKER)]
    assert line_bytes.startswith(before)
    from_child = line_bytes[len(before):]
    sent = [frame(0x0101 + n, 0x0202 + n) for n in range(FRAMES)] + [frame(*STOP)]
    assert len(from_child) % 8 == 0, f"half a frame on the line: ...{from_child[-16:].hex(' ')}"
    chunks = [from_child[at:at + 8] for at in range(0, len(from_child), 8)]
    assert chunks, "nothing of the child's reached the line"
    positions = [sent.index(chunk) if chunk in sent else -1 for chunk in chunks]
    assert -1 not in positions, f"a frame nobody sent: {chunks[positions.index(-1)].hex(' ')}"
    assert positions == sorted(positions), "frames out of order"
