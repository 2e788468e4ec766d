# SPDX-License-Identifier: MIT
"""The timing of hand control as pure schedules: given the clock and the
state, say what to write and when to wake. The loops around them do only
the I/O, so a fake clock tests every deadline.
"""

from __future__ import annotations

from typing import Callable, Optional, Tuple

Values = Tuple[int, int]
Clock = Callable[[], float]


class Heartbeat:
    """While driving, the latest values go out every period, and a change at
    once; on release, the centre once, then nothing.

    Every method returns the values to write now, or None.
    """

    def __init__(self, period: float, centre: Values) -> None:
        self.period = period
        self.centre = centre
        self.driving = False
        self.latest: Optional[Values] = None
        self.due: Optional[float] = None

    def drive(self, values: Values, now: float) -> Optional[Values]:
        if self.driving and values == self.latest:
            return self.tick(now)
        self.driving = True
        self.latest = values
        self.due = now + self.period
        return values

    def release(self) -> Optional[Values]:
        """The centre, if driving; the stream then stops."""
        was = self.driving
        self.driving = False
        self.latest = None
        self.due = None
        return self.centre if was else None

    def quiet(self) -> None:
        """Stops the stream without the centre: after a hand-back or a STOP,
        where any command would drive again."""
        self.driving = False
        self.latest = None
        self.due = None

    def tick(self, now: float) -> Optional[Values]:
        if not self.driving or self.due is None or now < self.due:
            return None
        # A late wake (a busy machine) sends once and keeps the beat from
        # now; it does not burst to catch up.
        self.due = self.due + self.period
        if self.due <= now:
            self.due = now + self.period
        return self.latest

    def next_wake(self) -> Optional[float]:
        return self.due if self.driving else None


class Watchdog:
    """A driver that goes silent for longer than the timeout has let go."""

    def __init__(self, timeout: float) -> None:
        self.timeout = timeout
        self.deadline: Optional[float] = None

    def feed(self, now: float) -> None:
        self.deadline = now + self.timeout

    def stop(self) -> None:
        self.deadline = None

    def expired(self, now: float) -> bool:
        """True once, when the deadline has passed; the watchdog then stops."""
        if self.deadline is not None and now >= self.deadline:
            self.deadline = None
            return True
        return False


class NoteLimiter:
    """At most one note per interval; the notes held back are counted and
    named with the next one that goes out."""

    def __init__(self, interval: float, clock: Clock) -> None:
        self.interval = interval
        self.clock = clock
        self.next_at: Optional[float] = None
        self.held = 0

    def note(self, text: str) -> Optional[str]:
        now = self.clock()
        if self.next_at is not None and now < self.next_at:
            self.held += 1
            return None
        self.next_at = now + self.interval
        if self.held:
            text = f"{text} ({self.held} more dropped since the last note)"
            self.held = 0
        return text
