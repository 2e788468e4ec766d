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


@dataclass(frozen=True)
class PadControls:
    axis_a: int
    axis_b: int
    enable: int
    turbo: int


class Pad:
    """The state of one gamepad and what it makes the car do.

    The device reader calls connect() with the device's state when it opens
    it, event() for each event it reads, tick() when the heartbeat is due,
    and unplug() when the device goes. After a SYN_DROPPED the events up to
    the next SYN_REPORT are discarded and needs_resync turns True: the
    reader then reads the device's state and calls resync(). Each call
    returns the values to write now, or None.
    """

    def __init__(self, mapping: Mapping, controls: PadControls, ranges: Dict[int, AbsRange], period: float) -> None:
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
        # An enable button already held when the pad (re)appears does not
        # drive: it must be let go and pressed afresh.
        self.armed = self.controls.enable not in self.keys

    def resync(self, axes: Dict[int, int], keys: Iterable[int], now: float) -> Optional[Values]:
        self._take_state(axes, keys)
        self.needs_resync = False
        return self._settle(now)

    def unplug(self) -> Optional[Values]:
        self.connected = False
        self.armed = False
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
                for k, c, v in self.pending:
                    if k == EV_ABS:
                        self.axes[c] = v
                    elif v:  # 1 pressed, 2 autorepeat: held
                        self.keys.add(c)
                    else:
                        self.keys.discard(c)
                self.pending.clear()
                return self._settle(now)
            return None
        if kind in (EV_ABS, EV_KEY) and not self.dropping:
            self.pending.append((kind, code, value))
        return None

    def tick(self, now: float) -> Optional[Values]:
        if self.dropping or self.needs_resync:
            return None  # no stale value while the state is unknown
        return self.heartbeat.tick(now)

    def next_wake(self) -> Optional[float]:
        if self.dropping or self.needs_resync:
            return None
        return self.heartbeat.next_wake()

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


async def run(pad: Pad, path: Optional[str], emit: Callable[[Values], None], clock: Callable[[], float],
              note: Callable[[str], None], first) -> None:
    """Reads the gamepad until cancelled, through unplugs and returns."""
    loop = asyncio.get_running_loop()
    wake = asyncio.Event()
    dev = first
    while True:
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
        why = os.strerror(err.errno) if getattr(err, "errno", None) else str(err)
        note(f"the gamepad is gone ({why}); waiting for it to come back")
        dev = await _wait_for_pad(path, pad.controls)
        note(f"the gamepad is back: {dev.path} ({dev.name}); press the enable button afresh to drive")


async def _wait_for_pad(path: Optional[str], controls: PadControls):
    while True:
        await asyncio.sleep(0.25)
        try:
            dev = open_pad(path, controls)
        except (OSError, ValueError):
            continue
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


