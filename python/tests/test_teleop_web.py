# SPDX-License-Identifier: MIT
"""qel-teleop's web side: the message check, who drives, the watchdog with a
fake clock, and the server's refusals and dropped messages through aiohttp."""

import asyncio
import json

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


def test_server_refuses_without_token_or_with_a_foreign_origin():
    async def body(client, written, notes):
        token = "T" * 20
        origin = f"http://{client.server.host}:{client.server.port}"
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
        origin = f"http://{client.server.host}:{client.server.port}"
        ws = await client.ws_connect("/ws?token=" + "T" * 20, headers={"Origin": origin})
        for text in ["nope", '{"type":"drive","a":NaN,"b":0}', '{"type":"drive","a":9,"b":0}'] * 10:
            await ws.send_str(text)
        await ws.send_bytes(b"\x00")
        await ws.send_str('{"type":"ping","t":1}')
        while True:
            msg = json.loads((await ws.receive()).data)
            if msg["type"] == "pong":
                break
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
