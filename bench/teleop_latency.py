#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The delay from a hand to the wire: a key press in the page (the browser's
own event time) to its frame in qel-car-sim (the simulator's time stamp),
through the car's owner (qel-teleop --web --to=CTL, qel-send --listen=CTL)
and through the pipe (qel-teleop --web | qel-send); and, where /dev/uinput
exists, the same from a virtual gamepad's event. Prints the median and p99;
judges nothing.
   teleop_latency.py QEL_CAR_SIM QEL_SEND [PRESSES] [--screenshots DIR]
With --screenshots, saves pictures of the page through the owner in DIR
(teleop.png, teleop-stop.png, teleop-landscape.png: the docs' own), and stops.
Needs PYTHONPATH=python and QEL_DRIVER_LIBRARY, as the tests do.
"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))
import teleop_session as ts  # noqa: E402

PRESS_TIME = """
window.__presses = [];
window.addEventListener("keydown", (ev) => { if (!ev.repeat) window.__presses.push(performance.timeOrigin + ev.timeStamp); }, true);
"""


def figures(name, delays_ms):
    delays_ms = sorted(delays_ms)
    p99 = delays_ms[min(len(delays_ms) - 1, int(round(0.99 * (len(delays_ms) - 1))))]
    print(f"{name}: {len(delays_ms)} presses, median {statistics.median(delays_ms):.2f} ms, "
          f"p99 {p99:.2f} ms, max {delays_ms[-1]:.2f} ms")


def browser_presses(sim, send, presses, owner):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys

    p = ts.Owner(sim, send, teleop_args=()) if owner else ts.Pipeline(sim, send, send_args=())
    driver = ts.browser(p.work)
    try:
        driver.get(p.url)
        ts.wait_for(lambda: driver.find_element("id", "status").text.startswith("connected"), "the page")
        driver.execute_script(PRESS_TIME)
        delays = []
        for i in range(presses):
            since = len(p.frames())
            ActionChains(driver).key_down(Keys.ARROW_RIGHT).perform()
            got = ts.wait_for(lambda: [f for f in p.frames()[since:] if f[1] == 2000], "the press's frame")
            ActionChains(driver).key_up(Keys.ARROW_RIGHT).perform()
            pressed = driver.execute_script("return window.__presses[window.__presses.length - 1];") / 1000.0
            delays.append((got[0][0] - pressed) * 1000.0)
            ts.wait_for(lambda: p.pairs()[-1] in ((1500, 1500), (1, 1)), "the centre")
        figures("key press in the browser -> frame in the simulator, "
                + ("through the owner (--to, qel-send --listen)" if owner else "through the pipe"), delays)
    finally:
        driver.quit()
        p.close()


def screenshots(sim, send, folder):
    """The page through the owner in three windows: a phone driving, a small
    phone with STOP engaged, and a phone in landscape after the deadman."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys

    def mark(driver, name):
        return driver.find_element("css selector", f"[data-{name}]").get_attribute(f"data-{name}")

    for name, width, height in (("teleop.png", 390, 844), ("teleop-stop.png", 320, 568),
                                ("teleop-landscape.png", 844, 390)):
        p = ts.Owner(sim, send)
        driver = ts.browser(p.work, width, height)
        try:
            # The window's inner size is the phone's, whatever chromium's frame takes.
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": height, "deviceScaleFactor": 1, "mobile": True})
            driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True})
            driver.get(p.url)
            ts.wait_for(lambda: mark(driver, "car-line") == "up", "the line up")
            ActionChains(driver).key_down(Keys.ARROW_RIGHT).perform()
            time.sleep(1.5)
            ActionChains(driver).key_up(Keys.ARROW_RIGHT).perform()
            time.sleep(0.6)
            stick = driver.find_element("css selector", "[data-stick]")
            r = stick.size["width"] / 2
            ActionChains(driver).move_to_element(stick).click_and_hold().move_by_offset(
                int(r * 0.35), -int(r * 0.6)).perform()
            time.sleep(2.0)
            if name == "teleop.png":
                ts.wait_for(lambda: mark(driver, "driver") == "teleop", "teleop driving")
            ActionChains(driver).release().perform()
            if name == "teleop-stop.png":
                driver.find_element("css selector", "[data-estop]").click()
                ts.wait_for(lambda: mark(driver, "stopped") == "lock", "the lock")
            elif name == "teleop-landscape.png":
                ts.wait_for(lambda: mark(driver, "stopped") == "deadman", "the deadman")
            else:
                ActionChains(driver).move_to_element(stick).click_and_hold().move_by_offset(
                    int(r * 0.35), -int(r * 0.6)).perform()
                ts.wait_for(lambda: mark(driver, "driver") == "teleop", "teleop driving")
            time.sleep(1.2)
            path = os.path.join(folder, name)
            driver.save_screenshot(path)
            print(f"saved {path}")
        finally:
            driver.quit()
            p.close()


def gamepad_events(sim, send, presses):
    if not os.access("/dev/uinput", os.W_OK):
        print("gamepad event -> frame in the simulator: skipped, no writable /dev/uinput here")
        return
    from evdev import AbsInfo, UInput, ecodes as e

    caps = {e.EV_KEY: [e.BTN_TL, e.BTN_TR, e.BTN_SOUTH],
            e.EV_ABS: [(e.ABS_X, AbsInfo(128, 0, 255, 0, 15, 0)), (e.ABS_Y, AbsInfo(128, 0, 255, 0, 15, 0))]}
    pad = UInput(caps, name="qel-teleop bench pad")
    work = ts.tempfile.mkdtemp()
    car, log = os.path.join(work, "car"), os.path.join(work, "sim.log")
    procs = []
    try:
        time.sleep(0.5)
        procs.append(subprocess.Popen([sim, "--link", car, "-t", "a"], stdout=open(log, "w"), stderr=subprocess.STDOUT))
        ts.wait_for(lambda: os.path.islink(car), "the link")
        tele = subprocess.Popen([sys.executable, "-m", "qel_driver.teleop", f"--gamepad={pad.device.path}"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(tele)
        procs.append(subprocess.Popen([send, car, "-"], stdin=tele.stdout, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        tele.stdout.close()
        time.sleep(1.0)
        frames = lambda: [ts.FRAME.match(l.rstrip("\n")) for l in open(log)]  # noqa: E731
        pad.write(e.EV_KEY, e.BTN_TL, 1)
        pad.syn()
        delays = []
        for i in range(presses):
            since = len([m for m in frames() if m])
            t0 = time.time()
            pad.write(e.EV_ABS, e.ABS_X, 255)
            pad.syn()
            got = ts.wait_for(lambda: [m for m in frames() if m][since:] and
                              [m for m in [m for m in frames() if m][since:] if m.group(2) == "2000"], "the frame")
            delays.append((float(got[0].group(1)) - t0) * 1000.0)
            pad.write(e.EV_ABS, e.ABS_X, 128)
            pad.syn()
            time.sleep(0.03)
        figures("gamepad event -> frame in the simulator", delays)
    finally:
        for proc in procs:
            proc.terminate()
            proc.wait(10)
        pad.close()


def main():
    args = sys.argv[1:]
    if "--screenshots" in args:
        i = args.index("--screenshots")
        folder = args.pop(i + 1)
        args.pop(i)
        ts.need_browser()
        screenshots(args[0], args[1], folder)
        return
    sim, send = args[:2]
    presses = int(args[2]) if len(args) > 2 else 200
    ts.need_browser()
    browser_presses(sim, send, presses, owner=True)
    browser_presses(sim, send, presses, owner=False)
    gamepad_events(sim, send, presses)


if __name__ == "__main__":
    main()
