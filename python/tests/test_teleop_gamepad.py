# SPDX-License-Identifier: MIT
"""qel-teleop's gamepad logic on recorded event streams, through the Pad that
the device reader feeds, with a fake clock."""

import pytest

from qel_driver.teleop.gamepad import (EV_ABS, EV_KEY, EV_SYN, SYN_DROPPED, SYN_REPORT, AbsRange, Pad, PadControls,
                                       resync)
from qel_driver.teleop.mapping import Mapping

# The kernel's codes (linux/input-event-codes.h).
ABS_X, ABS_Y, BTN_TL, BTN_TR = 0x00, 0x01, 0x136, 0x137
RANGES = {ABS_X: AbsRange(0, 255, 15), ABS_Y: AbsRange(0, 255, 15)}
CONTROLS = PadControls(ABS_X, ABS_Y, BTN_TL, BTN_TR)
MIDDLE = {ABS_X: 128, ABS_Y: 128}
CENTRE = (1500, 1500)


def make(mapping=Mapping(), axes=MIDDLE, keys=(), rate=50):
    pad = Pad(mapping, CONTROLS, {}, 1.0 / rate)
    pad.connect(dict(axes), keys, RANGES)
    return pad


def play(pad, stream):
    """Feeds "t ev code value" events (SYN as ("syn", t)); the written values with their times."""
    out = []
    for item in stream:
        if item[0] == "syn":
            t = item[1]
            got = pad.event(EV_SYN, SYN_REPORT, 0, t)
        elif item[0] == "drop":
            t = item[1]
            got = pad.event(EV_SYN, SYN_DROPPED, 0, t)
        elif item[0] == "tick":
            t = item[1]
            got = pad.tick(t)
        else:
            t, kind, code, value = item
            got = pad.event(kind, code, value, t)
        if got is not None:
            out.append((t, got))
    return out


def press(t, code=BTN_TL, value=1):
    return [(t, EV_KEY, code, value), ("syn", t)]


def move(t, **axes):
    codes = {"x": ABS_X, "y": ABS_Y}
    return [(t, EV_ABS, codes[k], v) for k, v in axes.items()] + [("syn", t)]


@pytest.mark.parametrize(
    "value, want",
    [(128, 0.0), (127, 0.0), (142, 0.0), (0, -1.0), (255, 1.0), (198.75, 0.5)],
)
def test_abs_range_scales_with_flat(value, want):
    # middle 127.5, half 127.5, flat 15: 198.75 is half way from the flat's edge to the end
    assert AbsRange(0, 255, 15).position(value) == pytest.approx(want)


def test_enable_drives_at_once_and_release_sends_the_centre_once():
    pad = make()
    out = play(pad, move(0.0, x=255) + press(0.1) + move(0.11, x=0) + move(0.12, y=0) + press(0.2, value=0)
               + [("tick", 0.3), ("tick", 1.0)] + move(1.1, x=128, y=128))
    assert out == [(0.1, (2000, 1500)), (0.11, (1000, 1500)), (0.12, (1000, 2000)), (0.2, CENTRE)]


def test_nothing_drives_without_the_enable_button():
    pad = make()
    assert play(pad, move(0.0, x=0, y=255) + press(0.1, BTN_TR) + [("tick", 0.5)]) == []


def test_heartbeat_at_the_rate_while_held_even_when_nothing_moves():
    pad = make(rate=50)
    out = play(pad, press(0.0) + [("tick", i / 1000.0) for i in range(1, 1003)])
    assert len(out) == 51  # the press, then 50 beats in the second after it
    # On the 20 ms grid, to the 1 ms of the ticks.
    assert all(abs(t - round(t / 0.02) * 0.02) <= 0.0011 for t, _ in out), [t for t, _ in out]
    assert {v for _, v in out} == {CENTRE}


def test_a_late_wake_sends_once_and_does_not_burst():
    pad = make(rate=50)
    out = play(pad, press(0.0) + [("tick", 0.5), ("tick", 0.5), ("tick", 0.51), ("tick", 0.52)])
    assert [t for t, _ in out] == [0.0, 0.5, 0.52]


def test_a_change_goes_out_at_once_and_restarts_the_beat():
    pad = make(rate=50)
    out = play(pad, press(0.0) + move(0.015, x=255) + [("tick", 0.02), ("tick", 0.035)])
    assert out == [(0.0, CENTRE), (0.015, (2000, 1500)), (0.035, (2000, 1500))]


def test_autorepeat_counts_as_held():
    pad = make()
    out = play(pad, press(0.0) + press(0.5, value=2) + move(0.6, x=255))
    assert out[-1] == (0.6, (2000, 1500))


def test_turbo_lifts_the_limit_while_held():
    pad = make(Mapping(limit=0.5))
    out = play(pad, move(0.0, x=255) + press(0.1) + press(0.2, BTN_TR) + press(0.3, BTN_TR, 0))
    assert [v for _, v in out] == [(1750, 1500), (2000, 1500), (1750, 1500)]


def test_enable_held_at_connect_must_be_pressed_afresh():
    pad = make(keys={BTN_TL})
    assert play(pad, move(0.0, x=255) + [("tick", 0.5)]) == []
    out = play(pad, press(1.0, value=0) + press(1.1))
    assert out == [(1.1, (2000, 1500))]


def test_syn_dropped_discards_to_the_next_report_and_resyncs_without_a_stale_value():
    pad = make()
    out = play(pad, press(0.0) + move(0.01, x=255))
    assert out[-1] == (0.01, (2000, 1500))
    # Dropped: the x=0 that was half delivered never counts, and no beat
    # repeats the old value while the state is unknown.
    out = play(pad, [("drop", 0.02), (0.021, EV_ABS, ABS_X, 0), ("syn", 0.022), ("tick", 0.05), ("tick", 0.1)])
    assert out == [] and pad.needs_resync
    assert pad.next_wake() is None
    # The device says where the stick really is now.
    assert pad.resync({ABS_X: 200, ABS_Y: 128}, {BTN_TL}, 0.11) == (1743, 1500)
    assert not pad.needs_resync
    assert play(pad, [("tick", 0.13)]) == [(0.13, (1743, 1500))]


def test_syn_dropped_over_a_release_sends_the_centre():
    pad = make()
    play(pad, press(0.0) + move(0.01, x=255))
    play(pad, [("drop", 0.02), ("syn", 0.03)])
    assert pad.resync({ABS_X: 255, ABS_Y: 128}, set(), 0.04) == CENTRE
    assert play(pad, [("tick", 0.1)]) == []


def test_unplug_sends_the_centre_then_silence_and_the_return_needs_a_fresh_press():
    pad = make()
    play(pad, press(0.0) + move(0.01, y=0))
    assert pad.unplug() == CENTRE
    assert pad.unplug() is None
    assert play(pad, [("tick", 0.5)]) == []
    # Back, with the button still held: nothing until it is let go and pressed.
    pad.connect({ABS_X: 128, ABS_Y: 0}, {BTN_TL}, RANGES)
    assert play(pad, move(1.0, x=255) + [("tick", 1.5)]) == []
    assert play(pad, press(2.0, value=0) + press(2.1)) == [(2.1, (2000, 2000))]


def test_unplug_when_idle_writes_nothing():
    pad = make()
    assert pad.unplug() is None


def test_events_count_only_at_the_report():
    pad = make()
    play(pad, press(0.0))
    assert pad.event(EV_ABS, ABS_X, 255, 0.01) is None  # not yet: the report completes it
    assert pad.event(EV_SYN, SYN_REPORT, 0, 0.01) == (2000, 1500)


class OpenedPad:
    """A device as python-evdev shows it: capabilities() as they were at the
    open, absinfo() and active_keys() as they are now, and read() batches of
    what is queued (BlockingIOError once nothing is)."""

    def __init__(self, at_open, now, keys, queued):
        self.at_open, self.now, self.keys, self.queued = at_open, now, keys, list(queued)

    def capabilities(self, absinfo=True):
        info = lambda code, v: (code, Info(v, RANGES[code].min, RANGES[code].max, RANGES[code].flat))  # noqa: E731
        return {EV_ABS: [info(c, v) for c, v in self.at_open.items()], EV_KEY: [BTN_TL, BTN_TR]}

    def absinfo(self, code):
        return Info(self.now[code], RANGES[code].min, RANGES[code].max, RANGES[code].flat)

    def active_keys(self):
        return list(self.keys)

    def read(self):
        if not self.queued:
            raise BlockingIOError()
        batch, self.queued = self.queued[:2], self.queued[2:]
        return iter(batch)


class Info:
    def __init__(self, value, lo, hi, flat):
        self.value, self.min, self.max, self.flat = value, lo, hi, flat


def test_resync_reads_the_axes_afresh_and_discards_what_was_queued():
    pad = make()
    play(pad, press(0.0) + move(0.01, x=255))
    play(pad, [("drop", 0.02), ("syn", 0.03)])
    # Opened with the stick in the middle; now full left. Two old reports
    # still queued behind the drop must not be played after the resync.
    dev = OpenedPad(MIDDLE, {ABS_X: 0, ABS_Y: 128}, {BTN_TL}, ["x=200", "syn", "x=60", "syn"])
    assert resync(pad, dev, 0.04) == (1000, 1500)
    assert dev.queued == []
    assert play(pad, [("tick", 0.07)]) == [(0.07, (1000, 1500))]


# --- The hand-back and STOP buttons ---------------------------------------------

BTN_A, BTN_B = 0x130, 0x131


def buttons(engaged=False):
    """A pad with BTN_A to hand back and BTN_B for STOP; what it asked of the owner."""
    acts = []
    lock = [engaged]
    pad = Pad(Mapping(), PadControls(ABS_X, ABS_Y, BTN_TL, BTN_TR, release=BTN_A, estop=BTN_B), {}, 0.02,
              act=acts.append, engaged=lambda: lock[0])
    pad.connect(dict(MIDDLE), (), RANGES)
    return pad, acts, lock


@pytest.mark.parametrize("button, act", [(BTN_A, "release"), (BTN_B, "lock")])
def test_hand_back_and_stop_end_the_stream_without_the_centre_and_need_a_fresh_enable(button, act):
    pad, acts, _ = buttons()
    out = play(pad, press(0.0) + move(0.01, x=255) + press(0.02, button) + [("tick", 0.1)] + move(0.2, x=0))
    assert out == [(0.0, CENTRE), (0.01, (2000, 1500))]  # no centre after: it would drive again
    assert acts == [act]
    assert play(pad, press(0.3, button, 0) + press(0.4, BTN_TL, 0) + press(0.5)) == [(0.5, (1000, 1500))]


def test_letting_go_of_the_enable_button_never_hands_back():
    pad, acts, _ = buttons()
    assert play(pad, press(0.0) + press(0.1, value=0) + [("tick", 1.0)]) == [(0.0, CENTRE), (0.1, CENTRE)]
    assert acts == []


@pytest.mark.parametrize(
    "engaged, hold, want",
    [
        (True, 1.0, ["unlock"]),  # a fresh press held a second lets it go
        (True, 0.9, []),  # a shorter one does nothing
        (False, 5.0, ["lock"]),  # the press that engages never lets go, however long
    ],
)
def test_the_lock_button(engaged, hold, want):
    pad, acts, lock = buttons(engaged)
    play(pad, press(0.0, BTN_B))
    lock[0] = True  # engaged now, by this press or before it
    play(pad, [("tick", t / 10) for t in range(1, int(hold * 10) + 1)] + press(hold + 0.05, BTN_B, 0)
         + [("tick", 9.0)])
    assert acts == want
    assert pad.next_wake() is None


def test_a_lock_button_held_at_the_return_is_no_press():
    pad, acts, _ = buttons(engaged=True)
    pad.connect(dict(MIDDLE), {BTN_B}, RANGES)
    play(pad, [("tick", 0.5), ("tick", 2.0)])
    assert acts == []


# --- The same pad after an unplug -------------------------------------------------

class Device:
    """A device as open_same sees it."""

    def __init__(self, path, name, phys="usb-1/input0", uniq="", vendor=0x1209, product=1, suits=True):
        self.path, self.name, self.phys, self.uniq = path, name, phys, uniq
        self.info = Info(0, 0, 0, 0)
        self.info.vendor, self.info.product = vendor, product
        self.suits = suits
        self.closed = False

    def capabilities(self, absinfo=True):
        axes = [(c, Info(128, r.min, r.max, r.flat)) for c, r in RANGES.items()] if self.suits else []
        return {EV_ABS: axes, EV_KEY: [BTN_TL, BTN_TR]}

    def close(self):
        self.closed = True


def test_after_an_unplug_only_the_same_pad_is_taken_wherever_it_comes_back():
    from qel_driver.teleop.gamepad import identity, open_same

    pytest.importorskip("evdev")
    ours = Device("/dev/input/event3", "pad one", phys="usb-1/input0", uniq="A1")
    want = identity(ours)
    others = [
        Device("/dev/input/event3", "pad two", phys="usb-2/input0"),  # another pad at our old path
        Device("/dev/input/event4", "pad one", phys="usb-2/input0", uniq="A1"),  # same model, another port
        Device("/dev/input/event5", "pad one", phys="usb-1/input0", uniq="A1", product=2),
        Device("/dev/input/event6", "pad one", phys="usb-1/input0", uniq="A1", suits=False),
    ]
    found = {d.path: d for d in others}
    assert open_same(want, CONTROLS, found, found.__getitem__) is None
    assert all(d.closed for d in others)
    back = Device("/dev/input/event9", "pad one", phys="usb-1/input0", uniq="A1")
    found[back.path] = back
    assert open_same(want, CONTROLS, found, found.__getitem__) is back and not back.closed
