#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What Car.send's hang-up check costs per frame, on a pty whose far end is read.

    python_send_check.py [FRAMES [ROUNDS]]

Times Car.send, the same call without the check after the library's
send_cmd (a poll with no wait and the errno), the check alone, and one
bare poll from Python, which tells how dear a system call is here. The
trace goes to /dev/null while timing, so the console's speed plays no
part. Prints figures; judges nothing. Load the build's library with
QEL_DRIVER_LIBRARY and the package with PYTHONPATH=python.
"""

from __future__ import annotations

import ctypes
import os
import select
import statistics
import sys
import time
from typing import Callable, Dict, List

import qel_driver
from qel_driver import Car, _native


def reader(master: int, slave: int) -> int:
    """A process that reads the line and throws it away, so the line never fills."""
    pid = os.fork()
    if pid == 0:
        os.close(slave)  # it ends when the line hangs up
        try:
            while os.read(master, 65536):
                pass
        except OSError:
            pass
        os._exit(0)
    return pid


def per_frame_ns(send: Callable[[int, int], object], frames: int) -> float:
    start = time.perf_counter_ns()
    for n in range(frames):
        send(300, n & 0xFFFF)
    return (time.perf_counter_ns() - start) / frames


def main() -> int:
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    master, slave = os.openpty()
    pid = reader(master, slave)
    saved_stdout = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        sys.stdout.flush()
        os.dup2(null, 1)
        car = Car(os.ttyname(slave))

        def unchecked(a: int, b: int) -> int:
            # Car.send as it was before the check: the same lock, value checks, flush and port.
            with qel_driver._lock:
                a = qel_driver._as_value("a", a)
                b = qel_driver._as_value("b", b)
                qel_driver._flush_python_output()
                _native.port.value = car.fileno()
                return int(_native.lib.send_cmd(a, b))

        def check_alone(a: int, b: int) -> bool:
            with qel_driver._lock:
                ctypes.set_errno(0)
                return car._hung_up(ctypes.get_errno())

        bare = select.poll()
        bare.register(slave, 0)

        def bare_poll(a: int, b: int) -> object:
            return bare.poll(0)

        times: Dict[str, List[float]] = {
            "Car.send": [], "without the check": [], "the check alone": [], "a bare poll": [],
        }
        for _ in range(rounds):  # interleaved, so a busy moment hits all three alike
            times["Car.send"].append(per_frame_ns(car.send, frames))
            times["without the check"].append(per_frame_ns(unchecked, frames))
            times["the check alone"].append(per_frame_ns(check_alone, frames))
            times["a bare poll"].append(per_frame_ns(bare_poll, frames))
        car.close()
    finally:
        sys.stdout.flush()
        os.dup2(saved_stdout, 1)
        os.close(saved_stdout)
        os.close(null)
        os.close(slave)
        os.close(master)
        os.waitpid(pid, 0)

    median = {name: statistics.median(values) for name, values in times.items()}
    print(f"Python {sys.version.split()[0]}, {frames} frames x {rounds} rounds, median of the rounds:")
    for name, value in median.items():
        low, high = min(times[name]), max(times[name])
        print(f"  {name:<18} {value / 1000:7.2f} us per frame  (rounds {low / 1000:.2f}..{high / 1000:.2f})")
    cost = median["Car.send"] - median["without the check"]
    print(f"  the check costs {cost / 1000:.2f} us per frame, "
          f"{100 * cost / median['without the check']:.0f} % of the call without it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
