# SPDX-License-Identifier: MIT
"""Control against a real qel-send --listen, driving qel-car-sim.

QEL_SEND names qel-send (else it is taken from PATH), QEL_CAR_SIM the
simulator. The sources' timeouts are long, so that no deadman fires while a
busy machine runs a test: the ones here are of the hand-over rules.
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import time
from typing import Callable, Iterator, List

import pytest

from conftest import WATCHDOG_S, package_env, run_python
from qel_driver import Control, ControlError, State
from test_readme import example

OPTIONS = [
    "--stop=1500,1500",
    "--repeat=50",
    "--trace=none",
    "--source=teleop:100:60000",
    "--source=planner:10:60000",
    "--lock=estop:200",
]


def _program(variable: str, name: str) -> str:
    program = os.environ.get(variable) or shutil.which(name)
    if not program:
        pytest.skip(f"{name} not found: set {variable} or put it on PATH")
    return program


class Owner:
    """qel-car-sim on a pty, and qel-send --listen driving it with OPTIONS."""

    def __init__(self, send: str, sim: str, where: str) -> None:
        self.path = os.path.join(where, "control")
        self.car = os.path.join(where, "car")
        self.sim_out = os.path.join(where, "sim.out")
        self.send_err = os.path.join(where, "send.err")
        with open(self.sim_out, "wb") as out:
            self.sim = subprocess.Popen([sim, f"--link={self.car}"], stdout=out, stderr=subprocess.STDOUT)
        self._until(lambda: os.path.exists(self.car), "qel-car-sim made no line")
        with open(self.send_err, "wb") as err:
            self.send = subprocess.Popen(
                [send, f"--listen={self.path}", *OPTIONS, self.car],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=err,
            )
        # The socket's name comes before qel-send listens on it: ready once a
        # connection is taken.
        self._until(lambda: self._listening() or self.send.poll() is not None, "qel-send took no connection")
        if self.send.poll() is not None:
            pytest.fail(f"qel-send ended with status {self.send.returncode}: {self.notes()}")

    def _listening(self) -> bool:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            try:
                probe.connect(self.path)
            except (FileNotFoundError, ConnectionRefusedError):
                return False
        return True

    @staticmethod
    def _until(done: Callable[[], bool], what: str) -> None:
        deadline = time.monotonic() + WATCHDOG_S
        while not done():
            assert time.monotonic() < deadline, f"watchdog: {what}"
            time.sleep(0.02)

    def notes(self) -> str:
        with open(self.send_err, encoding="utf-8", errors="replace") as err:
            return err.read()

    def frames(self) -> List[str]:
        """The simulator's "a=A b=B" of each frame so far."""
        with open(self.sim_out, encoding="utf-8", errors="replace") as out:
            return [line.split(": ")[1].split(" check")[0] for line in out if line.startswith("frame ")]

    def stop(self) -> None:
        for proc in (self.send, self.sim):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(WATCHDOG_S)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


@pytest.fixture
def owner(tmp_path) -> Iterator[Owner]:
    send = _program("QEL_SEND", "qel-send")
    sim = _program("QEL_CAR_SIM", "qel-car-sim")
    probe = subprocess.run([send, f"--listen={tmp_path / 'probe'}"], capture_output=True, timeout=WATCHDOG_S)
    if b"option '--listen" in probe.stderr:
        pytest.skip(f"{send} has no --listen")
    made = Owner(send, sim, str(tmp_path))
    yield made
    made.stop()


def until(control: Control, wanted: Callable[[State], bool]) -> State:
    """The first state of control's that is as wanted; fails when none is within the watchdog."""
    deadline = time.monotonic() + WATCHDOG_S
    state = control.state
    while not wanted(state):
        assert time.monotonic() < deadline, f"watchdog: the last state was {state}"
        state = control.wait(WATCHDOG_S)
    return state


def test_a_source_drives_and_its_frame_reaches_the_car(owner: Owner) -> None:
    with Control(owner.path, "planner") as planner:
        assert (planner.state.line, planner.state.stopped, planner.state.you) == ("up", "start", "idle")
        assert (planner.state.source, planner.state.priority) == ("planner", 10)
        planner.send(300, 1600)
        state = until(planner, lambda s: s.sent == (300, 1600))
        assert (state.driver, state.stopped, state.you) == ("planner", None, "driving")
        assert isinstance(state.delay_ms, float) and state.delay_ms >= 0
        assert state.can_hand_back
    Owner._until(lambda: "a=300 b=1600" in owner.frames(), "the frame never reached the car")


@pytest.mark.parametrize(
    "name, words",
    [("joker", 'no source or lock named "joker" is declared'), ("planner", '"planner" is already connected')],
)
def test_a_refused_connection_says_why(owner: Owner, name: str, words: str) -> None:
    with Control(owner.path, "planner"):
        with pytest.raises(ControlError) as raised:
            Control(owner.path, name)
    assert words in str(raised.value)


def test_a_line_for_the_other_role_raises_and_the_connection_goes_on(owner: Owner) -> None:
    with Control(owner.path, "estop") as estop, Control(owner.path, "planner") as planner:
        estop.send(300, 1600)
        with pytest.raises(ControlError, match='expected "lock" or "unlock"'):
            until(estop, lambda s: False)
        planner.lock()
        with pytest.raises(ControlError, match="release"):
            until(planner, lambda s: False)
        planner.send(400, 1600)
        assert until(planner, lambda s: s.sent == (400, 1600)).driver == "planner"
        assert estop.state.lock is None


def test_a_lock_masks_every_source_below_it_and_the_car_gets_the_stop(owner: Owner) -> None:
    with Control(owner.path, "planner") as planner, Control(owner.path, "estop") as estop:
        planner.send(300, 1600)
        until(planner, lambda s: s.you == "driving")
        estop.lock()
        state = until(planner, lambda s: s.lock == "estop")
        assert (state.stopped, state.you, state.masked_by, state.sent) == ("lock", "masked", "estop", (1500, 1500))
        planner.send(300, 1700)  # masked: dropped, never played later
        estop.unlock()
        state = until(planner, lambda s: s.lock is None)
        assert state.sent == (1500, 1500) and state.driver is None
        planner.send(300, 1800)  # after the unlock: drives
        assert until(planner, lambda s: s.sent == (300, 1800)).driver == "planner"
        assert until(estop, lambda s: s.sent == (300, 1800)).you == "idle"
    assert "a=300 b=1700" not in owner.frames()


def test_a_source_that_leaves_without_release_keeps_the_car_stopped_until_it_hands_back(owner: Owner) -> None:
    with Control(owner.path, "planner") as planner:
        teleop = Control(owner.path, "teleop")
        teleop.send(300, 1900)
        until(planner, lambda s: s.driver == "teleop")
        teleop.close()  # the link dropped: no release
        state = until(planner, lambda s: s.stopped == "lost")
        assert (state.held_for, state.you, state.masked_by, state.sent) == ("teleop", "masked", "teleop", (1500, 1500))
        planner.send(300, 1000)  # never drives while the stop is held for teleop
        with Control(owner.path, "teleop") as back:
            assert back.state.held_for == "teleop" and back.state.can_hand_back
        # Leaving the block released: the next command after it drives.
        state = until(planner, lambda s: s.stopped == "released")
        assert state.held_for is None and state.sent == (1500, 1500)
        planner.send(300, 1100)
        assert until(planner, lambda s: s.sent == (300, 1100)).driver == "planner"
    assert "a=300 b=1000" not in owner.frames()


def test_when_the_line_goes_the_last_state_says_down_and_then_calls_raise(owner: Owner) -> None:
    planner = Control(owner.path, "planner")
    try:
        planner.send(300, 1600)
        until(planner, lambda s: s.you == "driving")
        owner.sim.kill()  # the car's line hangs up; qel-send ends, as without --reconnect
        owner.sim.wait()
        with pytest.raises(OSError):
            until(planner, lambda s: False)
        assert planner.state.line == "down" and planner.state.stopped == "line down"
        with pytest.raises(OSError):
            planner.send(300, 1600)
    finally:
        planner.close()
    assert owner.send.wait(WATCHDOG_S) == 4, owner.notes()


def test_the_pages_example_drives_the_car_without_the_library(owner: Owner, tmp_path) -> None:
    code = example("docs/python.md", "## Through qel-send's control socket")
    assert code.count('"/run/qel-car/control"') == 1
    missing = str(tmp_path / "libqel_driver.so.1")
    done = run_python(
        code.replace('"/run/qel-car/control"', repr(owner.path)), env=package_env(QEL_DRIVER_LIBRARY=missing)
    )
    assert done.returncode == 0, done.stderr.decode()
    assert "the car has the stop: start" in done.stderr.decode()
    Owner._until(lambda: "a=1500 b=1890" in owner.frames(), "the example's last command never reached the car")
    with Control(owner.path, "estop") as watcher:
        assert watcher.state.stopped == "released" and watcher.state.sent == (1500, 1500)
