# SPDX-License-Identifier: MIT
"""A fork while another thread holds the module lock: the child's Car calls still run."""

from __future__ import annotations

from conftest import WATCHDOG_S, package_env, run_python
from qel_driver import frame

# In a process of its own: a thread takes the lock and keeps it across the
# fork. The child must get its start-up and frame through; the parent waits
# for it with a bound and kills it if it hangs.
HELD_AT_FORK = r"""
import os, signal, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads, on 3.12 and later
import qel_driver
from qel_driver import Car

holding, done = threading.Event(), threading.Event()
def hold():
    with qel_driver._lock:
        holding.set()
        done.wait()
threading.Thread(target=hold, daemon=True).start()
holding.wait()

pid = os.fork()
if pid == 0:
    car = Car(sys.argv[1])
    car.send(1, 2)
    car.close()
    os._exit(0)

deadline = time.monotonic() + float(sys.argv[2])
while True:
    got, status = os.waitpid(pid, os.WNOHANG)
    if got:
        break
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        sys.exit("the child's first Car call never finished: it waits for the lock the parent's thread held")
    time.sleep(0.01)
done.set()
sys.exit(os.waitstatus_to_exitcode(status))
"""


def test_a_child_forked_while_a_thread_holds_the_lock_can_drive_a_car(line) -> None:
    pty = line()
    done = run_python(HELD_AT_FORK, pty.path, str(WATCHDOG_S / 2), env=package_env())
    assert done.returncode == 0, done.stderr.decode()
    assert pty.rest() == frame(1, 2)
