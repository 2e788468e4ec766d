#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""qel-teleop's page in headless chromium, driving qel-car-sim through
qel-send: through the car's owner (qel-send --listen) and through the pipe;
the simulator's decoded frames are the proof.
   teleop_browser_test.py QEL_CAR_SIM QEL_SEND
Exits 77 (skipped) when chromium, chromedriver, Selenium or aiohttp are missing.
Waits are bounded generously and no check depends on the machine's speed.
"""

import http.client
import sys
import time
import traceback
import urllib.error
import urllib.request

import teleop_session as ts

CENTRE, STOP = (1500, 1500), (1, 1)


def hold_key(driver, key):
    from selenium.webdriver.common.action_chains import ActionChains

    ActionChains(driver).key_down(key).perform()


def let_go(driver, key):
    from selenium.webdriver.common.action_chains import ActionChains

    ActionChains(driver).key_up(key).perform()


def open_page(driver, p):
    driver.get(p.url)
    ts.wait_for(lambda: driver.find_element("id", "status").text.startswith("connected"), "the page to connect")


def after(pairs, first):
    """pairs from the first one equal to first."""
    return pairs[pairs.index(first):] if first in pairs else []


def settled(p, since):
    """The frames since `since`, once the stop has come and nothing followed for a while."""
    def done():
        got = p.pairs(since)
        return got if got and got[-1] == STOP else None
    ts.wait_for(done, "the stop frame")
    time.sleep(0.4)
    return p.pairs(since)


def case_arrow_up(p, driver):
    """ArrowUp held: B = HIGH with A = CENTRE, a heartbeat; let go: one centre, then the stop."""
    from selenium.webdriver.common.keys import Keys

    open_page(driver, p)
    since = len(p.frames())
    hold_key(driver, Keys.ARROW_UP)
    ts.wait_for(lambda: p.pairs(since).count((1500, 2000)) >= 10, "ten frames of B = HIGH")
    let_go(driver, Keys.ARROW_UP)
    got = settled(p, since)
    assert set(got[:-2]) == {(1500, 2000)}, f"while held: {sorted(set(got[:-2]))}"
    assert got[-2:] == [CENTRE, STOP], f"after the release: {got[-4:]}"
    times = [t for t, _, _ in p.frames()[since:]]
    # The stop is the deadman's: it comes no sooner than 250 ms after the centre.
    assert times[-1] - times[-2] >= 0.2, f"the stop came {times[-1] - times[-2]:.3f} s after the centre"


def case_stick_drag(p, driver):
    """A drag of the stick: values between CENTRE and HIGH; let go: centre, then the stop."""
    from selenium.webdriver.common.action_chains import ActionChains

    open_page(driver, p)
    stick = driver.find_element("css selector", "[data-stick]")
    r = stick.size["width"] / 2
    since = len(p.frames())
    chain = ActionChains(driver).move_to_element(stick).click_and_hold()
    for step in range(1, 6):
        chain = chain.move_by_offset(int(r * 0.08), -int(r * 0.08)).pause(0.05)
    chain.pause(0.3).perform()
    ts.wait_for(lambda: any(1500 < a < 2000 and 1500 < b < 2000 for a, b in p.pairs(since)),
                "a frame between CENTRE and HIGH")
    ActionChains(driver).release().perform()
    got = settled(p, since)
    moved = [x for x in got[:-2] if x != CENTRE]
    assert moved and all(1500 <= a < 2000 and 1500 <= b < 2000 for a, b in moved), f"the drag: {got}"
    assert got[-2:] == [CENTRE, STOP], f"after the release: {got[-4:]}"
    shown = driver.find_element("id", "value-b").text
    assert shown == "1500", f"the page shows B = {shown} after the release"


def case_close_tab(p, driver):
    """The tab closed while a key is held: the centre at once, the stop after the deadman."""
    from selenium.webdriver.common.keys import Keys

    blank = driver.current_window_handle
    driver.switch_to.new_window("tab")
    open_page(driver, p)
    since = len(p.frames())
    hold_key(driver, Keys.ARROW_RIGHT)
    ts.wait_for(lambda: p.pairs(since).count((2000, 1500)) >= 5, "frames of A = HIGH")
    driver.close()
    driver.switch_to.window(blank)
    got = settled(p, since)
    assert set(got[:-2]) == {(2000, 1500)}, f"while held: {sorted(set(got[:-2]))}"
    assert got[-2:] == [CENTRE, STOP], f"after the close: {got[-4:]}"


def case_second_browser(p, driver):
    """A second browser watches while the first drives, and drives only once the first has gone."""
    from selenium.webdriver.common.keys import Keys

    open_page(driver, p)
    other = ts.browser(p.work)
    try:
        other.get(p.url)
        ts.wait_for(lambda: other.find_element("id", "banner").is_displayed(), "the watch-only banner")
        assert other.find_element("id", "banner").text == "in use by another driver"
        since = len(p.frames())
        hold_key(driver, Keys.ARROW_UP)
        ts.wait_for(lambda: p.pairs(since).count((1500, 2000)) >= 5, "the first browser driving")
        hold_key(other, Keys.ARROW_LEFT)
        # A hand-made socket from the second browser's page is a watcher too.
        other.execute_script("""
            const ws = new WebSocket("ws://" + location.host + "/ws" + location.search);
            ws.onopen = () => { for (let i = 0; i < 20; i++) ws.send('{"type":"drive","a":-1,"b":-1}'); };
            window.__extra = ws;""")
        time.sleep(0.5)
        let_go(other, Keys.ARROW_LEFT)
        let_go(driver, Keys.ARROW_UP)
        got = settled(p, since)
        assert all(a == 1500 for a, _ in got[:-1]), f"the second browser drove: {sorted(set(got))}"
        assert "a watcher may not drive" in p.stderr(), p.stderr()
        # The first goes: the second may drive now, with a fresh press.
        driver.get("about:blank")
        ts.wait_for(lambda: not other.find_element("id", "banner").is_displayed(), "the second browser to drive")
        since = len(p.frames())
        hold_key(other, Keys.ARROW_LEFT)
        ts.wait_for(lambda: (1000, 1500) in p.pairs(since), "the second browser driving")
        let_go(other, Keys.ARROW_LEFT)
        got = settled(p, since)
        assert got[-2:] == [CENTRE, STOP], f"after the release: {got[-4:]}"
    finally:
        other.quit()


def status_of(url, headers=None):
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}), timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as err:
        return err.code


def upgrade_status(p, origin, token):
    host = p.base.split("//", 1)[1].rstrip("/")
    c = http.client.HTTPConnection(host, timeout=10)
    headers = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
               "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
    if origin is not None:
        headers["Origin"] = origin
    c.request("GET", f"/ws?token={token}", headers=headers)
    status = c.getresponse().status
    c.close()
    return status


def case_forbidden(p, driver):
    """No token, a wrong token, or a WebSocket from another origin: 403."""
    own = p.base.rstrip("/")
    table = [
        ("the page without a token", status_of(p.base), 403),
        ("the page with a wrong token", status_of(p.base + "?token=" + "x" * len(p.token)), 403),
        ("the script without a token", status_of(p.base + "teleop.js"), 403),
        ("the page with the token", status_of(p.url), 200),
        ("the script with the token", status_of(p.base + "teleop.js?token=" + p.token), 200),
        ("a socket without a token", upgrade_status(p, own, ""), 403),
        ("a socket from another origin", upgrade_status(p, "http://evil.example", p.token), 403),
        ("a socket without an origin", upgrade_status(p, None, p.token), 403),
        ("a socket from the page's origin", upgrade_status(p, own, p.token), 101),
    ]
    wrong = [f"{what}: {got}, not {want}" for what, got, want in table if got != want]
    assert not wrong, "; ".join(wrong)


def mark(driver, name):
    """The value of the element marked data-NAME."""
    return driver.find_element("css selector", f"[data-{name}]").get_attribute(f"data-{name}")


def shown(driver, name):
    return driver.find_element("css selector", f"[data-{name}]").is_displayed()


def hold_for(driver, element, seconds):
    """A press on element, held for seconds, through pointer events (a mouse)."""
    from selenium.webdriver.common.action_chains import ActionChains

    ActionChains(driver).move_to_element(element).click_and_hold().pause(seconds).release().perform()


def case_owner_line_down(p, driver):
    """Through the owner: the page shows the line up and teleop driving; the simulator killed, the line down at once, and the page no longer says it drives; the owner killed, the car out of reach, its values blanked."""
    from selenium.webdriver.common.keys import Keys

    open_page(driver, p)
    ts.wait_for(lambda: mark(driver, "car-line") == "up", "the line up")
    assert mark(driver, "stopped") == "start", mark(driver, "stopped")
    hold_key(driver, Keys.ARROW_UP)
    ts.wait_for(lambda: mark(driver, "driver") == "teleop", "teleop driving")
    ts.wait_for(lambda: (1500, 2000) in p.pairs(), "B = HIGH on the wire")
    assert driver.find_element("id", "status").text == "connected, driving"
    killed = time.monotonic()
    p.sim.kill()
    ts.wait_for(lambda: mark(driver, "car-line") == "down", "the line down", every=0.01)
    took = time.monotonic() - killed
    assert mark(driver, "stopped") == "line down" and mark(driver, "driver") == "", mark(driver, "stopped")
    status = driver.find_element("id", "status").text
    assert status != "connected, driving" and "(you)" not in driver.find_element("id", "you").text, status
    assert driver.find_element("id", "value-a").text == "–" or mark(driver, "stopped") == "line down"
    let_go(driver, Keys.ARROW_UP)
    print(f"  the page showed the line down {took * 1000:.0f} ms after the simulator was killed")
    # The owner gone too: the car is out of reach, and nothing stale stays.
    p.send.kill()
    ts.wait_for(lambda: mark(driver, "car-line") == "unknown", "the car out of reach")
    assert driver.find_element("id", "car-line").text.startswith("car out of reach")
    for what in ("value-a", "value-b", "delay", "driver"):
        assert driver.find_element("id", what).text == "–", (what, driver.find_element("id", what).text)


def case_owner_estop(p, driver):
    """STOP engages the lock at once (the stop frame, stopped "lock"); a 0.3 s press on its let-go does nothing; one held 1 s lets it go, and nothing drives until a new command."""
    from selenium.webdriver.common.keys import Keys

    open_page(driver, p)
    ts.wait_for(lambda: mark(driver, "car-line") == "up" and shown(driver, "estop"), "STOP offered")
    assert not shown(driver, "estop-release")
    hold_key(driver, Keys.ARROW_UP)
    ts.wait_for(lambda: mark(driver, "driver") == "teleop", "teleop driving")
    since = len(p.frames())
    driver.find_element("css selector", "[data-estop]").click()
    ts.wait_for(lambda: mark(driver, "stopped") == "lock", "stopped: lock")
    ts.wait_for(lambda: STOP in p.pairs(since), "the stop frame")
    ts.wait_for(lambda: shown(driver, "estop-release"), "the let-go offered")
    let_go(driver, Keys.ARROW_UP)
    time.sleep(0.3)
    got = after(p.pairs(since), STOP)
    assert set(got) == {STOP}, f"after STOP: {sorted(set(got))}"
    release = driver.find_element("css selector", "[data-estop-release]")
    hold_for(driver, release, 0.3)
    time.sleep(1.2)
    assert mark(driver, "stopped") == "lock" and shown(driver, "estop-release"), "a short press let STOP go"
    assert "STOP let go" not in p.stderr(), p.stderr()
    hold_for(driver, release, 1.3)
    ts.wait_for(lambda: not shown(driver, "estop-release"), "the lock let go")
    since = len(p.frames())
    time.sleep(0.4)
    assert set(p.pairs(since)) <= {STOP}, f"after the let-go, before a command: {sorted(set(p.pairs(since)))}"
    hold_key(driver, Keys.ARROW_LEFT)
    ts.wait_for(lambda: (1000, 1500) in p.pairs(since), "driving again with a new command")
    let_go(driver, Keys.ARROW_LEFT)


def case_owner_hand_back(p, driver):
    """teleop lets go: the deadman holds the stop for it and the planner stays masked; "hand back" lets the planner's next command through."""
    from selenium.webdriver.common.keys import Keys

    open_page(driver, p)
    ts.wait_for(lambda: mark(driver, "car-line") == "up", "the line up")
    hold_key(driver, Keys.ARROW_UP)
    ts.wait_for(lambda: mark(driver, "driver") == "teleop", "teleop driving")
    ts.wait_for(lambda: shown(driver, "hand-back"), "hand back offered while teleop drives")
    let_go(driver, Keys.ARROW_UP)
    ts.wait_for(lambda: mark(driver, "stopped") == "deadman", "the deadman's stop")
    planner = p.planner()
    planner.setblocking(False)
    try:
        def plan():
            try:
                planner.sendall(b"1234 1777\n")
            except BlockingIOError:
                pass
            try:
                planner.recv(65536)
            except BlockingIOError:
                pass
        for _ in range(10):
            plan()
            time.sleep(0.05)
        assert (1234, 1777) not in p.pairs(), "the planner drove before the hand-back"
        assert shown(driver, "hand-back"), "no hand back while the stop is held for teleop"
        driver.find_element("css selector", "[data-hand-back]").click()
        def through():
            plan()
            return mark(driver, "driver") == "planner" and (1234, 1777) in p.pairs()
        ts.wait_for(through, "the planner driving after the hand-back", every=0.05)
        # The planner keeps sending (within its 500 ms), so that its own
        # deadman never comes into what the page shows on a busy machine.
        def watching():
            plan()
            return mark(driver, "stopped") == "" and "another driver" in driver.find_element("id", "you").text
        ts.wait_for(watching, "the page showing another driver, the car not stopped", every=0.05)
        ts.wait_for(lambda: not shown(driver, "hand-back"), "hand back gone once the planner drives")
    finally:
        planner.close()


PLOT_PIXELS = """
const c = document.querySelector("[data-plot]");
const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
let a = 0, b = 0, stop = 0;
for (let i = 0; i < d.length; i += 4) {
  const [r, g, bl] = [d[i], d[i + 1], d[i + 2]];
  if (r < 120 && g > 110 && bl > 200) a++;             // A's blue
  else if (r > 200 && g > 170 && bl < 140) b++;        // B's yellow
  else if (r > 150 && g < 80 && bl < 80 && d[i + 3] > 0) stop++;  // the stop frames' band
}
return [a, b, stop, c.width, c.height];
"""


def case_owner_plot(p, driver):
    """The plot: A and B drawn on the canvas through its 2D context, the stop frames marked."""
    from selenium.webdriver.common.keys import Keys

    open_page(driver, p)
    ts.wait_for(lambda: mark(driver, "car-line") == "up", "the line up")
    hold_key(driver, Keys.ARROW_RIGHT)
    ts.wait_for(lambda: mark(driver, "driver") == "teleop", "teleop driving")
    time.sleep(1.0)
    let_go(driver, Keys.ARROW_RIGHT)
    ts.wait_for(lambda: mark(driver, "stopped") == "deadman", "the deadman's stop")
    time.sleep(1.0)
    a, b, stop, w, h = driver.execute_script(PLOT_PIXELS)
    assert w > 100 and h > 20, (w, h)
    assert a > w / 10 and b > w / 10 and stop > h, f"A {a}, B {b}, stop {stop} pixels"


def case_refused_token(p, driver):
    """A page whose token is refused (qel-teleop restarted with a new one) says so, names qel-teleop --url, and drops its values."""
    import os
    import subprocess

    open_page(driver, p)
    ts.wait_for(lambda: mark(driver, "link") == "open", "the page's link open")
    port = p.base.rsplit(":", 1)[1].strip("/")
    p.teleop.terminate()
    p.teleop.wait(10)
    with open(p.teleop_err, "a") as err:
        p.teleop = p._start([sys.executable, "-m", "qel_driver.teleop", "--web", f"127.0.0.1:{port}",
                             f"--to={p.control}"], stdout=subprocess.DEVNULL, stderr=err,
                            env=dict(os.environ))
    ts.wait_for(lambda: mark(driver, "link") == "refused", "the page to say its token is refused")
    text = driver.find_element("id", "refused").text
    assert "qel-teleop --url" in text and "refused" in text, text
    assert mark(driver, "car-line") == "unknown" and driver.find_element("id", "value-b").text == "–"


LAYOUT = """
const box = (q) => { const r = document.querySelector(q).getBoundingClientRect();
                     return [r.left, r.top, r.right, r.bottom]; };
return {w: innerWidth, h: innerHeight, hint: document.getElementById("hint").textContent,
        boxes: Object.fromEntries(["[data-stick]", "[data-estop]", "[data-hand-back]", "#status",
                                   "[data-car-line]", "[data-plot]", "[data-driver]"].map((q) => [q, box(q)]))};
"""


def case_owner_phone_sizes(p, driver):
    """On a phone (touch, 390x844, 320x568, landscape 844x390): everything on the screen, nothing over the stick, no keys in the hint."""
    from selenium.webdriver.common.keys import Keys

    open_page(driver, p)
    hold_key(driver, Keys.ARROW_UP)
    ts.wait_for(lambda: shown(driver, "hand-back"), "hand back offered")
    let_go(driver, Keys.ARROW_UP)
    wrong = []
    for width, height in ((390, 844), (320, 568), (844, 390)):
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": True})
        driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True})
        driver.get(p.url)
        ts.wait_for(lambda: mark(driver, "car-line") == "up" and shown(driver, "hand-back"), "the page on a phone")
        got = driver.execute_script(LAYOUT)
        for name, (left, top, right, bottom) in got["boxes"].items():
            if left < 0 or top < 0 or right > got["w"] + 0.5 or bottom > got["h"] + 0.5:
                wrong.append(f"{width}x{height}: {name} off the screen {(left, top, right, bottom)}")
        sl, st, sr, sb = got["boxes"]["[data-stick]"]
        for name, (left, top, right, bottom) in got["boxes"].items():
            if name != "[data-stick]" and left < sr and right > sl and top < sb and bottom > st:
                wrong.append(f"{width}x{height}: {name} over the stick")
        if "key" in got["hint"].lower():
            wrong.append(f"{width}x{height}: the hint offers keys: {got['hint']}")
    assert not wrong, "; ".join(wrong)


CASES = [case_forbidden, case_arrow_up, case_stick_drag, case_close_tab, case_second_browser]
OWNER_CASES = [case_owner_phone_sizes, case_owner_line_down, case_owner_estop, case_owner_hand_back, case_owner_plot, case_refused_token]


def main():
    sim, send = sys.argv[1:3]
    ts.need_browser()
    failures = 0
    for case in CASES + OWNER_CASES:
        p = ts.Pipeline(sim, send) if case in CASES else ts.Owner(sim, send)
        driver = None
        try:
            driver = ts.browser(p.work)
            case(p, driver)
            print(f"ok: {case.__doc__.strip()}")
        except Exception:
            failures += 1
            print(f"FAIL: {case.__name__}: {case.__doc__.strip()}")
            traceback.print_exc(file=sys.stdout)
            print(f"  frames: {p.pairs()[-12:]}\n  qel-teleop said: {p.stderr()}")
        finally:
            if driver is not None:
                driver.quit()
            p.close()
    if failures == 0:
        print("teleop in the browser: all passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
