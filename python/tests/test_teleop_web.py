# SPDX-License-Identifier: MIT
"""qel-teleop's web side: the message check, who drives, the watchdog with a
fake clock, and the server's refusals and dropped messages through aiohttp."""

import asyncio
import json
import socket

import pytest

from qel_driver.teleop import web
from qel_driver.teleop.drive import NoteLimiter
from qel_driver.teleop.mapping import Mapping


@pytest.mark.parametrize(
    "text, want",
    [
        ('{"type":"drive","a":0.5,"b":-1}', ("drive", 0.5, -1.0)),
        ('{"type":"drive","a":1.2,"b":-1.4}', ("drive", 1.0, -1.0)),  # clamped
        ('{"type":"drive","a":0,"b":0,"extra":[1]}', ("drive", 0.0, 0.0)),
        ('{"type":"release"}', ("release",)),
        ('{"type":"ping","t":12.5}', ("ping", 12.5)),
    ],
)
def test_good_messages(text, want):
    assert web.parse_message(text) == want


@pytest.mark.parametrize(
    "text, why",
    [
        ("hello", "not JSON"),
        ("[1, 2]", "not a JSON object"),
        ('{"type":"drive","a":0.5}', "no 'b'"),
        ('{"a":0.5,"b":0}', "no known 'type'"),
        ('{"type":"drive","a":NaN,"b":0}', "NaN is not a number"),
        ('{"type":"drive","a":Infinity,"b":0}', "Infinity is not a number"),
        ('{"type":"drive","a":1e999,"b":0}', "'a' is not finite"),
        ('{"type":"drive","a":"1","b":0}', "'a' is not a number"),
        ('{"type":"drive","a":true,"b":0}', "'a' is not a number"),
        ('{"type":"drive","a":0,"b":2}', "'b' is out of range"),
        ('{"type":"drive","a":0,"b":0,"pad":"' + "x" * 2000 + '"}', "too long"),
        ("[" * 900 + "]" * 900, "too long"),
        ("[" * 500 + "]" * 500, "not a JSON object"),
        ('{"type":"ping"}', "a ping without a time"),
        # Integers too big for a float: dropped, never an OverflowError.
        ('{"type":"ping","t":1' + "0" * 400 + '}', "the ping's 't' is too big to be a number"),
        ('{"type":"drive","a":1' + "0" * 400 + ',"b":0}', "'a' is too big to be a number"),
        ('{"type":"drive","a":0,"b":-1' + "0" * 400 + '}', "'b' is too big to be a number"),
    ],
)
def test_bad_messages_say_why(text, why):
    with pytest.raises(web.BadMessage, match=f"^{why}" if why[0] != "'" else why):
        web.parse_message(text)


def test_token_and_origin_checks():
    assert web.token_matches("abc", "abc")
    assert not web.token_matches("abd", "abc")
    assert not web.token_matches("", "abc")
    assert not web.token_matches("ab\udcff", "abc")  # odd text does not raise
    assert web.origin_matches("http://car.local:8080", "car.local:8080")
    assert not web.origin_matches("http://evil.example", "car.local:8080")
    assert not web.origin_matches(None, "car.local:8080")
    assert not web.origin_matches("null", "car.local:8080")


def test_one_driver_and_the_next_takes_over_on_leave():
    d = web.Driving(Mapping(), 0.02, 0.25)
    first, second, third = object(), object(), object()
    assert [d.join(first), d.join(second), d.join(third)] == ["driver", "watcher", "watcher"]
    assert d.drive(first, 0, 1, 0.0) == (1500, 2000)
    with pytest.raises(web.BadMessage, match="a watcher may not drive"):
        d.drive(second, -1, 0, 0.01)
    assert d.leave(third) == (None, None)
    assert d.leave(first) == ((1500, 1500), second)
    assert d.drive(second, -1, 0, 0.1) == (1000, 1500)


def test_a_silent_driver_loses_the_seat_to_the_first_watcher():
    d = web.Driving(Mapping(), 0.02, 0.25)
    silent, waiting, late = object(), object(), object()
    d.join(silent)
    d.join(waiting)
    d.drive(silent, 1, 0, 0.0)
    assert d.tick(0.26) == ((1500, 1500), True)
    assert d.driver is waiting and d.roles == [(silent, "watcher"), (waiting, "driver")]
    with pytest.raises(web.BadMessage):
        d.drive(silent, 1, 0, 0.3)  # back from its silence: it watches now
    assert d.drive(waiting, -1, 0, 0.3) == (1000, 1500)
    assert d.join(late) == "watcher"


def test_a_silent_driver_with_nobody_waiting_frees_the_seat_for_the_next_page():
    d = web.Driving(Mapping(), 0.02, 0.25)
    silent, fresh = object(), object()
    d.join(silent)
    d.drive(silent, 1, 0, 0.0)
    assert d.tick(0.25)[1] is True and d.roles == []
    # The same phone's reconnect (a new connection) drives; the old one watches.
    assert d.join(fresh) == "driver"
    assert d.roles == [(silent, "watcher")] and d.watchers == [silent]
    out, promoted = d.leave(fresh)
    assert promoted is silent


def test_a_silent_driver_that_speaks_first_keeps_the_free_seat():
    d = web.Driving(Mapping(), 0.02, 0.25)
    silent, fresh = object(), object()
    d.join(silent)
    d.drive(silent, 1, 0, 0.0)
    d.tick(0.25)
    assert d.drive(silent, 0, 1, 0.4) == (1500, 2000)
    assert d.join(fresh) == "watcher"


def test_watchdog_sends_the_centre_once_after_the_timeout():
    d = web.Driving(Mapping(), 0.02, 0.25)
    who = object()
    d.join(who)
    out = [(0.0, d.drive(who, 1, 0, 0.0))]
    t = 0.0
    while t < 1.0:
        t = round(t + 0.001, 3)
        got, fired = d.tick(t)
        if got is not None:
            out.append((t, got, fired))
    beats = [x for x in out[1:] if x[1] == (2000, 1500)]
    assert len(beats) == 12  # 20..240 ms
    assert out[-1] == (0.25, (1500, 1500), True)
    assert d.next_wake() is None


def test_a_page_that_keeps_sending_keeps_driving():
    d = web.Driving(Mapping(), 0.02, 0.25)
    who = object()
    d.join(who)
    for i in range(100):
        d.drive(who, 1, 0, i * 0.05)
        assert d.tick(i * 0.05 + 0.049)[1] is False


def test_note_limiter_counts_what_it_holds_back():
    now = [0.0]
    lim = NoteLimiter(1.0, lambda: now[0])
    assert lim.note("a") == "a"
    assert [lim.note("b") for _ in range(5)] == [None] * 5
    now[0] = 1.0
    assert lim.note("c") == "c (5 more dropped since the last note)"
    assert lim.note("d") is None


aiohttp = pytest.importorskip("aiohttp")


def run_server(body):
    """body(client, written, notes) with a Server on a test client."""
    from aiohttp.test_utils import TestClient, TestServer

    async def go():
        written, notes = [], []
        d = web.Driving(Mapping(), 0.02, 0.25)
        server = web.Server(d, "T" * 20, written.append, asyncio.get_running_loop().time, notes.append, 250)
        beat = asyncio.ensure_future(server.beat())
        client = TestClient(TestServer(server.app))
        await client.start_server()
        try:
            await body(client, written, notes)
        finally:
            beat.cancel()
            await client.close()

    asyncio.run(go())


def open_page(client, **options):
    """A page's WebSocket, with the right token and the server's own origin."""
    origin = f"http://{client.server.host}:{client.server.port}"
    return client.ws_connect("/ws?token=" + "T" * 20, headers={"Origin": origin}, **options)


async def next_of(ws, kind):
    """The next message of that type, those before it passed over."""
    while True:
        msg = json.loads((await ws.receive(timeout=10)).data)
        if msg["type"] == kind:
            return msg


def test_server_refuses_without_token_or_with_a_foreign_origin():
    async def body(client, written, notes):
        token = "T" * 20
        origin = f"http://{client.server.host}:{client.server.port}"
        for path, why in [("/teleop.js", "no token"), ("/teleop.js?token=wrong", "the token is wrong"),
                          ("/?token=" + "T" * 19 + "x", "the token is wrong")]:
            r = await client.get(path)
            assert r.status == 403 and why in await r.text(), path
            assert "qel-teleop --url" in await r.text()
        for path, want in [("/", 403), ("/?token=x", 403), (f"/?token={token}", 200),
                           (f"/teleop.css?token={token}", 200), (f"/nothing?token={token}", 404)]:
            r = await client.get(path)
            assert r.status == want, path
        page = await (await client.get(f"/?token={token}")).text()
        assert f"teleop.js?token={token}" in page and web.TOKEN_PLACEHOLDER not in page
        for headers in ({"Origin": "http://evil.example"}, {}):
            with pytest.raises(aiohttp.WSServerHandshakeError) as err:
                await client.ws_connect(f"/ws?token={token}", headers=headers)
            assert err.value.status == 403
        ws = await client.ws_connect(f"/ws?token={token}", headers={"Origin": origin})
        assert json.loads((await ws.receive()).data)["role"] == "driver"
        await ws.close()

    run_server(body)


def test_server_drops_bad_messages_with_a_rate_limited_note_and_sends_nothing():
    async def body(client, written, notes):
        ws = await open_page(client)
        for text in ["nope", '{"type":"drive","a":NaN,"b":0}', '{"type":"drive","a":9,"b":0}'] * 10:
            await ws.send_str(text)
        await ws.send_bytes(b"\x00")
        await ws.send_str('{"type":"ping","t":1}')
        await next_of(ws, "pong")
        assert written == []
        assert len(notes) == 1 and notes[0].startswith("dropped a message from 127.0.0.1: not JSON"), notes
        await ws.send_str('{"type":"drive","a":0,"b":1}')
        await ws.close()
        for _ in range(100):
            if len(written) >= 2:
                break
            await asyncio.sleep(0.01)
        assert written[0] == (1500, 2000) and written[-1] == (1500, 1500)

    run_server(body)


def test_a_page_that_answers_no_ping_is_closed_and_its_watcher_drives():
    """The WebSocket's heartbeat: a page gone silent without closing (the
    phone left the Wi-Fi) frees the seat, even when it never drove."""
    async def body(client, written, notes):
        silent = await open_page(client, autoping=False)
        assert json.loads((await silent.receive()).data)["role"] == "driver"
        watcher = await open_page(client)
        roles = []
        end = asyncio.get_running_loop().time() + 30
        while "driver" not in roles and asyncio.get_running_loop().time() < end:
            msg = await watcher.receive(timeout=30)
            data = json.loads(msg.data)
            if data["type"] == "role":
                roles.append(data["role"])
        assert roles == ["watcher", "driver"]
        await watcher.close()
        await silent.close()

    run_server(body)


def test_a_number_too_big_for_a_float_keeps_the_connection():
    async def body(client, written, notes):
        ws = await open_page(client)
        await ws.send_str('{"type":"ping","t":1' + "0" * 400 + "}")
        await ws.send_str('{"type":"drive","a":1' + "0" * 400 + ',"b":0}')
        await ws.send_str('{"type":"ping","t":7}')
        msg = await next_of(ws, "pong")
        assert msg["t"] == 7 and not ws.closed
        assert written == [] and len(notes) == 1 and "too big to be a number" in notes[0], notes
        await ws.close()

    run_server(body)


class FakeLink:
    """An OwnerLink's face, for the server alone."""

    def __init__(self, estop=None):
        self.has_estop = estop is not None
        self.estop = estop
        self.state = None
        self.estop_state = None
        self.error = "no such socket"
        self.lines = []
        self.callbacks = []

    def subscribe(self, callback):
        self.callbacks.append(callback)
        return lambda: self.callbacks.remove(callback)

    def command(self, a, b):
        self.lines.append(f"{a} {b}")

    def release(self):
        self.lines.append("release")

    def engage(self):
        self.lines.append("lock")

    def unlock(self):
        self.lines.append("unlock")

    def changed(self, **kw):
        for k, v in kw.items():
            setattr(self, k, v)
        for cb in list(self.callbacks):
            cb()


STATE = {"line": "up", "sent": [1500, 2000], "driver": "teleop", "stopped": None, "lock": None,
         "you": "driving", "masked_by": None, "held_for": None, "source": "teleop", "priority": 100,
         "delay_ms": 0.412, "age_ms": 3, "seq": 9, "t_ms": 1234}


def test_the_owners_state_reaches_every_page_and_the_car_controls_reach_the_owner():
    from aiohttp.test_utils import TestClient, TestServer

    async def go():
        link = FakeLink(estop="estop")
        notes = []
        d = web.Driving(Mapping(), 0.02, 0.25)
        server = web.Server(d, "T" * 20, lambda v: link.command(*v), asyncio.get_running_loop().time,
                            notes.append, 250, link=link)
        client = TestClient(TestServer(server.app))
        await client.start_server()
        try:
            driver = await open_page(client)
            watcher = await open_page(client)
            first = await next_of(driver, "car")
            assert (first["link"], first["state"], first["error"], first["estop"]) == \
                ("down", None, "no such socket", "estop")
            assert first["axes"]["a"] == [1000, 1500, 2000, False]
            await next_of(watcher, "car")
            link.changed(state=dict(STATE, extra="not passed on"), error=None)
            for ws in (driver, watcher):
                got = await next_of(ws, "car")
                assert got["link"] == "up" and got["state"] == STATE
            await driver.send_str('{"type":"drive","a":0,"b":1}')
            await watcher.send_str('{"type":"hand_back"}')  # a watcher may not
            await watcher.send_str('{"type":"stop"}')       # but anyone may stop the car
            await watcher.send_str('{"type":"unstop"}')
            await driver.send_str('{"type":"hand_back"}')
            for _ in range(200):
                if len(link.lines) >= 4:
                    break
                await asyncio.sleep(0.01)
            await asyncio.sleep(0.1)  # no centre may follow the hand-back
            # Two pages' messages: each page's own in order, no centre after the hand-back.
            assert link.lines[0] == "1500 2000" and sorted(link.lines[1:]) == ["lock", "release", "unlock"]
            assert link.lines.index("lock") < link.lines.index("unlock"), link.lines
            assert any("a watcher may not hand the car back" in n for n in notes), notes
            link.changed(state=None, error="nothing listens there")
            got = await next_of(watcher, "car")
            assert got["link"] == "down" and got["state"] is None and got["error"] == "nothing listens there"
        finally:
            await client.close()

    asyncio.run(go())


def test_without_an_owner_the_car_controls_are_bad_messages():
    async def body(client, written, notes):
        ws = await open_page(client)
        kinds = []
        while "car" not in kinds:
            msg = json.loads((await ws.receive(timeout=10)).data)
            kinds.append(msg["type"])
            if msg["type"] == "car":
                assert msg["link"] == "none" and msg["state"] is None
        await ws.send_str('{"type":"stop"}')
        await ws.send_str('{"type":"ping","t":1}')
        await next_of(ws, "pong")
        assert written == [] and "without --to" in notes[0], notes
        await ws.close()

    run_server(body)


@pytest.mark.parametrize("host, unwanted", [("0.0.0.0", "0.0.0.0"), ("::", "[::]")])
def test_wildcard_hosts_become_real_addresses(host, unwanted):
    shown = web.shown_hosts(host)
    assert shown and unwanted not in shown
    for where in shown:
        bare = where.strip("[]")
        socket.inet_pton(socket.AF_INET6 if ":" in bare else socket.AF_INET, bare)
    assert shown[-1].startswith(("127.", "[::1]"))


def test_the_connection_cap_stays_below_the_open_files():
    for limit in (64, 256, 1024, 4096, 1 << 20):
        # Room for a whole listen backlog (128) accepted at once over the cap.
        assert 8 <= web.connection_cap(limit) <= limit - 200 or limit < 300
    assert web.connection_cap(1024) >= 500
