# SPDX-License-Identifier: MIT
"""The link to the car's owner, qel-send --listen: qel-teleop's commands go
to its control socket as a source, and its state lines come back.

A connection starts with "source NAME"; then the source sends "A B" and
"release" lines, a lock "lock" and "unlock". Each accepted connection gets a
JSON state line at once, on every change and at least once a second; a
refused one gets one {"error": ...} line and is closed. While the owner is
out of reach, each connection is tried again every second, with one note per
outage, and whatever is sent meanwhile is dropped (never played later), but
for the lock: STOP pressed while the lock's connection is down engages the
lock as soon as it is back.
"""

from __future__ import annotations

import asyncio
import errno
import json
import time
from typing import Callable, List, Optional

from .drive import NoteLimiter

#: How long to wait before trying the owner again.
RETRY_S = 1.0
#: A lock let go keeps being let go with an "unlock" this often, so that a
#: lock with a timeout (a heartbeat) stays let go while qel-teleop runs and
#: engages again when it dies; a lock without one takes the extra lines as
#: no change.
UNLOCK_EVERY_S = 0.1
#: What the owner has not read yet beyond this is dropped, not queued: a
#: late command must never reach the car.
BACKLOG_MAX = 4096
#: The owner's lines are short; a longer one is not the owner speaking.
LINE_MAX = 65536


def _quiet(text: str) -> None:
    pass


def why(err: OSError) -> str:
    """The reason a connection to the socket failed, in a driver's words."""
    if err.errno == errno.ENOENT:
        return "no such socket"
    if err.errno == errno.ECONNREFUSED:
        return "nothing listens there"
    if err.errno in (errno.EACCES, errno.EPERM):
        return "permission denied"
    if err.errno == errno.ENOTSOCK:
        return "not a socket"
    return err.strerror or str(err)


class _Connection:
    """One connection to the owner as the source or lock NAME."""

    def __init__(self, name: str, kind: str) -> None:
        self.name = name
        self.kind = kind  # "source" or "lock", for the notes
        self.writer: Optional[asyncio.StreamWriter] = None
        self.accepted = False  # the owner has sent its first state line
        self.state: Optional[dict] = None
        self.error: Optional[str] = None


class OwnerLink:
    """The link to the car's owner (qel-send --listen): the source connection, and the lock
    connection when --estop names one. Reconnects every second while the owner is out of reach."""

    def __init__(self, path: str, source: str = "teleop", estop: Optional[str] = None,
                 note: Callable[[str], None] = _quiet, clock: Callable[[], float] = time.monotonic,
                 retry: float = RETRY_S, unlock_every: float = UNLOCK_EVERY_S) -> None:
        self.path = path
        self.note = note
        self.clock = clock
        self.retry = retry
        self.unlock_every = unlock_every
        self.has_estop = estop is not None
        self.sent_at: Optional[float] = None
        self._source = _Connection(source, "source")
        self._lock = _Connection(estop, "lock") if estop is not None else None
        self._subscribers: List[Callable[[], None]] = []
        self._limiter = NoteLimiter(1.0, clock)
        self._unlocking = False  # unlock() was the last word: keep the lock let go
        self._engage_pending = False  # STOP while the lock's link was down

    # --- What the rest of qel-teleop reads ---------------------------------

    @property
    def state(self) -> Optional[dict]:
        """The latest state line of the source connection, or None while the owner is out of reach."""
        return self._source.state

    @property
    def estop_state(self) -> Optional[dict]:
        """The latest state line of the lock connection, or None (no lock, or out of reach)."""
        return self._lock.state if self._lock is not None else None

    @property
    def error(self) -> Optional[str]:
        """The owner's last {"error": ...} text on the source connection, or why it is down."""
        return self._source.error

    @property
    def estop_error(self) -> Optional[str]:
        """The same for the lock connection."""
        return self._lock.error if self._lock is not None else None

    @property
    def source(self) -> str:
        return self._source.name

    @property
    def estop(self) -> Optional[str]:
        return self._lock.name if self._lock is not None else None

    def subscribe(self, callback: Callable[[], None]) -> Callable[[], None]:
        """callback() runs on every new state line and every link change; returns an unsubscribe."""
        self._subscribers.append(callback)

        def unsubscribe() -> None:
            if callback in self._subscribers:
                self._subscribers.remove(callback)

        return unsubscribe

    # --- What the hand does --------------------------------------------------

    def command(self, a: int, b: int) -> None:
        """An "A B" line now; dropped while the owner is out of reach."""
        if self._write(self._source, f"{a} {b}\n"):
            self.sent_at = self.clock()

    def release(self) -> None:
        """Hands the car back: "release"."""
        self._write(self._source, "release\n")

    def engage(self) -> None:
        """STOP: "lock" on the lock connection, at once, or as soon as it is back."""
        if self._lock is None:
            return
        self._unlocking = False
        if not self._write(self._lock, "lock\n"):
            if not self._engage_pending:
                self.note(f"STOP while the lock {self._lock.name} is out of reach: "
                          "it engages as soon as the owner takes it")
            self._engage_pending = True

    def unlock(self) -> None:
        """Lets the lock go: "unlock", repeated while nothing engages it again."""
        if self._lock is None:
            return
        self._engage_pending = False
        if self._write(self._lock, "unlock\n"):
            self._unlocking = True

    # --- The connections -----------------------------------------------------

    async def run(self) -> None:
        """Keeps the connections up until cancelled."""
        jobs = [asyncio.ensure_future(self._keep(self._source))]
        if self._lock is not None:
            jobs.append(asyncio.ensure_future(self._keep(self._lock)))
            jobs.append(asyncio.ensure_future(self._keep_unlocked()))
        try:
            await asyncio.gather(*jobs)
        finally:
            for job in jobs:
                job.cancel()
            await asyncio.gather(*jobs, return_exceptions=True)
            for conn in (self._source, self._lock):
                if conn is not None and conn.writer is not None:
                    conn.writer.close()

    async def flush(self) -> None:
        """Waits (briefly) until what was written has gone to the owner."""
        for conn in (self._source, self._lock):
            if conn is not None and conn.writer is not None:
                try:
                    await asyncio.wait_for(conn.writer.drain(), 0.5)
                except (OSError, asyncio.TimeoutError):
                    pass

    async def _keep(self, conn: _Connection) -> None:
        noted: Optional[str] = None  # the reason already noted for this outage
        while True:
            try:
                reader, writer = await asyncio.open_unix_connection(self.path, limit=LINE_MAX)
            except OSError as err:
                reason = why(err)
            else:
                conn.writer = writer
                try:
                    writer.write(f"source {conn.name}\n".encode())
                    reason = await self._serve(conn, reader, noted is not None)
                except OSError as err:
                    reason = why(err)
                finally:
                    conn.writer = None
                    conn.accepted = False
                    writer.close()
                if reason is None:
                    noted = None
                    reason = "the owner closed the connection"
            changed = conn.state is not None or conn.error != reason
            conn.state = None
            conn.error = reason
            if conn is self._lock:
                self._unlocking = False  # let go afresh once it is back
            if changed:
                self._changed()
            if noted is None:  # one note an outage, whatever its reasons on the way
                self.note(self._outage(conn, reason))
                noted = reason
            await asyncio.sleep(self.retry)

    def _outage(self, conn: _Connection, reason: str) -> str:
        return (f"the car's owner at {self.path} is out of reach as {conn.kind} {conn.name} ({reason}); "
                "trying again every second")

    async def _serve(self, conn: _Connection, reader: asyncio.StreamReader, returning: bool) -> Optional[str]:
        """Reads the owner's lines until the connection ends. The owner's
        error text if it refused the connection, else None once it was accepted."""
        refusal: Optional[str] = None
        while True:
            try:
                raw = await reader.readline()
            except (ValueError, asyncio.LimitOverrunError):
                self._odd("a line far too long")
                return refusal if not conn.accepted else None
            if not raw:
                return None if conn.accepted else (refusal or "the owner closed the connection")
            if not raw.endswith(b"\n"):
                continue  # cut short by the close
            try:
                msg = json.loads(raw.decode("utf-8"))
            except (ValueError, UnicodeDecodeError, RecursionError):
                self._odd("a line that is not JSON")
                continue
            if not isinstance(msg, dict):
                self._odd("a line that is not a JSON object")
                continue
            if "error" in msg:
                text = str(msg["error"])
                conn.error = text
                if conn.accepted:
                    said = self._limiter.note(f"the car's owner says: {text}")
                    if said is not None:
                        self.note(said)
                else:
                    refusal = text
                self._changed()
                continue
            first = not conn.accepted
            conn.accepted = True
            conn.state = msg
            if first:
                conn.error = None
                self.note(f"connected to the car's owner at {self.path} as {conn.kind} {conn.name}"
                          + (" again" if returning else ""))
                if conn is self._lock and self._engage_pending:
                    self._engage_pending = False
                    self._write(conn, "lock\n")
            self._changed()

    async def _keep_unlocked(self) -> None:
        while True:
            await asyncio.sleep(self.unlock_every)
            if self._unlocking and self._lock is not None:
                self._write(self._lock, "unlock\n")

    def _write(self, conn: Optional[_Connection], text: str) -> bool:
        """Writes a line if the owner has taken this connection; False if it was dropped."""
        if conn is None or conn.writer is None or not conn.accepted:
            return False
        transport = conn.writer.transport
        if transport.is_closing():
            return False
        if transport.get_write_buffer_size() > BACKLOG_MAX:
            said = self._limiter.note(f"the car's owner reads nothing as {conn.kind} {conn.name}: a line dropped")
            if said is not None:
                self.note(said)
            return False
        conn.writer.write(text.encode())
        return True

    def _odd(self, what: str) -> None:
        said = self._limiter.note(f"the car's owner sent {what}; ignored")
        if said is not None:
            self.note(said)

    def _changed(self) -> None:
        for callback in list(self._subscribers):
            try:
                callback()
            except Exception as err:  # a subscriber's fault must not take the link down
                said = self._limiter.note(f"a watcher of the link failed: {err!r}")
                if said is not None:
                    self.note(said)

