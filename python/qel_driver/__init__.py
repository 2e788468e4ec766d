# SPDX-License-Identifier: MIT
"""Drive the QEL race car's controller from Python, through libqel_driver.

A :class:`Car` opens a serial port, sets it raw 8N1 at one of :data:`RATES`
and sends the controller 8-byte command frames, one write each::

    from qel_driver import Car

    with Car("/dev/ttyUSB0", rate=115200) as car:
        car.send(300, 1500)

The library traces every frame in hex on the process's standard output
(descriptor 1); :meth:`Car.send` flushes :data:`sys.stdout` first, so the
trace stays in order with the program's own prints.

The library is loaded by its SONAME, ``libqel_driver.so.1``; the environment
variable ``QEL_DRIVER_LIBRARY`` names another file to load instead.
"""

from __future__ import annotations

import ctypes
import operator
import os
import sys
import threading
import warnings
from typing import Any, Optional, Tuple, Type, Union

from . import _native

__all__ = ["RATES", "Car", "check_uint", "frame"]

#: The line rates the driver runs at, in bit/s, ascending.
RATES: Tuple[int, ...] = (2400, 4800, 9600, 38400, 115200, 460800)

_LEAD = 0x00
_HEAD = 0xAA
_TAIL = 0x55
_VALUE_MAX = 0xFFFF

_CLOSED = "I/O operation on closed port"

# The library keeps one port in its global `fd` and takes no locks: every
# call that reads or sets it is made under this lock. Re-entrant, because a
# Car collected by the garbage collector closes itself in whatever thread
# the collector runs, possibly one that holds the lock already.
_lock = threading.RLock()

_Device = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def _as_int(name: str, value: Any) -> int:
    """Returns value as an int; TypeError unless it is an integer (bool is not)."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None


def _as_value(name: str, value: Any) -> int:
    """Returns value as an int in 0..65535, or raises TypeError or ValueError."""
    number = _as_int(name, value)
    if not 0 <= number <= _VALUE_MAX:
        raise ValueError(f"{name} must be in 0..{_VALUE_MAX}, not {number}")
    return number


def check_uint(value: int) -> int:
    """Returns one value's share of a frame's check byte: (low byte + high byte) mod 256.

    Raises TypeError if value is not an int, ValueError if it is outside 0..65535.
    """
    number = _as_value("value", value)
    return ((number & 0xFF) + (number >> 8)) & 0xFF


def frame(a: int, b: int) -> bytes:
    """Returns the 8 bytes that :meth:`Car.send` puts on the line for a and b.

    Lead 0x00, head 0xAA, a and b low byte first, the check byte, tail 0x55.
    Raises TypeError if a value is not an int, ValueError if it is outside 0..65535.
    """
    a = _as_value("a", a)
    b = _as_value("b", b)
    check = (check_uint(a) + check_uint(b)) & 0xFF
    return bytes((_LEAD, _HEAD, a & 0xFF, a >> 8, b & 0xFF, b >> 8, check, _TAIL))


def _flush_python_output() -> None:
    """Writes out what Python holds for stdout and stderr before the library prints.

    Only the order of the console lines depends on it, so a stream that
    cannot be flushed (closed, or its reader gone) does not stop a call.
    """
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:
            try:
                stream.flush()
            except (OSError, ValueError):
                pass


class Car:
    """The serial port to one car's controller, opened and set up by the driver.

    ``Car(device, rate=115200)`` opens device (a str, bytes or path-like
    object), makes it non-blocking and sets it raw 8N1 at rate, with the
    library's ``qel_racecar_init``; the library prints its start-up lines on
    standard output.

    Raises ValueError for a rate not in :data:`RATES` (the library would
    quietly use 9600) or a path with a NUL byte, TypeError for arguments of
    the wrong type, and OSError(errno, strerror, device) when the start-up
    fails: ENOENT for a missing device, EACCES without permission, ENOTTY
    for something that is not a terminal, EINVAL for a rate the driver
    refused. A port that opened but could not be set up is closed again.

    Several cars can be used in one process, from several threads: each
    call points the library's port at this car's own.
    """

    _fd: int = -1  # so that a Car whose start-up failed closes nothing

    def __init__(self, device: _Device, rate: int = 115200) -> None:
        path = os.fsencode(device)
        if b"\0" in path:
            raise ValueError("embedded null byte in device")
        number = _as_int("rate", rate)
        if number not in RATES:
            raise ValueError(f"rate must be one of {', '.join(map(str, RATES))}, not {number}")
        self._device = os.fspath(device)
        self._rate = number
        with _lock:
            _flush_python_output()
            # On a start-up the library releases the port it opened before
            # when the new one reaches the same device or the old line has
            # hung up, but only while fd still holds it. That port belongs
            # to another Car, which closes it itself.
            _native.port.value = -1
            result = _native.lib.qel_racecar_init(number, path)
            cause = ctypes.get_errno()
            opened = _native.port.value
            if result != 0:
                _native.port.value = -1
                if opened >= 0:
                    os.close(opened)
                raise OSError(cause, os.strerror(cause), device)
            self._fd = opened

    def send(self, a: int, b: int) -> int:
        """Sends the frame for a and b to this car and returns its check byte.

        The library writes the frame in one write and prints its trace on
        standard output; :data:`sys.stdout` is flushed first. A frame the
        line refuses is dropped by the library, as it is from C: the check
        byte is returned all the same.

        Raises ValueError on a closed port, TypeError if a value is not an
        int, ValueError if it is outside 0..65535; nothing is sent then.
        """
        with _lock:
            if self._fd < 0:
                raise ValueError(_CLOSED)
            a = _as_value("a", a)
            b = _as_value("b", b)
            _flush_python_output()
            _native.port.value = self._fd
            return int(_native.lib.send_cmd(a, b))

    def close(self) -> None:
        """Closes the port. The library's port is left at -1 if it held this one.

        Closing a closed Car does nothing.
        """
        with _lock:
            number = self._fd
            if number < 0:
                return
            self._fd = -1
            if _native.port.value == number:
                _native.port.value = -1
            os.close(number)

    @property
    def closed(self) -> bool:
        """True once the port has been closed."""
        return self._fd < 0

    def fileno(self) -> int:
        """Returns the port's file descriptor; ValueError if it is closed."""
        number = self._fd
        if number < 0:
            raise ValueError(_CLOSED)
        return number

    def __enter__(self) -> "Car":
        """Returns the car itself; ValueError if it is closed."""
        if self.closed:
            raise ValueError(_CLOSED)
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Any,
    ) -> None:
        """Closes the port."""
        self.close()

    def __repr__(self) -> str:
        """Shows the device and the rate, and whether the port is closed."""
        state = "closed" if self.closed else f"fd={self._fd}"
        return f"<qel_driver.Car device={getattr(self, '_device', None)!r} rate={getattr(self, '_rate', None)} {state}>"

    def __del__(self) -> None:
        """Closes a port that was left open, with a ResourceWarning, as Python's files do."""
        if self._fd < 0:
            return
        try:
            warnings.warn(f"unclosed port {self!r}", ResourceWarning, source=self)
        except Exception:  # interpreter shutting down
            pass
        try:
            self.close()
        except Exception:
            pass
