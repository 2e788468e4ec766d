# SPDX-License-Identifier: MIT
"""A line that hangs up raises OSError(EIO) and lets the port go; reopen starts the device again."""

from __future__ import annotations

import errno
import os
import subprocess
import sys

import pytest

from conftest import WATCHDOG_S, Line, library_port, open_descriptors, package_env
from qel_driver import Car, frame

STOP = (0, 1500)


def assert_hung_up(raised: pytest.ExceptionInfo, device: str) -> None:
    assert type(raised.value) is OSError
    assert raised.value.errno == errno.EIO
    assert raised.value.strerror == os.strerror(errno.EIO)
    assert raised.value.filename == device


def assert_closed(number: int) -> None:
    with pytest.raises(OSError) as raised:
        os.fstat(number)
    assert raised.value.errno == errno.EBADF


def test_a_killed_simulator_makes_send_raise_eio_and_the_car_closed(car_sim) -> None:
    sim = car_sim(1)
    car = Car(sim.path, stop=STOP)
    number = car.fileno()
    car.send(2, 2)
    status, lines = sim.finish()  # stops after its one frame: the line hangs up
    assert status == 0, lines
    with pytest.raises(OSError) as raised:
        car.send(2, 2)
    assert_hung_up(raised, sim.path)
    assert car.closed
    assert_closed(number)  # let go at once, so a replugged adapter gets its name back
    assert library_port() == -1
    for use in (lambda: car.send(2, 2), car.send_stop):  # until reopen or close
        with pytest.raises(OSError) as again:
            use()
        assert_hung_up(again, sim.path)
    car.close()  # nothing left to close, and said so from now on
    with pytest.raises(ValueError, match="closed port"):
        car.send(2, 2)


@pytest.mark.parametrize("use", [
    lambda car: car.send(1, 1),
    lambda car: car.send_stop(),
    lambda car: car.close(),  # the stop frame could not go
], ids=["send", "send_stop", "close"])
def test_a_hung_up_line_fails_each_use_with_eio_and_closes_the_port(line, use) -> None:
    pty = line()
    car = Car(pty.path, stop=STOP)
    number = car.fileno()
    pty.hang_up()
    with pytest.raises(OSError) as raised:
        use(car)
    assert_hung_up(raised, pty.path)
    assert car.closed
    assert_closed(number)


def test_a_car_without_stop_closes_a_hung_up_line_quietly(line) -> None:
    pty = line()
    car = Car(pty.path)
    pty.hang_up()
    car.close()
    assert car.closed


# The console hangs up, the car's line does not: the trace's own write fails
# with EIO, and that must not be taken for the line.
CONSOLE_GONE = r"""
import os, sys
from qel_driver import Car
car = Car(sys.argv[1])
os.write(2, b"started\n")
assert sys.stdin.readline() == "console gone\n"
checks = [car.send(300, 200), car.send(7, 9)]
car.close()
os.write(2, repr(checks).encode() + b"\n")
"""


def test_a_console_that_hangs_up_is_not_the_line(line) -> None:
    pty = line()
    console = Line()
    try:
        child = subprocess.Popen(
            [sys.executable, "-c", CONSOLE_GONE, pty.path],
            stdin=subprocess.PIPE, stdout=console.slave, stderr=subprocess.PIPE, env=package_env(),
        )
        assert child.stderr is not None and child.stdin is not None
        assert child.stderr.readline() == b"started\n"
        os.close(console.master)  # the child's terminal goes away: its writes to stdout fail with EIO
        console.master = os.open(os.devnull, os.O_RDONLY)
        _, err = child.communicate(b"console gone\n", timeout=WATCHDOG_S)
        assert child.returncode == 0, err.decode()
        assert err.decode().splitlines()[-1] == "[245, 16]"
        assert pty.read(16) == frame(300, 200) + frame(7, 9)
    finally:
        console.close()


def test_reopen_of_a_live_line_takes_a_new_port_and_loses_no_frame(line, capfd) -> None:
    pty = line()
    before = open_descriptors()
    car = Car(pty.path)
    car.send(1, 2)
    capfd.readouterr()
    car.reopen()
    assert capfd.readouterr().out.splitlines() == ["Open Serial port success! ", "fcntl=0", "set done!"]
    assert not car.closed
    assert library_port() == car.fileno()
    car.send(3, 4)
    car.close()
    assert open_descriptors() == before  # the old port was closed, the new one too
    assert pty.read(16) == frame(1, 2) + frame(3, 4)


def test_reopen_after_a_hang_up_starts_the_device_that_the_name_now_names(line, tmp_path) -> None:
    # A simulator started again behind the same link: the hung-up pty is
    # gone and the name leads to a new one.
    first, second = line(), line()
    link = tmp_path / "car"
    link.symlink_to(first.path)
    car = Car(link, rate=9600, stop=STOP)
    car.send(1, 1)
    first.hang_up()
    with pytest.raises(OSError) as raised:
        car.send(2, 2)
    assert raised.value.errno == errno.EIO and raised.value.filename is link
    link.unlink()
    link.symlink_to(second.path)
    car.reopen()
    assert repr(car).startswith(f"<qel_driver.Car device={str(link)!r} rate=9600 stop=(0, 1500) fd=")
    car.send(3, 3)
    car.close()
    assert second.rest() == frame(3, 3) + frame(*STOP)


def test_reopen_releases_a_hung_up_port_it_still_holds(line, tmp_path) -> None:
    first, second = line(), line()
    link = tmp_path / "car"
    link.symlink_to(first.path)
    before = open_descriptors()
    car = Car(link)
    first.hang_up()  # not seen yet: no send since
    link.unlink()
    link.symlink_to(second.path)
    car.reopen()
    assert len(open_descriptors()) == len(before) + 1
    car.send(5, 5)
    car.close()
    assert open_descriptors() == before
    assert second.read(8) == frame(5, 5)


def test_a_failed_reopen_leaves_a_live_port_with_the_car(line, tmp_path) -> None:
    pty = line()
    link = tmp_path / "car"
    link.symlink_to(pty.path)
    car = Car(link)
    number = car.fileno()
    link.unlink()
    with pytest.raises(FileNotFoundError) as raised:
        car.reopen()
    assert raised.value.filename is link
    assert car.fileno() == number
    car.send(6, 6)
    assert pty.read(8) == frame(6, 6)
    car.close()


def test_a_failed_reopen_of_a_hung_up_car_leaves_it_closed_and_it_can_try_again(line, tmp_path) -> None:
    first, second = line(), line()
    link = tmp_path / "car"
    link.symlink_to(first.path)
    before = open_descriptors()
    car = Car(link)
    first.hang_up()
    link.unlink()
    with pytest.raises(FileNotFoundError):
        car.reopen()
    assert car.closed
    assert open_descriptors() == before
    link.symlink_to(second.path)
    car.reopen()
    car.send(7, 7)
    car.close()
    assert second.read(8) == frame(7, 7)


def test_the_documented_reconnect_loop_runs_as_a_script(line, tmp_path) -> None:
    # The pattern from the docs, cut down: a hang-up mid-run, the loop
    # reconnects to the new line, and the stop goes in finally.
    first, second = line(), line()
    link = tmp_path / "car"
    link.symlink_to(first.path)
    code = r"""
import sys, time
from qel_driver import Car
car = Car(sys.argv[1], stop=(0, 1500))
try:
    for n in range(4):
        try:
            car.send(300, n)
        except OSError:
            print("hung up", file=sys.stderr, flush=True)
            sys.stdin.readline()  # the test moves the link
            car.reopen()
            car.send(300, n)
        if n == 1:
            print("sent 2", file=sys.stderr, flush=True)
            sys.stdin.readline()  # the test hangs the first line up
finally:
    car.close()
"""
    child = subprocess.Popen([sys.executable, "-c", code, str(link)], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=package_env())
    assert child.stdin is not None and child.stderr is not None
    try:
        assert child.stderr.readline() == b"sent 2\n"
        first.hang_up()
        child.stdin.write(b"go\n")
        child.stdin.flush()
        assert child.stderr.readline() == b"hung up\n"
        link.unlink()
        link.symlink_to(second.path)
        child.stdin.write(b"go\n")
        child.stdin.flush()
        _, err = child.communicate(timeout=WATCHDOG_S)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err.decode()
    assert second.rest() == frame(300, 2) + frame(300, 3) + frame(*STOP)

