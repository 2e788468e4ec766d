# SPDX-License-Identifier: MIT
"""Shared by the teleop's browser tests and its benchmark: the simulator on
a link, qel-teleop --to the car's owner (qel-send --listen) on it or the
pipeline qel-teleop --web | qel-send into it, the frames the simulator
decoded, and headless chromium through Selenium.

Runs under Debian's /usr/bin/python3, where python3-aiohttp and
python3-selenium load. Needs QEL_DRIVER_LIBRARY (the built library) and the
source tree's python/ on PYTHONPATH, which the callers set.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
FRAME = re.compile(r"^\(([0-9.]+)\) frame [0-9]+: a=([0-9]+) b=([0-9]+) check=.. ok$")


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(SKIP)


def need_browser():
    """Exits 77 with a message when the browser or its libraries are missing."""
    try:
        import aiohttp  # noqa: F401
        import selenium  # noqa: F401
    except ImportError as err:
        skip(f"{sys.executable} lacks {err.name} (apt-get install python3-aiohttp python3-selenium)")
    for program in ("chromium", "chromedriver"):
        if shutil.which(program) is None:
            skip(f"no {program} on PATH (apt-get install chromium chromium-driver)")


def wait_for(check, what, seconds=30.0, every=0.02):
    """check()'s first true value within seconds; AssertionError naming what otherwise."""
    end = time.monotonic() + seconds
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(every)


class Pipeline:
    """qel-car-sim --link CAR, and qel-teleop --web 127.0.0.1:0 ... | qel-send ... CAR -."""

    def __init__(self, sim, send, teleop_args=(), send_args=("--deadman=250", "--stop=1,1")):
        self._start_car(sim)
        with open(self.teleop_err, "w") as err:
            self.teleop = self._start([sys.executable, "-m", "qel_driver.teleop", "--web", "127.0.0.1:0",
                                       *teleop_args], stdout=subprocess.PIPE, stderr=err)
        with open(self.send_err, "w") as err:
            self.send = self._start([send, *send_args, self.car, "-"], stdin=self.teleop.stdout,
                                    stdout=subprocess.DEVNULL, stderr=err)
        self.teleop.stdout.close()  # qel-send's now: its end closes the pipe
        self.url = wait_for(self._url, "qel-teleop's URL line")
        self.base = self.url.split("?", 1)[0]
        self.token = self.url.split("token=", 1)[1]

    def _start_car(self, sim):
        """A folder of its own, and qel-car-sim --link CAR in it."""
        self.work = tempfile.mkdtemp(prefix="qel-teleop-")
        self.car = os.path.join(self.work, "car")
        self.sim_log = os.path.join(self.work, "sim.log")
        self.teleop_err = os.path.join(self.work, "teleop.err")
        self.send_err = os.path.join(self.work, "send.err")
        self.procs = []
        with open(self.sim_log, "w") as log:
            self.sim = self._start([sim, "--link", self.car, "-t", "a"], stdout=log, stderr=subprocess.STDOUT)
        wait_for(lambda: os.path.islink(self.car), "the simulator's link")

    def _start(self, argv, **kw):
        p = subprocess.Popen(argv, stdin=kw.pop("stdin", subprocess.DEVNULL), **kw)
        self.procs.append(p)
        return p

    def _url(self):
        with open(self.teleop_err) as f:
            for line in f:
                if line.startswith("qel-teleop: open "):
                    return line.split(" ", 2)[2].strip()
        if self.teleop.poll() is not None:
            raise AssertionError(f"qel-teleop ended ({self.teleop.returncode}): {self.stderr()}")
        return None

    def stderr(self):
        with open(self.teleop_err) as f:
            return f.read()

    def frames(self):
        """[(time, a, b)] of the good frames so far."""
        out = []
        with open(self.sim_log) as f:
            for line in f:
                m = FRAME.match(line.rstrip("\n"))
                if m:
                    out.append((float(m.group(1)), int(m.group(2)), int(m.group(3))))
        return out

    def pairs(self, since=0):
        return [(a, b) for _, a, b in self.frames()[since:]]

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.work, ignore_errors=True)


class Owner(Pipeline):
    """qel-car-sim --link CAR, qel-send --listen=CTL ... CAR (the car's owner,
    with the sources teleop and planner and the lock estop), and
    qel-teleop --web 127.0.0.1:0 --to=CTL --estop=estop."""

    SOURCES = ("--source=teleop:100:250", "--source=planner:10:500", "--lock=estop:200")

    def __init__(self, sim, send, teleop_args=("--estop=estop",), send_args=("--stop=1,1", "--repeat=50")):  # noqa: E501 pylint: disable=super-init-not-called
        self._start_car(sim)
        self.control = os.path.join(self.work, "control")
        with open(self.send_err, "w") as err:
            self.send = self._start([send, "--trace=none", "--reconnect", *send_args, *self.SOURCES,
                                     f"--listen={self.control}", self.car], stdout=subprocess.DEVNULL, stderr=err)
        wait_for(lambda: os.path.exists(self.control), "the owner's socket")
        with open(self.teleop_err, "w") as err:
            self.teleop = self._start([sys.executable, "-m", "qel_driver.teleop", "--web", "127.0.0.1:0",
                                       f"--to={self.control}", *teleop_args], stdout=subprocess.DEVNULL, stderr=err)
        self.url = wait_for(self._url, "qel-teleop's URL line")
        self.base = self.url.split("?", 1)[0]
        self.token = self.url.split("token=", 1)[1]

    def planner(self):
        """A connection to the owner as the source planner."""
        import socket

        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.control)
        s.sendall(b"source planner\n")
        return s


def browser(work, width=420, height=860):
    """Headless chromium, a fresh profile under work."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", f"--window-size={width},{height}"):
        opts.add_argument(flag)
    opts.add_argument("--user-data-dir=" + tempfile.mkdtemp(prefix="profile-", dir=work))
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # chromium's sandbox refuses root
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=opts)
