#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""qel-teleop's page in headless chromium, driving qel-car-sim through
qel-send; the simulator's decoded frames are the proof.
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


CASES = [case_forbidden, case_arrow_up, case_stick_drag, case_close_tab, case_second_browser]


def main():
    sim, send = sys.argv[1:3]
    ts.need_browser()
    failures = 0
    for case in CASES:
        p = ts.Pipeline(sim, send)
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
