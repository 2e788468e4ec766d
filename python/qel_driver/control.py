# SPDX-License-Identifier: MIT
"""Driving the car through qel-send's control socket, as one of its named sources.

``qel-send --listen=PATH`` owns the car's line and takes commands from
several drivers, each a source with a priority and a deadman of its own,
and from locks that mask the sources below them. A :class:`Control` is one
such driver: it connects to PATH, names its source, writes its commands as
lines of text and reads back, in a thread of its own, the state qel-send
reports (which frame went on the wire, whose it was, why the car has the
stop). Pure Python: it needs no library, only the socket.
"""

from __future__ import annotations

import errno
import json
import math
import os
import socket
import threading
import time
import warnings
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Deque, Dict, Optional, Tuple, Type, Union

from ._values import as_value

__all__ = ["Control", "ControlError", "State"]

#: The longest line either side takes, its "\n" included.
LINE_MAX = 256

# A line from qel-send longer than this is no state: the connection is dropped.
_READ_LINE_MAX = 65536

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class ControlError(RuntimeError):
    """qel-send refused a connection or a line: ``{"error": "..."}`` came back.

    ``str(err)`` and :attr:`message` are qel-send's own words, which name
    the cause.
    """

    def __init__(self, message: str) -> None:
        super().__init__(message)
        #: qel-send's message.
        self.message = message


def _name(state: Dict[str, Any], key: str) -> Optional[str]:
    value = state.get(key)
    return value if isinstance(value, str) else None


def _number(state: Dict[str, Any], key: str) -> Optional[int]:
    value = state.get(key)
    return value if isinstance(value, int) and not isinstance(value, bool) else None


@dataclass(frozen=True)
class State:
    """One state line from qel-send, as this client got it.

    Every field of the line is here; :attr:`raw` keeps the line's whole
    object, fields this version does not know included.
    """

    #: "up" or "down".
    line: str
    #: The last frame that went on the wire, (A, B), or None.
    sent: Optional[Tuple[int, int]]
    #: The source whose command that frame was; None for the stop frame or nothing yet.
    driver: Optional[str]
    #: None while a source drives, else why the car has the stop: "start",
    #: "deadman", "lost", "released", "lock", "line down" or "stale".
    stopped: Optional[str]
    #: The engaged lock (the highest one of several), or None.
    lock: Optional[str]
    #: This client: "driving", "masked" or "idle" (a lock's client is always "idle").
    you: str
    #: While :attr:`you` is "masked": the source or lock that masks this client.
    masked_by: Optional[str]
    #: The source the stop is held for after its deadman or its loss, or None.
    held_for: Optional[str]
    #: This client's source and its priority.
    source: str
    priority: Optional[int]
    #: Milliseconds from qel-send reading this client's latest command that
    #: went on the wire to the write of its frame, or None.
    delay_ms: Optional[float]
    #: Milliseconds since :attr:`sent` went on the wire, or None.
    age_ms: Optional[int]
    #: Grows by one with every state line qel-send writes to this client.
    seq: Optional[int]
    #: qel-send's monotonic clock, in milliseconds since it started.
    t_ms: Optional[int]
    raw: Dict[str, Any] = field(default_factory=dict, compare=False, repr=False)

    @property
    def can_hand_back(self) -> bool:
        """True when this client has the car to hand back with :meth:`Control.release`.

        It drives, or the stop is held for it after its deadman or its loss,
        and no source below it may drive until it releases.
        """
        return self.source is not None and self.source in (self.driver, self.held_for)

    @classmethod
    def from_object(cls, state: Dict[str, Any]) -> "State":
        """Makes a State of a state line's object; a field missing or of the wrong type is None."""
        sent = state.get("sent")
        pair: Optional[Tuple[int, int]] = None
        if (
            isinstance(sent, list)
            and len(sent) == 2
            and all(isinstance(v, int) and not isinstance(v, bool) for v in sent)
        ):
            pair = (sent[0], sent[1])
        delay = state.get("delay_ms")
        return cls(
            line=_name(state, "line") or "",
            sent=pair,
            driver=_name(state, "driver"),
            stopped=_name(state, "stopped"),
            lock=_name(state, "lock"),
            you=_name(state, "you") or "",
            masked_by=_name(state, "masked_by"),
            held_for=_name(state, "held_for"),
            source=_name(state, "source") or "",
            priority=_number(state, "priority"),
            delay_ms=float(delay) if isinstance(delay, (int, float)) and not isinstance(delay, bool) else None,
            age_ms=_number(state, "age_ms"),
            seq=_number(state, "seq"),
            t_ms=_number(state, "t_ms"),
            raw=dict(state),
        )


def _check_source(source: Any) -> str:
    if not isinstance(source, str):
        raise TypeError(f"source must be a str, not {type(source).__name__}")
    if not source:
        raise ValueError("source must not be empty")
    if any(not ("!" <= c <= "~") for c in source):
        raise ValueError(f"source must be printable ASCII without blanks, not {source!r}")
    if len(f"source {source}\n") > LINE_MAX:
        raise ValueError(f"source is too long: a line holds at most {LINE_MAX} bytes")
    return source


def _timeout(value: Optional[float], name: str = "timeout") -> Optional[float]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number of seconds or None, not {type(value).__name__}")
    if math.isnan(value) or value < 0:
        raise ValueError(f"{name} must be 0 or more seconds, not {value}")
    return float(value)


def _copy(error: OSError) -> OSError:
    """A fresh OSError like error, so that each raise has a traceback of its own."""
    return OSError(error.errno, error.strerror, error.filename)


class _Connection:
    """The socket and what its reader thread got from it.

    Apart from the Control that owns it, so that the thread does not keep
    a dropped Control alive.
    """

    def __init__(self, sock: socket.socket, where: str) -> None:
        self.sock = sock
        self.where = where
        self.cond = threading.Condition()
        self.write_lock = threading.Lock()
        self.state: Optional[State] = None
        self.received = 0  # state lines read so far
        self.errors: Deque[ControlError] = deque()
        self.gone: Optional[OSError] = None  # why no more lines come
        self.closing = False
        self.buffer = b""
        self.thread: Optional[threading.Thread] = None

    # Under cond.
    def take(self, line: bytes) -> None:
        """Takes one line from qel-send: a state or an error; a line that is neither ends the connection."""
        try:
            got = json.loads(line.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            got = None
        if not isinstance(got, dict):
            text = line[:80].decode("utf-8", "replace")
            self.end(OSError(errno.EPROTO, f"qel-send sent a line that is not a JSON object: {text!r}", self.where))
            return
        if "error" in got and "you" not in got:
            self.errors.append(ControlError(str(got["error"])))
        else:
            self.state = State.from_object(got)
            self.received += 1
        self.cond.notify_all()

    # Under cond.
    def end(self, why: OSError) -> None:
        if self.gone is None:
            self.gone = why
        self.cond.notify_all()

    def feed(self, data: bytes) -> None:
        """Splits what was read into lines and takes each whole one."""
        with self.cond:
            if not data:
                self.end(OSError(errno.EPIPE, "qel-send closed the control connection", self.where))
                return
            self.buffer += data
            while self.gone is None:
                line, newline, rest = self.buffer.partition(b"\n")
                if not newline:
                    break
                self.buffer = rest
                self.take(line)
            if len(self.buffer) > _READ_LINE_MAX:
                self.end(OSError(errno.EPROTO, f"qel-send sent a line longer than {_READ_LINE_MAX} bytes", self.where))

    def read_once(self) -> bool:
        """Reads what the socket has, waiting for it; False once nothing more comes."""
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return not self.closing
        except OSError as err:
            with self.cond:
                self.end(OSError(err.errno, err.strerror, self.where))
            return False
        self.feed(data)
        return self.gone is None

    def read_all(self) -> None:
        """The reader thread: reads until the connection ends or is closed."""
        while self.read_once():
            pass

    def write(self, line: bytes) -> None:
        """Writes one whole line; OSError, with the connection ended, if it could not go whole."""
        with self.write_lock:
            try:
                self.sock.sendall(line, socket.MSG_NOSIGNAL)
            except socket.timeout:
                # Part of the line may have gone: the next one would be
                # glued to it, so this connection is done.
                why = OSError(errno.ETIMEDOUT, "qel-send took no command line within the timeout", self.where)
                self.shut(why)
                raise why from None
            except OSError as err:
                why = OSError(err.errno, err.strerror, self.where)
                self.shut(why)
                raise why from None

    def shut(self, why: OSError) -> None:
        """Ends the connection: no more reads or writes; the reader thread stops."""
        with self.cond:
            self.end(why)
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def close(self) -> None:
        with self.cond:
            self.closing = True
        self.shut(OSError(errno.EBADF, "the control connection is closed", self.where))
        thread = self.thread
        if thread is not None and thread is not threading.current_thread():
            thread.join()
        self.sock.close()


class Control:
    """One driver of the car, connected to qel-send's control socket at path as source.

    ``Control(path, source, timeout=5.0)`` connects to the Unix socket at
    path (a str, bytes or path-like object), names its source with
    ``source NAME`` and waits for qel-send's first state line, so that
    :attr:`state` always holds one. A thread of its own then reads every
    later line, so qel-send never finds this client behind, however
    seldom the program calls it.

    source is the name of a source or of a lock that qel-send declares
    (``--source=NAME:...``, ``--lock=NAME:...``): printable ASCII without
    blanks. timeout, in seconds (None: no limit), bounds the connection,
    the wait for the first answer and each line's write.

    Raises ControlError when qel-send refuses the connection (the source
    was not declared, is connected already, or there are too many
    connections), with qel-send's message; OSError(errno, strerror, path)
    when the socket can't be reached (FileNotFoundError for a missing one,
    PermissionError without the right group, ConnectionRefusedError when
    no qel-send listens there); TimeoutError when no answer came within
    timeout; TypeError or ValueError for a source or timeout that can't
    be used. The socket is closed again on any of these.

    The methods write one line each. An ``{"error": "..."}`` line that
    qel-send sends back for a line it could not take (a lock's line from a
    source, a command from a lock) is raised as ControlError by the next
    call of :meth:`send`, :meth:`release`, :meth:`lock`, :meth:`unlock` or
    :meth:`wait`; that call then does nothing else, and the connection goes
    on. Once the connection has ended (qel-send ended, or :meth:`close`),
    those calls raise OSError; :attr:`state` keeps the last state, which
    says ``line == "down"`` when the line's loss ended qel-send.

    As a context manager it releases the car on leaving (unless it was used
    as a lock's client: one that called :meth:`lock` or :meth:`unlock`) and
    closes. Safe to use from several threads; each line is written whole.
    """

    _conn: Optional[_Connection] = None
    _last: Optional[_Connection] = None  # the connection that close() ended

    def __init__(self, path: _Path, source: str, timeout: Optional[float] = 5.0) -> None:
        address = os.fsencode(path)
        if b"\0" in address:
            raise ValueError("embedded null byte in path")
        self._source = _check_source(source)
        self._timeout = _timeout(timeout)
        self._path = os.fsdecode(address)
        self._is_lock = False
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn = _Connection(sock, self._path)
        try:
            self._connect(conn)
        except BaseException:
            sock.close()
            raise
        sock.settimeout(self._timeout)
        thread = threading.Thread(target=conn.read_all, name=f"qel_driver.Control {self._source}", daemon=True)
        conn.thread = thread
        self._conn = conn
        thread.start()

    def _connect(self, conn: _Connection) -> None:
        """Connects, names the source and reads up to the first state; raises as __init__ says."""
        sock = conn.sock
        deadline = None if self._timeout is None else time.monotonic() + self._timeout
        sock.settimeout(self._timeout)
        try:
            sock.connect(os.fsencode(self._path))
            sock.sendall(f"source {self._source}\n".encode("ascii"), socket.MSG_NOSIGNAL)
            while True:
                with conn.cond:
                    if conn.errors:
                        raise conn.errors.popleft()
                    if conn.state is not None:
                        return
                    if conn.gone is not None:
                        raise _copy(conn.gone)
                if deadline is not None:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise socket.timeout()
                    sock.settimeout(left)
                conn.feed(sock.recv(65536))
        except socket.timeout:
            raise TimeoutError(
                errno.ETIMEDOUT, f"qel-send did not answer within {self._timeout:g} s", self._path
            ) from None
        except ControlError:
            raise
        except OSError as err:
            if err.filename is not None or err.errno is None:
                raise
            raise OSError(err.errno, err.strerror, self._path) from None

    def _live(self) -> _Connection:
        """The connection, raising first what qel-send sent back or why it ended. Under nothing."""
        conn = self._conn
        if conn is None:
            raise OSError(errno.EBADF, "the control connection is closed", getattr(self, "_path", None))
        with conn.cond:
            if conn.errors:
                raise conn.errors.popleft()
            if conn.gone is not None:
                raise _copy(conn.gone)
        return conn

    def _write(self, line: str) -> None:
        self._live().write(line.encode("ascii"))

    def send(self, a: int, b: int) -> None:
        """Sends the command (a, b) as this source's next ``A B`` line.

        Whether it drives is qel-send's decision: :attr:`state` tells.
        Raises TypeError if a value is not an int, ValueError if it is
        outside 0..65535 (nothing is sent then), and ControlError or OSError
        as the class says.
        """
        a = as_value("a", a)
        b = as_value("b", b)
        self._write(f"{a} {b}\n")

    def release(self) -> None:
        """Hands the car back: qel-send sends the stop frame, and the next command of any source drives."""
        self._write("release\n")

    def lock(self) -> None:
        """Engages this client's lock: every source below it is masked and the car gets the stop."""
        self._is_lock = True
        self._write("lock\n")

    def unlock(self) -> None:
        """Lets this client's lock go (for a heartbeat lock: keeps it let go for its timeout).

        Nothing drives again until a source sends a command after it.
        """
        self._is_lock = True
        self._write("unlock\n")

    @property
    def state(self) -> State:
        """The latest state qel-send reported to this client."""
        conn = self._conn if self._conn is not None else self._last
        assert conn is not None and conn.state is not None
        return conn.state

    def wait(self, timeout: Optional[float] = None) -> State:
        """Waits for a state line that comes after this call; returns the latest state then.

        qel-send writes one on every change and at least once a second;
        of lines that come together, the last is returned.
        Raises TimeoutError when none came within timeout seconds (None:
        no limit), ControlError for an error line, OSError once the
        connection has ended.
        """
        limit = _timeout(timeout)
        conn = self._live()
        deadline = None if limit is None else time.monotonic() + limit
        with conn.cond:
            start = conn.received
            while conn.received == start:
                if conn.errors:
                    raise conn.errors.popleft()
                if conn.gone is not None:
                    raise _copy(conn.gone)
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    raise TimeoutError(errno.ETIMEDOUT, f"no state from qel-send within {limit:g} s", self._path)
                conn.cond.wait(left)
            if conn.errors:  # came with the state
                raise conn.errors.popleft()
            assert conn.state is not None
            return conn.state

    @property
    def source(self) -> str:
        """The source (or lock) this client drives as."""
        return self._source

    @property
    def path(self) -> str:
        """The control socket's path."""
        return self._path

    @property
    def closed(self) -> bool:
        """True once :meth:`close` was called."""
        return self._conn is None

    def close(self) -> None:
        """Closes the connection without a ``release``; closing a closed one does nothing.

        For a source that drives, qel-send then holds the stop for it
        (``stopped: "lost"``) until it comes back and drives or releases.
        """
        conn = self._conn
        if conn is None:
            return
        self._last = conn
        self._conn = None
        conn.close()

    def __enter__(self) -> "Control":
        """Returns the control itself; OSError if it is closed."""
        self._live()
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Any,
    ) -> None:
        """Releases the car (not for a lock's client), then closes.

        When the block raised, a failed release does not hide its exception.
        """
        try:
            if not self._is_lock:
                try:
                    self.release()
                except (OSError, ControlError):
                    if exc_type is None:
                        raise
        finally:
            self.close()

    def __repr__(self) -> str:
        """Shows the path, the source and whether the connection is closed."""
        state = "closed" if self.closed else "open"
        return f"<qel_driver.Control path={getattr(self, '_path', None)!r} source={getattr(self, '_source', None)!r} {state}>"

    def __del__(self) -> None:
        """Closes a connection left open, with a ResourceWarning, as Python's files do."""
        if self._conn is None:
            return
        try:
            warnings.warn(f"unclosed control connection {self!r}", ResourceWarning, source=self)
        except Exception:  # interpreter shutting down
            pass
        try:
            self.close()
        except Exception:
            pass
