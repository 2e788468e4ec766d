# SPDX-License-Identifier: MIT
"""Drive the QEL race car's controller from Python, through libqel_driver.

A :class:`Car` opens a serial port, sets it raw 8N1 at one of :data:`RATES`
and sends the controller 8-byte command frames, one write each::

    from qel_driver import Car

    with Car("/dev/ttyUSB0", rate=115200) as car:
        car.send(300, 1500)

A car whose line hangs up (an unplugged adapter, a simulator that went
away) makes :meth:`Car.send` raise ``OSError(EIO, ...)``; :meth:`Car.reopen`
starts the same device again. ``Car(device, stop=(A, B))`` gives the frame
that brings the car to rest: it goes when the car is closed, and at
interpreter exit for a car still open.

The library traces every frame in hex on the process's standard output
(descriptor 1); :meth:`Car.send` flushes :data:`sys.stdout` first, so the
trace stays in order with the program's own prints.

The library is loaded by its SONAME, ``libqel_driver.so.1``; the environment
variable ``QEL_DRIVER_LIBRARY`` names another file to load instead.

A :class:`Control` drives the car through the control socket of
``qel-send --listen``, as one of its named sources, and needs no library::

    from qel_driver import Control

    with Control("/run/qel-car/control", "planner") as car:
        car.send(300, 1500)
        print(car.wait(timeout=2).driver)
"""

from __future__ import annotations

import atexit
import ctypes
import errno
import os
import select
import sys
import threading
import warnings
import weakref
from typing import Any, Optional, Sequence, Tuple, Type, Union

from ._values import as_int as _as_int
from ._values import as_value as _as_value
from .control import Control, ControlError, State

# The library is loaded here, but only Car needs it: without it the package
# still imports, Control works, and naming Car raises the ImportError that
# says why the library could not be loaded.
_native: Any
try:
    from . import _native
except ImportError as _error:
    _native = None
    _native_error: Optional[ImportError] = _error
else:
    _native_error = None

__all__ = ["RATES", "Car", "Control", "ControlError", "State", "check_uint", "frame"]

#: The line rates the driver runs at, in bit/s, ascending.
RATES: Tuple[int, ...] = (2400, 4800, 9600, 38400, 115200, 460800)

_LEAD = 0x00
_HEAD = 0xAA
_TAIL = 0x55

_CLOSED = "I/O operation on closed port"

# The library keeps one port in its global `fd` and takes no locks: every
# call that reads or sets it is made under this lock. Re-entrant, because a
# Car collected by the garbage collector closes itself in whatever thread
# the collector runs, possibly one that holds the lock already.
_lock = threading.RLock()


def _new_lock_in_child() -> None:
    """Gives a forked child a lock of its own.

    A thread that held the lock at the fork does not exist in the child, so
    the copy would stay taken for good and the child's first call would
    wait for ever.
    """
    global _lock
    _lock = threading.RLock()


os.register_at_fork(after_in_child=_new_lock_in_child)

# A tty whose far end has gone reports both, whatever events are asked for.
_HUNG_UP = select.POLLHUP | select.POLLERR

_Device = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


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


def _as_stop(stop: Any) -> Optional[Tuple[int, int]]:
    """Returns the stop pair as two checked ints, or None for no stop frame."""
    if stop is None:
        return None
    try:
        a, b = stop
    except (TypeError, ValueError):
        raise TypeError(f"stop must be a pair (A, B), not {stop!r}") from None
    return _as_value("stop A", a), _as_value("stop B", b)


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

    ``Car(device, rate=115200, stop=None)`` opens device (a str, bytes or
    path-like object), makes it non-blocking and sets it raw 8N1 at rate,
    with the library's ``qel_racecar_init``; the library prints its start-up
    lines on standard output.

    stop, a pair (A, B), is the frame that brings this car to rest. It is
    sent by :meth:`send_stop`, when the car is closed, and at interpreter
    exit if the car is still open then. A forked child's exit leaves its
    parent's cars alone.

    Raises ValueError for a rate not in :data:`RATES` (the library would
    quietly use 9600) or a path with a NUL byte, TypeError for arguments of
    the wrong type (stop must be a pair of ints), ValueError for a stop
    value outside 0..65535, and OSError(errno, strerror, device) when the
    start-up fails: ENOENT for a missing device, EACCES without permission,
    ENOTTY for something that is not a terminal, EINVAL for a rate the
    driver refused. A port that opened but could not be set up is closed
    again.

    Several cars can be used in one process, from several threads: each
    call points the library's port at this car's own.
    """

    _fd: int = -1  # so that a Car whose start-up failed closes nothing
    _lost: bool = False  # the line hung up; uses raise OSError(EIO) until reopen or close
    _stop: Optional[Tuple[int, int]] = None

    def __init__(
        self,
        device: _Device,
        rate: int = 115200,
        stop: Optional[Sequence[int]] = None,
    ) -> None:
        path = os.fsencode(device)
        if b"\0" in path:
            raise ValueError("embedded null byte in device")
        number = _as_int("rate", rate)
        if number not in RATES:
            raise ValueError(f"rate must be one of {', '.join(map(str, RATES))}, not {number}")
        pair = _as_stop(stop)
        self._given = device  # errors name the device as the caller gave it
        self._device = os.fspath(device)
        self._path = path
        self._rate = number
        self._stop = pair
        with _lock:
            self._opened(self._start())

    def _start(self) -> int:
        """Starts the port with the library; its descriptor, or OSError. Under the lock."""
        _flush_python_output()
        # On a start-up the library releases the port it opened before
        # when the new one reaches the same device or the old line has
        # hung up, but only while fd still holds it. That port belongs
        # to another Car (or to this one, on a reopen), which closes it itself.
        _native.port.value = -1
        result = _native.lib.qel_racecar_init(self._rate, self._path)
        cause = ctypes.get_errno()
        opened = _native.port.value
        if result != 0:
            _native.port.value = -1
            if opened >= 0:
                os.close(opened)
            raise OSError(cause, os.strerror(cause), self._given)
        return opened

    def _opened(self, number: int) -> None:
        """Makes number this car's port. Under the lock."""
        self._fd = number
        self._lost = False
        self._owner = os.getpid()
        self._poll = select.poll()
        self._poll.register(number, 0)  # no events: only a hang-up or an error shows
        if self._stop is not None:
            _stop_at_exit.add(self)

    def _release(self) -> None:
        """Closes the port; the library's port is left at -1 if it held this one. Under the lock."""
        number = self._fd
        self._fd = -1
        _stop_at_exit.discard(self)
        if _native.port.value == number:
            _native.port.value = -1
        os.close(number)

    def _hung_up(self, cause: int) -> bool:
        """True when this car's line has hung up; cause is errno after the library's call.

        The console's own write may leave EIO too (a terminal that went
        away), so an EIO counts only if the port itself still refuses
        an empty write with it.
        """
        ready = self._poll.poll(0)
        if ready and ready[0][1] & _HUNG_UP:
            return True
        if cause != errno.EIO:
            return False
        try:
            os.write(self._fd, b"")
        except OSError as err:
            return err.errno == errno.EIO
        return False

    def _gone(self) -> OSError:
        return OSError(errno.EIO, os.strerror(errno.EIO), self._given)

    def _check_open(self) -> None:
        """ValueError on a closed port, OSError(EIO) on one whose line hung up."""
        if self._fd < 0:
            if self._lost:
                raise self._gone()
            raise ValueError(_CLOSED)

    def _send(self, a: int, b: int) -> int:
        """Sends a checked frame; OSError(EIO), with the port closed, if the line hung up. Under the lock."""
        _flush_python_output()
        _native.port.value = self._fd
        ctypes.set_errno(0)
        check = int(_native.lib.send_cmd(a, b))
        cause = ctypes.get_errno()
        if not self._hung_up(cause):
            return check
        # Let the port go at once: a USB adapter that is plugged in again
        # gets its old name back only once nothing holds the old one.
        self._release()
        self._lost = True
        if cause != 0:
            raise self._gone()  # the frame did not go: the write failed or was refused
        # The whole frame went before the far end did: the next use tells.
        return check

    def send(self, a: int, b: int) -> int:
        """Sends the frame for a and b to this car and returns its check byte.

        The library writes the frame in one write and prints its trace on
        standard output; :data:`sys.stdout` is flushed first. A frame the
        line refuses is dropped by the library, as it is from C: the check
        byte is returned all the same.

        After the frame the port is asked, without waiting, whether its
        line has hung up (the adapter was unplugged, the far end of a pty
        went away). If it has, the port is closed at once, and this call
        raises OSError(EIO, strerror, device) unless its whole frame went
        before the line did; every later use raises it until :meth:`reopen`
        starts the device again or :meth:`close` is called. Raises
        ValueError on a closed port, TypeError if a value is not an int,
        ValueError if it is outside 0..65535; nothing is sent then.
        """
        with _lock:
            self._check_open()
            a = _as_value("a", a)
            b = _as_value("b", b)
            return self._send(a, b)

    def send_stop(self) -> int:
        """Sends the stop frame given as ``stop=(A, B)`` and returns its check byte.

        Raises ValueError on a closed port or for a Car made without stop,
        and OSError(EIO) as :meth:`send` does.
        """
        with _lock:
            self._check_open()
            if self._stop is None:
                raise ValueError("no stop frame: this Car was made without stop=(A, B)")
            return self._send(*self._stop)

    @property
    def stop(self) -> Optional[Tuple[int, int]]:
        """The stop frame's (A, B), or None."""
        return self._stop

    def reopen(self) -> None:
        """Starts the same device again, at the same rate, and makes it this car's port.

        Works on an open car and on a closed one, such as one whose line
        hung up. A port whose line has hung up is let go first, so that a
        replugged adapter can come back under its name; a port that still
        works is closed only once the new one is up, so the line is never
        let go in between. Prints the library's start-up lines.

        Raises OSError(errno, strerror, device) as the start-up does; the
        car then keeps the port it had, unless that one had hung up.
        """
        with _lock:
            if self._fd >= 0 and self._hung_up(0):
                self._release()
                self._lost = True
            new = self._start()
            if self._fd >= 0:
                self._release()
            self._opened(new)

    def close(self) -> None:
        """Sends the stop frame if the car has one, then closes the port.

        A rest of a frame that the line held back goes out before the stop
        frame, as before any frame. The library's port is left at -1 if it
        held this one. Closing a closed Car does nothing.

        Raises OSError(EIO, strerror, device) when the car has a stop frame
        and its line has hung up, so the stop could not go; the port is
        closed all the same.
        """
        self._close(send_stop=True)

    def _close(self, send_stop: bool) -> None:
        with _lock:
            try:
                if self._fd < 0:
                    return
                if send_stop and self._stop is not None:
                    if self._hung_up(0):
                        self._release()
                        raise self._gone()
                    self._send(*self._stop)  # releases the port itself if the line hung up
                if self._fd >= 0:
                    self._release()
            finally:
                self._lost = False  # closed, as asked: later uses say so

    @property
    def closed(self) -> bool:
        """True once the port has been closed, also on a hang-up."""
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
        """Closes the car, with its stop frame if it has one."""
        self.close()

    def __repr__(self) -> str:
        """Shows the device, the rate, the stop frame if any, and whether the port is closed."""
        state = "closed" if self.closed else f"fd={self._fd}"
        stop = f" stop={self._stop}" if self._stop is not None else ""
        return (
            f"<qel_driver.Car device={getattr(self, '_device', None)!r} "
            f"rate={getattr(self, '_rate', None)}{stop} {state}>"
        )

    def _close_at_exit(self) -> None:
        """Closes a car left open: with its stop frame in the process that opened it.

        A forked child that inherited the car only lets its copy of the
        port go: the car is its parent's, which still drives it.
        """
        self._close(send_stop=os.getpid() == getattr(self, "_owner", None))

    def __del__(self) -> None:
        """Closes a port that was left open, with a ResourceWarning, as Python's files do."""
        if self._fd < 0:
            return
        try:
            warnings.warn(f"unclosed port {self!r}", ResourceWarning, source=self)
        except Exception:  # interpreter shutting down
            pass
        try:
            self._close_at_exit()
        except Exception:
            pass


# The open cars that have a stop frame, so that it goes at interpreter
# exit. Weak, so that a car dropped earlier is still collected and closed
# then. The handler runs before the interpreter finalizes objects, so
# __del__ later finds these cars closed.
_stop_at_exit: "weakref.WeakSet[Car]" = weakref.WeakSet()


def _stop_cars_at_exit() -> None:
    for car in list(_stop_at_exit):
        try:
            car._close_at_exit()
        except OSError as err:
            try:
                print(f"qel_driver: the stop frame was not sent: {err}", file=sys.stderr)
            except Exception:
                pass


atexit.register(_stop_cars_at_exit)


if _native is None:
    # Kept out of the namespace so that `from qel_driver import Car` fails as
    # loudly as the library did, naming the cause.
    del Car

    def __getattr__(name: str) -> Any:
        """Raises the library's ImportError for Car, AttributeError for any other unknown name."""
        if name == "Car":
            assert _native_error is not None
            raise ImportError(str(_native_error)) from _native_error
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
