#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The front page's C example, built as it says against the build tree's
library, drives the simulated controller: one frame, A = 300 and B = 200.

    readme_c_example.py SOURCE_DIR CC LIBRARY_DIR QEL_CAR_SIM
"""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time


def example(readme: pathlib.Path) -> str:
    section = readme.read_text(encoding="utf-8").split("\n### From C\n", 1)
    if len(section) != 2:
        sys.exit("FAIL: README.md has no section '### From C'")
    found = re.search(r"```c\n(.*?)```", section[1], re.S)
    if not found:
        sys.exit("FAIL: README.md's section '### From C' has no C example")
    return found.group(1)


def main() -> int:
    if len(sys.argv) != 5:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    cc = sys.argv[2]
    src, libdir, sim = (pathlib.Path(a).resolve() for a in (sys.argv[1], sys.argv[3], sys.argv[4]))
    code = example(src / "README.md")
    if code.count('"/dev/ttyUSB0"') != 1:
        sys.exit("FAIL: the C example names no /dev/ttyUSB0 to default to")
    with tempfile.TemporaryDirectory() as work_dir:
        work = pathlib.Path(work_dir)
        (work / "app.c").write_text(code)
        subprocess.run([cc, "-std=c99", "-Wall", "-Wextra", "-Werror", f"-I{src / 'include'}", "app.c",
                        f"-L{libdir}", "-lqel_driver", f"-Wl,-rpath,{libdir}", "-o", "app"],
                       cwd=work, check=True, timeout=120)
        link = work / "car"
        with open(work / "sim.out", "w+") as out:
            car = subprocess.Popen([str(sim), "--link", str(link), "--frames", "1", "--idle-ms", "30000"],
                                   stdout=out, stderr=subprocess.STDOUT)
            try:
                deadline = time.monotonic() + 30
                while not os.path.islink(link):
                    if car.poll() is not None or time.monotonic() > deadline:
                        sys.exit(f"FAIL: the simulator made no link (status {car.poll()})")
                    time.sleep(0.02)
                app = subprocess.run([str(work / "app"), str(link)], capture_output=True, text=True, timeout=30)
                status = car.wait(timeout=30)
            finally:
                if car.poll() is None:
                    car.kill()
                    car.wait()
            out.seek(0)
            lines = out.read().splitlines()
    frames = [line for line in lines if line.startswith("frame ")]
    if app.returncode != 0 or status != 0 or frames != ["frame 1: a=300 b=200 check=f5 ok"]:
        print(f"FAIL: app exit {app.returncode}, simulator exit {status}")
        print(app.stdout + app.stderr + "\n".join(lines))
        return 1
    print("the README's C example sent one frame: " + frames[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
