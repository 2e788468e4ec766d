# SPDX-License-Identifier: MIT
"""Closing the port, use after close, the context manager and the repr."""

from __future__ import annotations

import errno
import gc
import os

import pytest

from conftest import library_port, open_descriptors
from qel_driver import Car, frame

CLOSED = "^I/O operation on closed port$"


def assert_not_open(number: int) -> None:
    with pytest.raises(OSError) as raised:
        os.fstat(number)
    assert raised.value.errno == errno.EBADF


def test_close_closes_the_port_and_leaves_the_library_without_one(line) -> None:
    pty = line()
    before = open_descriptors()
    car = Car(pty.path)
    number = car.fileno()
    assert library_port() == number
    car.close()
    assert car.closed
    assert_not_open(number)
    assert library_port() == -1
    assert open_descriptors() == before
    car.close()  # a second close does nothing
    assert car.closed


@pytest.mark.parametrize("use", [
    lambda car: car.send(300, 200),
    lambda car: car.send(70000, 0),  # closed is told before a bad value
    lambda car: car.fileno(),
    lambda car: car.__enter__(),
], ids=["send", "send bad value", "fileno", "with"])
def test_use_after_close_raises_value_error(line, capfd, use) -> None:
    pty = line()
    car = Car(pty.path)
    car.close()
    capfd.readouterr()
    with pytest.raises(ValueError, match=CLOSED):
        use(car)
    assert capfd.readouterr().out == ""  # no trace: nothing was sent


def test_closing_one_car_leaves_the_library_on_the_other(line) -> None:
    first, second = line(), line()
    one = Car(first.path)
    two = Car(second.path)
    assert library_port() == two.fileno()
    one.close()
    assert library_port() == two.fileno()
    two.send(7, 8)
    assert second.read(8) == frame(7, 8)
    two.close()
    assert library_port() == -1


def test_with_closes_the_port_also_on_an_exception(line) -> None:
    pty = line()
    with pytest.raises(RuntimeError, match="in the block"):
        with Car(pty.path) as car:
            number = car.fileno()
            car.send(1, 1)
            raise RuntimeError("in the block")
    assert car.closed
    assert_not_open(number)
    assert pty.read(8) == frame(1, 1)


def test_repr_shows_device_rate_and_state(line) -> None:
    pty = line()
    car = Car(pty.path, rate=9600)
    assert repr(car) == f"<qel_driver.Car device={pty.path!r} rate=9600 fd={car.fileno()}>"
    car.close()
    assert repr(car) == f"<qel_driver.Car device={pty.path!r} rate=9600 closed>"


def test_a_car_dropped_open_is_closed_with_a_resource_warning(line) -> None:
    pty = line()
    car = Car(pty.path)
    number = car.fileno()
    with pytest.warns(ResourceWarning, match="unclosed port <qel_driver.Car"):
        del car
        gc.collect()
    assert_not_open(number)
    assert library_port() == -1


def test_two_cars_on_one_device_each_keep_their_own_port(line) -> None:
    # The library releases its old port when the same device is opened
    # again; here the old one belongs to another Car, which still uses it.
    pty = line()
    one = Car(pty.path)
    two = Car(pty.path)
    assert one.fileno() != two.fileno()
    one.send(1, 2)
    two.send(3, 4)
    one.close()
    two.send(5, 6)
    two.close()
    assert pty.read(24) == frame(1, 2) + frame(3, 4) + frame(5, 6)


def test_a_start_up_leaves_the_port_of_a_car_whose_line_hung_up_to_that_car(line) -> None:
    # The library would release a hung-up port on the next start-up; the
    # Car still holds its number, and a later close would hit whatever
    # reused it.
    first, second = line(), line()
    one = Car(first.path)
    number = one.fileno()
    os.close(first.master)
    first.master = os.open("/dev/null", os.O_RDONLY)  # closed again by the fixture
    two = Car(second.path)
    os.fstat(number)  # still open
    assert not one.closed
    one.close()
    assert_not_open(number)
    two.send(9, 9)
    assert second.read(8) == frame(9, 9)
    two.close()
