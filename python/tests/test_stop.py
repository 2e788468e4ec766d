# SPDX-License-Identifier: MIT
"""The stop frame: send_stop, on close, and once at interpreter exit for a car still open."""

from __future__ import annotations

import re

import pytest

from conftest import open_descriptors, package_env, run_python
from qel_driver import Car, frame

STOP = (0, 1500)


def test_send_stop_sends_the_pair_and_close_sends_it_again(line) -> None:
    pty = line()
    car = Car(pty.path, stop=[0, 1500])  # any pair of ints
    assert car.stop == STOP
    assert car.send(300, 1800) == 0x3C
    assert car.send_stop() == 0xE1
    car.close()
    car.close()  # a second close sends nothing
    assert pty.rest() == frame(300, 1800) + frame(*STOP) * 2


def test_with_sends_the_stop_also_on_an_exception(line) -> None:
    pty = line()
    with pytest.raises(KeyError):
        with Car(pty.path, stop=STOP) as car:
            car.send(1, 2)
            raise KeyError("in the block")
    assert car.closed
    assert pty.rest() == frame(1, 2) + frame(*STOP)


def test_a_car_without_stop_sends_nothing_on_close_and_refuses_send_stop(line) -> None:
    pty = line()
    car = Car(pty.path)
    assert car.stop is None
    with pytest.raises(ValueError, match=r"^no stop frame: this Car was made without stop=\(A, B\)$"):
        car.send_stop()
    car.close()
    assert pty.rest() == b""
    with pytest.raises(ValueError, match="closed port"):
        car.send_stop()


@pytest.mark.parametrize("stop, error, message", [
    (5, TypeError, r"^stop must be a pair \(A, B\), not 5$"),
    ((1, 2, 3), TypeError, r"^stop must be a pair \(A, B\), not \(1, 2, 3\)$"),
    ((0, 70000), ValueError, r"^stop B must be in 0\.\.65535, not 70000$"),
    ((-1, 0), ValueError, r"^stop A must be in 0\.\.65535, not -1$"),
    ((True, 0), TypeError, r"^stop A must be an int, not bool$"),
    (("0", 0), TypeError, r"^stop A must be an int, not str$"),
])
def test_a_bad_stop_is_refused_before_anything_is_opened(line, capfd, stop, error, message) -> None:
    pty = line()
    before = open_descriptors()
    with pytest.raises(error, match=message):
        Car(pty.path, stop=stop)
    assert open_descriptors() == before
    assert capfd.readouterr().out == ""  # no start-up


# A child drives a car and ends one way or another; the test reads what
# reached the line after the child is gone.
ENDINGS = {
    "left open": "car = Car(path, stop=STOP); car.send(1, 2)",
    "closed": "car = Car(path, stop=STOP); car.send(1, 2); car.close()",
    "dropped": "car = Car(path, stop=STOP); car.send(1, 2); del car; gc.collect()",
    "in a cycle": "car = Car(path, stop=STOP); car.me = car; car.send(1, 2)",
    "open, with an exit handler that drives it": (
        "car = Car(path, stop=STOP); car.send(1, 2); atexit.register(lambda: car.send(3, 4))"),
    "no stop": "car = Car(path); car.send(1, 2)",
    "hung up": (  # on a line of the child's own, whose far end it closes
        "master, slave = os.openpty(); car = Car(os.ttyname(slave), stop=STOP); car.send(1, 2); "
        "os.close(master)"),
}
LINE_AFTER = {
    "left open": frame(1, 2) + frame(*STOP),
    "closed": frame(1, 2) + frame(*STOP),
    "dropped": frame(1, 2) + frame(*STOP),
    "in a cycle": frame(1, 2) + frame(*STOP),
    "open, with an exit handler that drives it": frame(1, 2) + frame(3, 4) + frame(*STOP),
    "no stop": frame(1, 2),
    "hung up": b"",
}
STDERR_AFTER = {
    "hung up": r"qel_driver: the stop frame was not sent: \[Errno 5\] Input/output error: '/dev/pts/\d+'",
}

CHILD = r"""
import atexit, gc, os, sys, warnings
warnings.simplefilter("ignore", ResourceWarning)
from qel_driver import Car
path, STOP = sys.argv[1], (0, 1500)
"""


@pytest.mark.parametrize("ending", list(ENDINGS))
def test_at_exit_an_open_car_sends_its_stop_once(line, ending) -> None:
    pty = line()
    done = run_python(CHILD + ENDINGS[ending], pty.path, env=package_env())
    assert done.returncode == 0, done.stderr.decode()
    err = done.stderr.decode()
    assert re.fullmatch(STDERR_AFTER.get(ending, ""), err.rstrip("\n")), err
    assert pty.rest() == LINE_AFTER[ending]


FORKED = r"""
import os, sys
from qel_driver import Car
car = Car(sys.argv[1], stop=(0, 1500))
car.send(1, 2)
pid = os.fork()
if pid == 0:
    sys.exit(0)  # a normal exit: exit handlers and collection run in the child too
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
car.send(3, 4)
"""


def test_a_forked_child_that_exits_leaves_its_parents_car_alone(line) -> None:
    pty = line()
    done = run_python(FORKED, pty.path, env=package_env())
    assert done.returncode == 0, done.stderr.decode()
    assert pty.rest() == frame(1, 2) + frame(3, 4) + frame(*STOP)
