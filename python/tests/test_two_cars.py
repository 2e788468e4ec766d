# SPDX-License-Identifier: MIT
"""Several cars in one process: each line gets its own frames, also from several threads."""

from __future__ import annotations

import threading
from typing import List

from qel_driver import Car, frame


def test_two_cars_interleaved_each_simulator_gets_only_its_own(car_sim) -> None:
    count = 20
    sims = [car_sim(count), car_sim(count)]
    cars = [Car(sim.path) for sim in sims]
    try:
        for n in range(count):
            for which, car in enumerate(cars):
                car.send(1000 * (which + 1) + n, n)
    finally:
        for car in cars:
            car.close()
    for which, sim in enumerate(sims):
        status, lines = sim.finish()
        assert status == 0, lines
        got = [line.split(": ")[1].split(" check")[0] for line in lines if line.startswith("frame ")]
        assert got == [f"a={1000 * (which + 1) + n} b={n}" for n in range(count)]


def test_cars_in_several_threads_keep_their_lines_and_traces_apart(line, capfd) -> None:
    count = 300
    ptys = [line() for _ in range(3)]
    cars = [Car(pty.path) for pty in ptys]
    capfd.readouterr()
    failures: List[BaseException] = []

    def drive(which: int) -> None:
        try:
            for n in range(count):
                cars[which].send(which, n)
        except BaseException as err:  # reported by the main thread
            failures.append(err)

    threads = [threading.Thread(target=drive, args=(which,)) for which in range(len(cars))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for car in cars:
        car.close()
    assert failures == []
    for which, pty in enumerate(ptys):
        assert pty.read(8 * count) == b"".join(frame(which, n) for n in range(count))

    # Each trace whole: its three lines together, never cut by another's.
    lines = capfd.readouterr().out.splitlines()
    assert len(lines) == 3 * count * len(cars)
    traced = sorted(lines[i + 1] for i in range(0, len(lines), 3))
    assert all(lines[i] == "the send buff is:" and lines[i + 2] == "~" * 76 for i in range(0, len(lines), 3))
    assert traced == sorted(frame(w, n).hex(" ") + " " for w in range(len(cars)) for n in range(count))
