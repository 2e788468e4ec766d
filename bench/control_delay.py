#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The delay from a source's line to its frame on the wire, through
qel-send --listen: the bench holds the far end of a pty of its own, writes a
command and times it until its frame arrives there. Prints figures (median,
p99, max); judges nothing.
  1. the socket and standard input side by side, taking turns in one run;
  2. three sources connected, one of them flooding (socat fed by yes): the
     other two's delays;
  3. frames per second through the socket into qel-car-sim, none lost: a
     client that sends each command once the state line says the one before
     went on the wire (commands read together are the latest only, so a
     client that does not wait is not lossless by design).
   control_delay.py QEL_CAR_SIM QEL_SEND [SAMPLES] [FRAMES]
"""

import json
import os
import pty
import select
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import tty


def figures(name, delays_ns):
    ms = sorted(d / 1e6 for d in delays_ns)
    p99 = ms[min(len(ms) - 1, int(round(0.99 * (len(ms) - 1))))]
    med = statistics.median(ms)
    print(f"{name}: {len(ms)} commands, median {med:.3f} ms, p99 {p99:.3f} ms, max {ms[-1]:.3f} ms")
    return med


class Wire:
    """The far end of the car's line: frames as they arrive."""

    def __init__(self):
        self.master, slave = pty.openpty()
        tty.setraw(self.master)
        self.path = os.ttyname(slave)
        self.slave = slave  # held, so that the pty stays while the bench runs
        self.buf = b""

    def wait_for(self, a, b, timeout=5.0):
        """Time (ns) at which the frame A B arrived; frames before it are skipped."""
        want = b"\xaa" + struct.pack("<HH", a, b)
        end = time.monotonic() + timeout
        while True:
            at = self.buf.find(want)
            if at >= 0:
                self.buf = self.buf[at + len(want):]
                return self.seen
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                raise RuntimeError(f"frame {a} {b} never came")
            chunk = os.read(self.master, 65536)
            self.seen = time.perf_counter_ns()
            # Only what may still hold the start of a frame is kept.
            self.buf = self.buf[-8:] + chunk


class Client:
    def __init__(self, path, name):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.sendall(f"source {name}\n".encode())
        self.rest = b""

    def send(self, line):
        t = time.perf_counter_ns()
        self.sock.sendall(line.encode() + b"\n")
        return t

    def drain(self):
        self.sock.setblocking(False)
        try:
            while self.sock.recv(65536):
                pass
        except BlockingIOError:
            pass
        self.sock.setblocking(True)

    def state(self):
        while b"\n" not in self.rest:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("qel-send closed the connection")
            self.rest += chunk
        line, self.rest = self.rest.split(b"\n", 1)
        return json.loads(line)


def wait_socket(path, proc):
    for _ in range(400):
        if os.path.exists(path):
            return
        if proc.poll() is not None:
            raise RuntimeError(f"qel-send ended with status {proc.returncode}")
        time.sleep(0.025)
    raise RuntimeError("no control socket")


def delays(sim, send, samples, work):
    wire = Wire()
    sock = os.path.join(work, "control")
    proc = subprocess.Popen([send, "-q", "--stop=9,9", "--source=a:30:5000", "--source=b:20:5000",
                             "--source=flood:10:5000", f"--listen={sock}", wire.path, "-"],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    try:
        wait_socket(sock, proc)
        a = Client(sock, "a")
        # 1. Taking turns: a drives, releases; stdin (below it) drives.
        via_socket, via_stdin = [], []
        for i in range(1, samples + 1):
            t = a.send(f"{i} {i}")
            via_socket.append(wire.wait_for(i, i) - t)
            a.send("release")
            wire.wait_for(9, 9)
            t = time.perf_counter_ns()
            proc.stdin.write(f"{i} {i + 1}\n".encode())
            proc.stdin.flush()
            via_stdin.append(wire.wait_for(i, i + 1) - t)
            a.drain()
        med_socket = figures("socket, source a", via_socket)
        med_stdin = figures("standard input", via_stdin)
        print(f"the socket adds {med_socket - med_stdin:+.3f} ms at the median")

        # 2. A flood from the lowest source while a and b take turns: b
        #    stays live (its timeout is 5 s), so the flood is always masked
        #    and its commands are read and dropped; a drives over b, then
        #    releases, and b's next command drives.
        b = Client(sock, "b")
        b.send("0 8")
        wire.wait_for(0, 8)
        flood = subprocess.Popen(f"{{ echo 'source flood'; exec yes '65535 65535'; }} | "
                                 f"exec socat - UNIX-CONNECT:{sock} >/dev/null 2>&1", shell=True)
        time.sleep(0.2)
        with_flood_a, with_flood_b = [], []
        for i in range(1, samples + 1):
            t = a.send(f"{i} 7")
            with_flood_a.append(wire.wait_for(i, 7) - t)
            a.send("release")
            wire.wait_for(9, 9)  # a command from b before this would be masked, and dropped
            t = b.send(f"{i} 8")
            with_flood_b.append(wire.wait_for(i, 8) - t)
            a.drain()
            b.drain()
        flood.terminate()
        flood.wait()
        figures("a, with flood flooding", with_flood_a)
        figures("b, with flood flooding", with_flood_b)
    finally:
        proc.terminate()
        proc.wait()


def lossless(sim, send, frames, work):
    link = os.path.join(work, "car")
    sock = os.path.join(work, "control2")
    log = open(os.path.join(work, "sim.log"), "w")
    car = subprocess.Popen([sim, "--quiet", "--link", link, "--frames", str(frames), "--idle-ms", "30000"],
                           stdout=log, stderr=subprocess.STDOUT)
    for _ in range(400):
        if os.path.islink(link):
            break
        time.sleep(0.025)
    # qel-send ends when the simulator has its frames and hangs up.
    proc = subprocess.Popen([send, "-q", "--stop=9,9", "--source=bulk:10:5000", f"--listen={sock}", link],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_socket(sock, proc)
        c = Client(sock, "bulk")
        c.state()
        start = time.perf_counter_ns()
        for i in range(1, frames + 1):
            pair = [i % 65536, (i * 7) % 65536]
            c.send(f"{pair[0]} {pair[1]}")
            while c.state()["sent"] != pair:
                pass
        seconds = (time.perf_counter_ns() - start) / 1e9
        car.wait(timeout=60)
    finally:
        proc.terminate()
        proc.wait()
        if car.poll() is None:
            car.terminate()
            car.wait()
    log.close()
    with open(os.path.join(work, "sim.log")) as f:
        got = f.read().strip().splitlines()[-1]
    print(f"through the socket: {frames} frames in {seconds:.3f} s, {frames / seconds:.0f} frames/s; {got}")
    return got == f"received {frames} frames: {frames} good, 0 bad, 0 bytes skipped"


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    if shutil.which("socat") is None:
        print("socat is not installed (Debian: apt-get install socat); skipped", file=sys.stderr)
        return 77
    sim, send = sys.argv[1], sys.argv[2]
    samples = int(sys.argv[3]) if len(sys.argv) > 3 else 500
    frames = int(sys.argv[4]) if len(sys.argv) > 4 else 20000
    work = tempfile.mkdtemp()
    try:
        delays(sim, send, samples, work)
        return 0 if lossless(sim, send, frames, work) else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
