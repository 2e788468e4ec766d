# SPDX-License-Identifier: MIT
"""A gamepad through evdev: the event logic as a pure class, fed by the
device reader below it (and by the tests, with recorded event streams).
"""

from __future__ import annotations

import asyncio
import os
from dataclasses import dataclass
from typing import Callable, Dict, Iterable, List, Optional, Set, Tuple

from .drive import Heartbeat, Values
from .mapping import Mapping

# The kernel's event types and synchronisation codes (linux/input-event-codes.h).
EV_SYN = 0x00
EV_KEY = 0x01
EV_ABS = 0x03
SYN_REPORT = 0
SYN_DROPPED = 3


@dataclass(frozen=True)
class AbsRange:
    """What the device says of an absolute axis: its ends and its flat band."""

    min: int
    max: int
    flat: int = 0

    def position(self, value: int) -> float:
        """The axis at value as -1..+1, 0 within the flat band around the middle."""
        middle = (self.min + self.max) / 2.0
        half = (self.max - self.min) / 2.0
        offset = value - middle
        if half <= self.flat or abs(offset) <= self.flat:
            return 0.0
        x = (abs(offset) - self.flat) / (half - self.flat)
        return min(x, 1.0) if offset > 0 else -min(x, 1.0)


#: How long the lock button is held, in a press that starts while the lock
#: is engaged, to let the lock go (the page's let-go is held as long).
LET_GO_S = 1.0


@dataclass(frozen=True)
class PadControls:
    axis_a: int
    axis_b: int
    enable: int
    turbo: int
    release: Optional[int] = None  # hands the car back ("release")
    estop: Optional[int] = None  # engages the lock; held to let it go


def _never() -> bool:
    return False


class Pad:
    """The state of one gamepad and what it makes the car do.

    The device reader calls connect() with the device's state when it opens
    it, event() for each event it reads, tick() when the heartbeat is due,
    and unplug() when the device goes. After a SYN_DROPPED the events up to
    the next SYN_REPORT are discarded and needs_resync turns True: the
    reader then reads the device's state and calls resync(). Each call
    returns the values to write now, or None.

    The release and lock buttons act through act("release"), act("lock") and
    act("unlock"). Either press ends the stream at once without the centre
    (any command would drive again) and needs the enable button afresh. A
    press of the lock button engages the lock; a press that starts while
    the lock is engaged (engaged() says) and is held for LET_GO_S lets it go:
    the press that engaged it never does, however long it is held, and a
    shorter one does nothing.
    """

    def __init__(self, mapping: Mapping, controls: PadControls, ranges: Dict[int, AbsRange], period: float,
                 act: Optional[Callable[[str], None]] = None, engaged: Callable[[], bool] = _never) -> None:
        self.act = act
        self.engaged = engaged
        self.let_go_at: Optional[float] = None
        self.mapping = mapping
        self.controls = controls
        self.ranges = dict(ranges)
        self.heartbeat = Heartbeat(period, mapping.centre())
        self.axes: Dict[int, int] = {}
        self.keys: Set[int] = set()
        self.pending: List[Tuple[int, int, int]] = []
        self.armed = False
        self.dropping = False
        self.needs_resync = False
        self.connected = False

    # The device's state, read when it is opened or after a drop.
    def connect(self, axes: Dict[int, int], keys: Iterable[int], ranges: Optional[Dict[int, AbsRange]] = None) -> None:
        if ranges is not None:
            self.ranges = dict(ranges)
        self._take_state(axes, keys)
        self.pending.clear()
        self.dropping = self.needs_resync = False
        self.connected = True
        self.let_go_at = None  # a button held at the return is no press
        # An enable button already held when the pad (re)appears does not
        # drive: it must be let go and pressed afresh.
        self.armed = self.controls.enable not in self.keys

    def resync(self, axes: Dict[int, int], keys: Iterable[int], now: float) -> Optional[Values]:
        before = set(self.keys)
        self._take_state(axes, keys)
        self.needs_resync = False
        self._buttons(before, now)
        return self._settle(now)

    def unplug(self) -> Optional[Values]:
        self.connected = False
        self.armed = False
        self.let_go_at = None
        self.keys.clear()
        self.pending.clear()
        self.dropping = self.needs_resync = False
        return self.heartbeat.release()

    def event(self, kind: int, code: int, value: int, now: float) -> Optional[Values]:
        if kind == EV_SYN:
            if code == SYN_DROPPED:
                # What came since the last report is incomplete: drop it,
                # and everything up to the next report.
                self.pending.clear()
                self.dropping = True
                return None
            if code == SYN_REPORT:
                if self.dropping:
                    self.dropping = False
                    self.needs_resync = True
                    return None
                before = set(self.keys)
                for k, c, v in self.pending:
                    if k == EV_ABS:
                        self.axes[c] = v
                    elif v:  # 1 pressed, 2 autorepeat: held
                        self.keys.add(c)
                    else:
                        self.keys.discard(c)
                self.pending.clear()
                self._buttons(before, now)
                return self._settle(now)
            return None
        if kind in (EV_ABS, EV_KEY) and not self.dropping:
            self.pending.append((kind, code, value))
        return None

    def tick(self, now: float) -> Optional[Values]:
        if self.dropping or self.needs_resync:
            return None  # no stale value while the state is unknown
        if self.let_go_at is not None and now >= self.let_go_at:
            self.let_go_at = None
            if self.engaged():
                self._act("unlock")
        return self.heartbeat.tick(now)

    def next_wake(self) -> Optional[float]:
        if self.dropping or self.needs_resync:
            return None
        wakes = [t for t in (self.heartbeat.next_wake(), self.let_go_at) if t is not None]
        return min(wakes) if wakes else None

    def values(self) -> Values:
        c = self.controls
        a = self._position(c.axis_a)
        b = -self._position(c.axis_b)  # evdev's vertical axes grow downwards
        return self.mapping.values(a, b, turbo=c.turbo in self.keys)

    def _position(self, code: int) -> float:
        r = self.ranges.get(code)
        if r is None or code not in self.axes:
            return 0.0
        return r.position(self.axes[code])

    def _take_state(self, axes: Dict[int, int], keys: Iterable[int]) -> None:
        self.axes = dict(axes)
        self.keys = set(keys)

    def _act(self, what: str) -> None:
        if self.act is not None:
            self.act(what)

    def _buttons(self, before: Set[int], now: float) -> None:
        """The release and lock buttons' presses, from the keys before and now."""
        c = self.controls
        if c.release is not None and c.release in self.keys and c.release not in before:
            self._stand_down()
            self._act("release")
        if c.estop is not None:
            if c.estop in self.keys and c.estop not in before:
                if self.engaged():
                    self.let_go_at = now + LET_GO_S
                else:
                    self._stand_down()
                    self._act("lock")
            elif c.estop not in self.keys:
                self.let_go_at = None

    def _stand_down(self) -> None:
        self.heartbeat.quiet()
        self.armed = False

    def _settle(self, now: float) -> Optional[Values]:
        held = self.controls.enable in self.keys
        if not held:
            self.armed = True
        if held and self.armed:
            return self.heartbeat.drive(self.values(), now)
        return self.heartbeat.release()


# --- The device ------------------------------------------------------------

def code_of(option: str, name: str, prefixes: Tuple[str, ...]):
    """The evdev code of NAME (ABS_X, BTN_TL, ...); ValueError naming the option."""
    from evdev import ecodes

    if name.startswith(prefixes) and name in ecodes.ecodes:
        return ecodes.ecodes[name]
    kinds = " or ".join(p + "..." for p in prefixes)
    raise ValueError(f"{option} needs an evdev name such as {kinds}, got '{name}'")


def _device_state(dev, controls: PadControls):
    from evdev import ecodes

    caps = dev.capabilities(absinfo=True)
    ranges = {}
    axes = {}
    for code, info in caps.get(ecodes.EV_ABS, []):
        ranges[code] = AbsRange(info.min, info.max, info.flat)
        axes[code] = info.value
    keys = set(caps.get(ecodes.EV_KEY, []))
    return ranges, axes, keys


def suits(dev, controls: PadControls) -> bool:
    """Whether the device has both axes and the enable button."""
    ranges, _, keys = _device_state(dev, controls)
    return controls.axis_a in ranges and controls.axis_b in ranges and controls.enable in keys


def open_pad(path: Optional[str], controls: PadControls):
    """The device at PATH, or the first that suits; None if there is none.
    OSError when PATH can't be opened; ValueError when it doesn't suit."""
    import evdev

    if path:
        dev = evdev.InputDevice(path)
        if not suits(dev, controls):
            dev.close()
            raise ValueError(f"{path} ({dev.name}) lacks the axes or the enable button asked for")
        return dev
    for candidate in sorted(evdev.list_devices(), key=_event_number):
        try:
            dev = evdev.InputDevice(candidate)
        except OSError:
            continue
        if suits(dev, controls):
            return dev
        dev.close()
    return None


def _event_number(path: str) -> int:
    tail = path.rsplit("event", 1)[-1]
    return int(tail) if tail.isdigit() else 1 << 30


def read_state(dev, controls: PadControls):
    """The device's present axis values and held buttons. python-evdev keeps
    the capabilities (absinfo included) as they were when the device was
    opened, so each axis is asked afresh (EVIOCGABS)."""
    ranges, axes, _ = _device_state(dev, controls)
    for code in list(axes):
        info = dev.absinfo(code)
        ranges[code] = AbsRange(info.min, info.max, info.flat)
        axes[code] = info.value
    return ranges, axes, set(dev.active_keys())


def drain(dev, reads: int = 256) -> None:
    """Reads and discards what the device has queued (at most reads batches)."""
    try:
        for _ in range(reads):
            for _ in dev.read():
                pass
    except BlockingIOError:
        pass


def resync(pad: Pad, dev, now: float) -> Optional[Values]:
    """After SYN_DROPPED: the events still queued are older than the state
    read next, so they are discarded first; then the state, read afresh."""
    drain(dev)
    _, axes, keys = read_state(dev, pad.controls)
    return pad.resync(axes, keys, now)


def identity(dev) -> Tuple[str, str, str, int, int]:
    """What tells one pad from another: its uniq, phys, name, vendor and product."""
    info = dev.info
    return (dev.uniq or "", dev.phys or "", dev.name or "", info.vendor, info.product)


def open_same(ident: Tuple[str, str, str, int, int], controls: PadControls, paths: Optional[Iterable[str]] = None,
              opener: Optional[Callable[[str], object]] = None):
    """The device that is the pad ident names, wherever it came back; None if it is not there."""
    import evdev

    paths = evdev.list_devices() if paths is None else paths
    opener = opener or evdev.InputDevice
    for candidate in sorted(paths, key=_event_number):
        try:
            dev = opener(candidate)
        except OSError:
            continue
        try:
            if identity(dev) == ident and suits(dev, controls):
                return dev
        except OSError:
            pass
        dev.close()
    return None


def _why(err: BaseException) -> str:
    return os.strerror(err.errno) if getattr(err, "errno", None) else str(err)


async def run(pad: Pad, path: Optional[str], emit: Callable[[Values], None], clock: Callable[[], float],
              note: Callable[[str], None], first, hint: str = "") -> None:
    """Reads the gamepad until cancelled, through unplugs and returns. With
    first None, the pad is waited for first (at PATH, or the first that
    suits); after an unplug, only the same pad is taken back."""
    loop = asyncio.get_running_loop()
    wake = asyncio.Event()
    dev = first
    if dev is None:
        dev = await _wait_for_first(path, pad.controls)
        note(f"gamepad {dev.path} ({dev.name}){hint}")
    while True:
        ident = identity(dev)
        ranges, axes, keys = read_state(dev, pad.controls)
        pad.connect(axes, keys, ranges)
        gone = loop.create_future()

        def readable(dev=dev, gone=gone) -> None:
            try:
                for ev in dev.read():
                    out = pad.event(ev.type, ev.code, ev.value, clock())
                    if out is not None:
                        emit(out)
                    if pad.needs_resync:
                        out = resync(pad, dev, clock())
                        if out is not None:
                            emit(out)
                        break  # the rest of this batch is older than the state just read
            except BlockingIOError:
                pass
            except OSError as err:
                if not gone.done():
                    gone.set_result(err)
            wake.set()

        loop.add_reader(dev.fd, readable)
        beat = asyncio.ensure_future(_beat(pad, emit, clock, wake))
        try:
            err = await gone
        finally:
            beat.cancel()
            loop.remove_reader(dev.fd)
            try:
                dev.close()
            except OSError:
                pass
        out = pad.unplug()
        if out is not None:
            emit(out)
        note(f"the gamepad is gone ({_why(err)}); waiting for the same pad ({ident[2]}) to come back")
        dev = await _wait_for_same(ident, pad.controls)
        note(f"the gamepad is back: {dev.path} ({dev.name}); press the enable button afresh to drive")


async def _wait_for_first(path: Optional[str], controls: PadControls):
    while True:
        await asyncio.sleep(0.25)
        try:
            dev = open_pad(path, controls)
        except (OSError, ValueError):
            continue
        if dev is not None:
            return dev


async def _wait_for_same(ident, controls: PadControls):
    while True:
        await asyncio.sleep(0.25)
        dev = open_same(ident, controls)
        if dev is not None:
            return dev


async def _beat(pad: Pad, emit: Callable[[Values], None], clock: Callable[[], float], wake: asyncio.Event) -> None:
    while True:
        due = pad.next_wake()
        timeout = None if due is None else max(0.0, due - clock())
        try:
            await asyncio.wait_for(wake.wait(), timeout)
        except asyncio.TimeoutError:
            pass
        wake.clear()
        out = pad.tick(clock())
        if out is not None:
            emit(out)


