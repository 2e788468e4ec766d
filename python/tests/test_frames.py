# SPDX-License-Identifier: MIT
"""The frames: exact bytes on the line, the check byte, the rate the line is set to."""

from __future__ import annotations

import ctypes
import os
import termios

import pytest

import qel_driver
from qel_driver import RATES, Car, check_uint, frame

# a, b, and the bytes the controller must get.
FRAMES = [
    (0, 0, "00 aa 00 00 00 00 00 55"),
    (65535, 65535, "00 aa ff ff ff ff fc 55"),
    (255, 1, "00 aa ff 00 01 00 00 55"),  # the check sum wraps to 0
    (300, 200, "00 aa 2c 01 c8 00 f5 55"),
    (1, 256, "00 aa 01 00 00 01 02 55"),  # low byte first, both values
    (0x1234, 0xABCD, "00 aa 34 12 cd ab be 55"),
]


def test_rates_are_the_six_ascending() -> None:
    assert RATES == (2400, 4800, 9600, 38400, 115200, 460800)


@pytest.mark.parametrize("a,b,wire", FRAMES)
def test_frame_is_the_wire_bytes(a: int, b: int, wire: str) -> None:
    assert frame(a, b) == bytes.fromhex(wire)
    assert (check_uint(a) + check_uint(b)) % 256 == bytes.fromhex(wire)[6]


def test_check_uint_agrees_with_the_library_for_every_value() -> None:
    lib = ctypes.CDLL(os.environ.get("QEL_DRIVER_LIBRARY") or "libqel_driver.so.1")
    lib.check_uint.argtypes = [ctypes.c_uint16]
    lib.check_uint.restype = ctypes.c_uint8
    differ = [v for v in range(65536) if check_uint(v) != lib.check_uint(v)]
    assert differ == []


def test_send_puts_exactly_the_frames_on_the_line(line, capfd) -> None:
    pty = line()
    with Car(pty.path) as car:
        checks = [car.send(a, b) for a, b, _ in FRAMES]
    assert checks == [bytes.fromhex(wire)[6] for _, _, wire in FRAMES]
    assert pty.read(8 * len(FRAMES)).hex(" ") == " ".join(wire for _, _, wire in FRAMES)

    out = capfd.readouterr().out
    start_up = "Open Serial port success! \nfcntl=0\nset done!\n"
    traces = "".join(f"the send buff is:\n{wire} \n{'~' * 76}\n" for _, _, wire in FRAMES)
    assert out == start_up + traces


def test_the_simulator_decodes_every_frame(car_sim) -> None:
    sim = car_sim(len(FRAMES))
    with Car(sim.path) as car:
        for a, b, _ in FRAMES:
            car.send(a, b)
    status, lines = sim.finish()
    assert status == 0, lines
    decoded = [line for line in lines if line.startswith("frame ")]
    assert decoded == [
        f"frame {n}: a={a} b={b} check={wire.split()[6]} ok" for n, (a, b, wire) in enumerate(FRAMES, 1)
    ]
    assert lines[-1] == f"received {len(FRAMES)} frames: {len(FRAMES)} good, 0 bad, 0 bytes skipped"


@pytest.mark.parametrize("rate", RATES)
def test_the_line_runs_at_the_rate_asked(line, rate: int) -> None:
    pty = line()
    with Car(pty.path, rate=rate) as car:
        settings = termios.tcgetattr(car.fileno())
    code = getattr(termios, f"B{rate}")
    assert (settings[4], settings[5]) == (code, code)  # input and output rate


def test_the_default_rate_is_115200(line) -> None:
    pty = line()
    with Car(pty.path) as car:
        assert termios.tcgetattr(car.fileno())[5] == termios.B115200
        assert "rate=115200" in repr(car)


def test_every_public_name_has_a_docstring() -> None:
    names = [getattr(qel_driver, n) for n in qel_driver.__all__]
    members = [getattr(Car, n) for n in ("send", "close", "closed", "fileno", "__enter__", "__exit__", "__repr__")]
    members += [
        getattr(qel_driver.Control, n)
        for n in ("send", "release", "lock", "unlock", "close", "state", "wait", "__enter__", "__exit__")
    ]
    assert sorted(qel_driver.__all__) == ["Car", "Control", "ControlError", "RATES", "State", "check_uint", "frame"]
    assert qel_driver.__doc__
    assert all(obj.__doc__ for obj in names + members if not isinstance(obj, tuple))
