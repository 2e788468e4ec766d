#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The board's gamepad case, guest side: a virtual pad made with evdev's
UInput drives `qel-teleop --gamepad=PATH --to=SOCKET`, a source of the car's
owner `qel-send --listen=SOCKET --source=teleop:... DEVICE`, and the host end
judges the frames that reach the far end of DEVICE.

Each step waits for its own frame in qel-send's trace (its standard output)
before the next one, so the frames come in the order the host expects; the
"nothing goes out" steps look at the trace too. Findings go to standard
error (the console), one line each, as the C++ guest writes them:
    guest: ok|FAIL|figure DEVICE gamepad: what
    gamepad_guest.py DEVICE
QEL_BOARD_BINDIR names where qel-send is. Exit status: the number of failures.
"""

import os
import re
import selectors
import signal
import statistics
import struct
import subprocess
import sys
import time

from evdev import AbsInfo, InputDevice, UInput, ecodes as e

DEVICE = sys.argv[1] if len(sys.argv) > 1 else "/dev/ttyS0"
CASE = "gamepad"
# The stick's range and flat band: (|v| - 100) / 900 is the position, so
# 550 is half way and 280 a fifth. With --deadzone=0 --limit=0.5 full right
# is A = 1500 + 500 * 0.5 = 1750; turbo lifts it to 2000.
AXIS = AbsInfo(value=0, min=-1000, max=1000, fuzz=0, flat=100, resolution=0)
CAPS = {e.EV_KEY: [e.BTN_TL, e.BTN_TR, e.BTN_SOUTH], e.EV_ABS: [(e.ABS_X, AXIS), (e.ABS_Y, AXIS)]}
CENTRE = (1500, 1500)
STOP = (0, 1500)
DEADMAN_MS = 250  # the teleop source's timeout on the owner
CONTROL = "/tmp/qel-car-control"  # the owner's socket
PRESSES = 200  # for the latency figure
HEARTBEATS = 3  # frames of one held value before the next step
WAIT_S = 20.0  # for any one frame; only a fault takes this long
QUIET_S = 0.6  # how long a "nothing goes out" step watches the line

failures = 0


def report(kind, text):
    sys.stderr.write(f"guest: {kind} {DEVICE} {CASE}: {text}\n")
    sys.stderr.flush()


def fail(text):
    global failures
    failures += 1
    report("FAIL", text)


class Abort(Exception):
    """A step whose frame never came: the rest would only pile up failures."""


class Pipeline:
    """qel-teleop as a source of qel-send --listen, with qel-send's trace and
    both programs' notes read back as they come, each frame with the time it
    was read."""

    TRACE = re.compile(r"^00 aa ([0-9a-f]{2}) ([0-9a-f]{2}) ([0-9a-f]{2}) ([0-9a-f]{2}) [0-9a-f]{2} 55 *$", re.I)

    def __init__(self):
        self.frames = []  # (time read, (a, b))
        self.notes = []  # qel-teleop's and qel-send's lines on stderr
        self.sel = selectors.DefaultSelector()
        self.partial = {}
        self.send = self.teleop = None

    def start(self, path):
        bindir = os.environ.get("QEL_BOARD_BINDIR") or "/opt/qel/bin"
        # Only the socket drives: no standard input source.
        self.send = subprocess.Popen(
            [os.path.join(bindir, "qel-send"), f"--stop={STOP[0]},{STOP[1]}",
             f"--source=teleop:100:{DEADMAN_MS}", f"--listen={CONTROL}", DEVICE],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._watch("trace", self.send.stdout)
        self._watch("send", self.send.stderr)
        # The car starts with the stop frame, before any source drives; the
        # socket is there once it takes connections.
        self.frame(STOP, 0, "the owner's stop at the start, before any source drives")
        self.wait(lambda: os.path.exists(CONTROL) or self.send.poll() is not None, f"the owner's socket {CONTROL}")
        if self.send.poll() is not None:
            fail(f"qel-send --listen ended with status {self.send.returncode} before qel-teleop started")
            raise Abort()
        # With --to, standard output carries nothing: read it to be sure.
        self.teleop = subprocess.Popen(
            [sys.executable, "-m", "qel_driver.teleop", f"--gamepad={path}", "--deadzone=0", "--limit=0.5",
             f"--to={CONTROL}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._watch("teleop", self.teleop.stderr)
        self._watch("teleop-out", self.teleop.stdout)

    def _watch(self, name, stream):
        os.set_blocking(stream.fileno(), False)
        self.sel.register(stream, selectors.EVENT_READ, name)
        self.partial[name] = b""

    def pump(self, timeout):
        for key, _ in self.sel.select(timeout):
            at = time.monotonic()
            try:
                data = os.read(key.fileobj.fileno(), 65536)
            except BlockingIOError:
                continue
            if not data:
                self.sel.unregister(key.fileobj)
                continue
            lines = (self.partial[key.data] + data).split(b"\n")
            self.partial[key.data] = lines.pop()
            for raw in lines:
                text = raw.decode("ascii", "replace")
                if key.data == "trace":
                    m = self.TRACE.match(text)
                    if m:
                        lo_a, hi_a, lo_b, hi_b = (int(x, 16) for x in m.groups())
                        self.frames.append((at, (lo_a | hi_a << 8, lo_b | hi_b << 8)))
                elif key.data == "teleop-out":
                    fail(f"qel-teleop --to wrote on its standard output: {text!r}")
                else:
                    self.notes.append(text)
                    sys.stderr.write(f"  {text}\n")

    def wait(self, done, what, timeout=WAIT_S):
        """Reads until done() holds; Abort after timeout."""
        deadline = time.monotonic() + timeout
        while not done():
            left = deadline - time.monotonic()
            if left <= 0:
                last = self.frames[-1][1] if self.frames else None
                fail(f"{what}: not within {timeout:.0f} s (the last frame in the trace is {last})")
                raise Abort()
            self.pump(min(left, 0.05))

    def frame(self, value, since, what, count=1):
        """Waits for count frames of value after frame number since; the time the first was read."""
        self.wait(lambda: sum(1 for _, v in self.frames[since:] if v == value) >= count, f"{what}: {value}")
        return next(t for t, v in self.frames[since:] if v == value)

    def quiet(self, seconds, what):
        """Nothing may go out for this long."""
        since = len(self.frames)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.pump(max(0.0, end - time.monotonic()))
        if len(self.frames) > since:
            fail(f"{what}: frames went out: {[v for _, v in self.frames[since:since + 5]]}")

    def note(self, pattern, what):
        self.wait(lambda: any(pattern in n for n in self.notes), f"{what} (a note \"...{pattern}...\")")

    def stop_teleop(self):
        os.kill(self.teleop.pid, signal.SIGSTOP)

    def go_on_teleop(self):
        os.kill(self.teleop.pid, signal.SIGCONT)


def make_pad():
    pad = UInput(CAPS, name="qel board pad", vendor=0x1209, product=0x0001)
    deadline = time.monotonic() + 10
    while not os.path.exists(pad.device.path) and time.monotonic() < deadline:
        time.sleep(0.02)
    return pad


def put(pad, *events):
    """One report: the events, then SYN_REPORT."""
    for kind, code, value in events:
        pad.write(kind, code, value)
    pad.syn()


def held(p, pad, value, what, *events):
    """Writes a report and waits for its value, then for the heartbeat repeating it."""
    since = len(p.frames)
    put(pad, *events)
    p.frame(value, since, what, count=HEARTBEATS)


def release(p, pad, what):
    """Lets go of the enable button: the centre once, then the owner's stop after the deadman."""
    since = len(p.frames)
    put(pad, (e.EV_KEY, e.BTN_TL, 0))
    centre_at = p.frame(CENTRE, since, f"{what}: the centre")
    stop_at = p.frame(STOP, since, f"{what}: the stop after the deadman")
    # A beat of the held value may still come before the centre; nothing after it.
    first = next(i for i in range(since, len(p.frames)) if p.frames[i][1] == CENTRE)
    after = [v for _, v in p.frames[first + 1:]]
    if after[:1] != [STOP]:
        fail(f"{what}: after the centre came {after[:5]}, not the stop alone")
    return (stop_at - centre_at) * 1000


def mapping_and_release(p, pad):
    put(pad, (e.EV_ABS, e.ABS_X, 1000))
    p.quiet(QUIET_S, "the stick moved before the enable button was pressed")
    held(p, pad, (1750, 1500), "enable pressed, the stick full right at the dual rate", (e.EV_KEY, e.BTN_TL, 1))
    held(p, pad, (1750, 1750), "the stick up as well", (e.EV_ABS, e.ABS_Y, -1000))
    held(p, pad, (2000, 2000), "turbo held", (e.EV_KEY, e.BTN_TR, 1))
    held(p, pad, (1250, 1000), "half left and full down, turbo held",
         (e.EV_ABS, e.ABS_X, -550), (e.EV_ABS, e.ABS_Y, 1000))
    held(p, pad, (1375, 1250), "turbo let go", (e.EV_KEY, e.BTN_TR, 0))
    held(p, pad, (1500, 1550), "x inside the flat band, y a fifth up", (e.EV_ABS, e.ABS_X, 50), (e.EV_ABS, e.ABS_Y, -280))
    gap = release(p, pad, "enable released")
    report("ok", f"the mapped values, the heartbeat, the centre on release and the stop {gap:.0f} ms later "
           f"(deadman {DEADMAN_MS} ms)")


def latency(p, pad):
    """Full left and full right in turn: the time from the event's write to its frame in the trace."""
    held(p, pad, (1750, 1500), "enable pressed again, full right", (e.EV_ABS, e.ABS_X, 1000), (e.EV_ABS, e.ABS_Y, 0),
         (e.EV_KEY, e.BTN_TL, 1))
    delays = []
    for i in range(PRESSES):
        x, value = (-1000, (1250, 1500)) if i % 2 == 0 else (1000, (1750, 1500))
        since = len(p.frames)
        t0 = time.monotonic()
        put(pad, (e.EV_ABS, e.ABS_X, x))
        delays.append((p.frame(value, since, f"move {i + 1} of the latency run") - t0) * 1000)
    delays.sort()
    p99 = delays[min(len(delays) - 1, int(round(0.99 * (len(delays) - 1))))]
    report("figure", f"gamepad event -> frame written to {DEVICE} through the owner (qel-send's trace), "
           f"{len(delays)} moves: median {statistics.median(delays):.2f} ms, p99 {p99:.2f} ms, max {delays[-1]:.2f} ms")


def raw_event(kind, code, value):
    return struct.pack("@llHHi", 0, 0, kind, code, value)


def dropped(p, pad):
    """qel-teleop stopped while the pad sends far more than the kernel's buffer
    holds: the kernel drops events and says SYN_DROPPED; qel-teleop must read
    the state afresh and send none of the values in between."""
    probe = InputDevice(pad.device.path)  # a second reader, left unread meanwhile
    try:
        while True:
            list(probe.read())  # read() is a generator: nothing is read until it is iterated
    except BlockingIOError:
        pass
    burst = b""
    for k in range(200):
        burst += raw_event(e.EV_ABS, e.ABS_X, 460 if k % 2 else 640) + raw_event(e.EV_SYN, e.SYN_REPORT, 0)
    burst += raw_event(e.EV_ABS, e.ABS_X, 820) + raw_event(e.EV_ABS, e.ABS_Y, -1000) + raw_event(e.EV_SYN, e.SYN_REPORT, 0)
    since = len(p.frames)
    p.stop_teleop()
    os.write(pad.fd, burst)  # in one write, so qel-teleop is held for a moment only
    p.go_on_teleop()
    seen = []
    try:
        while True:
            seen.extend(probe.read())
    except BlockingIOError:
        pass
    probe.close()
    drops = sum(1 for ev in seen if ev.type == e.EV_SYN and ev.code == e.SYN_DROPPED)
    if drops == 0:
        fail(f"no SYN_DROPPED came to a reader left unread for {len(burst) // 24} events")
    p.frame((1700, 1750), since, "the state read afresh after SYN_DROPPED", count=HEARTBEATS)
    stale = sorted({v for _, v in p.frames[since:] if v != (1700, 1750) and v != (1750, 1500)})
    if stale:
        fail(f"after SYN_DROPPED, stale values went out: {stale}")
    else:
        report("ok", f"SYN_DROPPED ({drops} in a second reader's {len(seen)} events): the state read afresh, "
               "no value from before it sent")


def unplug_and_return(p, pad, path):
    since = len(p.frames)
    pad.close()
    centre_at = p.frame(CENTRE, since, "the pad destroyed: the centre")
    stop_at = p.frame(STOP, since, "the pad destroyed: the stop after the deadman")
    p.note("gamepad is gone", "the pad destroyed")
    p.quiet(QUIET_S, "the pad gone")
    # Another pad comes, at the path the first one had: it is not the same
    # pad, and nothing it does may drive.
    other = UInput(CAPS, name="qel board pad two", vendor=0x1209, product=0x0002)
    deadline = time.monotonic() + 10
    while not os.path.exists(other.device.path) and time.monotonic() < deadline:
        time.sleep(0.02)
    put(other, (e.EV_KEY, e.BTN_TL, 0))
    put(other, (e.EV_KEY, e.BTN_TL, 1), (e.EV_ABS, e.ABS_X, 1000))
    p.quiet(QUIET_S * 2, f"another pad ({other.device.path}) driving while the first is gone")
    # Back with the enable button already held and the stick moved: that
    # does not drive. qel-teleop is held meanwhile so it finds the pad only
    # once the button is down.
    p.stop_teleop()
    pad = make_pad()
    put(pad, (e.EV_KEY, e.BTN_TL, 1), (e.EV_ABS, e.ABS_X, -1000))
    p.go_on_teleop()
    p.note("gamepad is back", "the pad made again")
    other.close()
    p.quiet(QUIET_S, "the pad back with the enable button held")
    put(pad, (e.EV_KEY, e.BTN_TL, 0), (e.EV_ABS, e.ABS_X, 1000), (e.EV_ABS, e.ABS_Y, 1000))
    p.quiet(QUIET_S / 2, "the enable button let go and the stick moved")
    held(p, pad, (1750, 1250), "enable pressed afresh after the return", (e.EV_KEY, e.BTN_TL, 1))
    gap = release(p, pad, "enable released after the return")
    report("ok", f"unplugged: the centre, the stop {(stop_at - centre_at) * 1000:.0f} ms later, then nothing; "
           f"another pad at {path} drove nothing; the same pad back at {pad.device.path}: nothing until "
           f"enable was pressed afresh (stop {gap:.0f} ms after the last release)")
    return pad


def terminated(proc, name):
    """SIGTERM to proc: it must end within 10 s, with status 143."""
    proc.terminate()
    try:
        status = proc.wait(10)
    except subprocess.TimeoutExpired:
        fail(f"{name} did not end within 10 s of SIGTERM")
        proc.kill()
        status = proc.wait()
    if status != 128 + signal.SIGTERM:
        fail(f"{name} ended with status {status} on SIGTERM (expected 143)")


def end(p):
    """SIGTERM to qel-teleop, then to the owner: each ends with status 143,
    and the owner says that the source left."""
    if p.teleop is not None:
        terminated(p.teleop, "qel-teleop")
        if p.send.poll() is None:
            try:
                p.note("control: teleop left", "qel-teleop gone")
            except Abort:
                pass
    if p.send is not None:
        terminated(p.send, "qel-send --listen")
    deadline = time.monotonic() + 2
    while p.sel.get_map() and time.monotonic() < deadline:
        p.pump(0.05)


def main():
    if not os.path.exists("/dev/uinput"):
        fail("no /dev/uinput (the uinput module is not loaded)")
        return
    pad = make_pad()
    path = pad.device.path
    report("ok", f"virtual pad {path}")
    p = Pipeline()
    try:
        p.start(path)
        p.note("control: source teleop connected", "qel-teleop connected to the owner")
        # qel-teleop says so once the owner's first state line has come.
        p.note(f"connected to the car's owner at {CONTROL} as source teleop", "the owner's state lines")
        p.note("hold BTN_TL to drive", "qel-teleop started")
        report("ok", f"qel-teleop connected to the owner at {CONTROL} as source teleop and read its state lines")
        mapping_and_release(p, pad)
        latency(p, pad)
        dropped(p, pad)
        pad = unplug_and_return(p, pad, path)
    except Abort:
        pass
    finally:
        end(p)
        pad.close()
    report("figure", f"{len(p.frames)} frames in qel-send's trace")


if __name__ == "__main__":
    main()
    sys.exit(min(failures, 100))
