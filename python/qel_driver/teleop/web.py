# SPDX-License-Identifier: MIT
"""A phone's browser as the controller: one page and a WebSocket, through
aiohttp. The message check and the driving rules are plain code; the
handlers only move bytes.
"""

from __future__ import annotations

import asyncio
import fcntl
import hmac
import json
import math
import socket
import struct
from importlib import resources
from typing import Any, Callable, List, Optional, Tuple

from .drive import Heartbeat, NoteLimiter, Values, Watchdog
from .mapping import Mapping

#: The longest message a page sends is well under this; longer is dropped.
MESSAGE_MAX = 1024
#: A position further than this from the centre is out of range and dropped;
#: nearer, it is clamped to -1..+1 (a finger a little past the edge).
POSITION_MAX = 1.5

TOKEN_PLACEHOLDER = "__TOKEN__"


class BadMessage(ValueError):
    """A message from a page that is not one the page sends; says why."""


def _no_constants(name: str) -> Any:
    raise BadMessage(f"{name} is not a number")


def _position(msg: dict, key: str) -> float:
    if key not in msg:
        raise BadMessage(f"no '{key}'")
    value = msg[key]
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise BadMessage(f"'{key}' is not a number")
    value = float(value)
    if not math.isfinite(value):
        raise BadMessage(f"'{key}' is not finite")
    if abs(value) > POSITION_MAX:
        raise BadMessage(f"'{key}' is out of range ({value:g})")
    return min(max(value, -1.0), 1.0)


def parse_message(text: str) -> Tuple[Any, ...]:
    """("drive", a, b), ("release",) or ("ping", t); BadMessage otherwise."""
    if len(text) > MESSAGE_MAX:
        raise BadMessage(f"too long ({len(text)} characters)")
    try:
        msg = json.loads(text, parse_constant=_no_constants)
    except BadMessage:
        raise
    except (ValueError, RecursionError):
        raise BadMessage("not JSON") from None
    if not isinstance(msg, dict):
        raise BadMessage("not a JSON object")
    kind = msg.get("type")
    if kind == "drive":
        return ("drive", _position(msg, "a"), _position(msg, "b"))
    if kind == "release":
        return ("release",)
    if kind == "ping":
        t = msg.get("t")
        if isinstance(t, bool) or not isinstance(t, (int, float)) or not math.isfinite(t):
            raise BadMessage("a ping without a time 't'")
        return ("ping", t)
    raise BadMessage("no known 'type'")


def token_matches(given: str, token: str) -> bool:
    """Compared in constant time, whatever the given text is."""
    return hmac.compare_digest(given.encode("utf-8", "surrogateescape"), token.encode("utf-8"))


def origin_matches(origin: Optional[str], host: Optional[str]) -> bool:
    """Whether a WebSocket comes from the page this server gave out."""
    if not origin or not host:
        return False
    return origin.lower() in (f"http://{host}".lower(), f"https://{host}".lower())


class Driving:
    """Who drives, and what goes out: one driver at a time, the heartbeat
    while it drives, and the watchdog on its silence. Each method returns
    the values to write now, or None."""

    def __init__(self, mapping: Mapping, period: float, timeout: float) -> None:
        self.mapping = mapping
        self.heartbeat = Heartbeat(period, mapping.centre())
        self.watchdog = Watchdog(timeout)
        self.driver: Any = None
        self.watchers: List[Any] = []

    def join(self, who: Any) -> str:
        """'driver' for the first, 'watcher' for the others."""
        if self.driver is None:
            self.driver = who
            return "driver"
        self.watchers.append(who)
        return "watcher"

    def leave(self, who: Any) -> Tuple[Optional[Values], Any]:
        """The values to write, and the watcher that drives now, if any."""
        if who is not self.driver:
            if who in self.watchers:
                self.watchers.remove(who)
            return None, None
        out = self.release()
        self.driver = self.watchers.pop(0) if self.watchers else None
        return out, self.driver

    def drive(self, who: Any, a: float, b: float, now: float) -> Optional[Values]:
        if who is not self.driver:
            raise BadMessage("a watcher may not drive")
        self.watchdog.feed(now)
        return self.heartbeat.drive(self.mapping.values(a, b), now)

    def release(self) -> Optional[Values]:
        self.watchdog.stop()
        return self.heartbeat.release()

    def tick(self, now: float) -> Tuple[Optional[Values], bool]:
        """The values due now; True as well when the watchdog fired."""
        if self.watchdog.expired(now):
            return self.heartbeat.release(), True
        return self.heartbeat.tick(now), False

    def next_wake(self) -> Optional[float]:
        times = [t for t in (self.heartbeat.next_wake(), self.watchdog.deadline) if t is not None]
        return min(times) if times else None


def _static(name: str) -> bytes:
    return resources.files(__package__).joinpath("static", name).read_bytes()


class Server:
    """The aiohttp application around a Driving."""

    def __init__(self, driving: Driving, token: str, emit: Callable[[Values], None],
                 clock: Callable[[], float], note: Callable[[str], None], timeout_ms: int) -> None:
        from aiohttp import web

        self.web = web
        self.driving = driving
        self.token = token
        self.emit_line = emit
        self.clock = clock
        self.note = note
        self.timeout_ms = timeout_ms
        self.limiter = NoteLimiter(1.0, clock)
        self.wake = asyncio.Event()
        self.clients: List[Any] = []
        self.shown: Optional[Tuple[Values, bool]] = None
        page = _static("index.html").decode("utf-8")
        self.page = page.replace(TOKEN_PLACEHOLDER, token)
        self.assets = {
            "teleop.js": (_static("teleop.js"), "application/javascript"),
            "teleop.css": (_static("teleop.css"), "text/css"),
        }
        self.app = web.Application()
        self.app.router.add_get("/", self.index)
        self.app.router.add_get("/ws", self.socket)
        self.app.router.add_get("/{name}", self.asset)

    def _allowed(self, request) -> bool:
        return token_matches(request.query.get("token", ""), self.token)

    def _forbidden(self, why: str):
        return self.web.Response(status=403, text=f"403 Forbidden: {why}\n")

    async def index(self, request):
        if not self._allowed(request):
            return self._forbidden("open the URL with its token, as qel-teleop printed it")
        return self.web.Response(text=self.page, content_type="text/html", charset="utf-8",
                                 headers={"Cache-Control": "no-store", "Referrer-Policy": "no-referrer"})

    async def asset(self, request):
        name = request.match_info["name"]
        if not self._allowed(request):
            return self._forbidden("no token")
        if name not in self.assets:
            raise self.web.HTTPNotFound()
        body, kind = self.assets[name]
        return self.web.Response(body=body, content_type=kind, headers={"Cache-Control": "no-store"})

    async def socket(self, request):
        if not self._allowed(request):
            return self._forbidden("no token")
        if not origin_matches(request.headers.get("Origin"), request.host):
            return self._forbidden("the page's origin is not this server's")
        ws = self.web.WebSocketResponse(max_msg_size=1 << 16)
        await ws.prepare(request)
        who = request.remote or "?"
        role = self.driving.join(ws)
        self.clients.append(ws)
        await self._send(ws, {"type": "role", "role": role, "timeout_ms": self.timeout_ms})
        await self._send(ws, self._state())
        try:
            async for msg in ws:
                if msg.type == self.web.WSMsgType.TEXT:
                    self._handle(ws, who, msg.data)
                elif msg.type == self.web.WSMsgType.BINARY:
                    self._bad(who, "a binary message")
                else:
                    break
        finally:
            self.clients.remove(ws)
            out, promoted = self.driving.leave(ws)
            self._emit(out)
            if promoted is not None:
                await self._send(promoted, {"type": "role", "role": "driver", "timeout_ms": self.timeout_ms})
            self.wake.set()
        return ws

    def _handle(self, ws, who: str, text: str) -> None:
        try:
            msg = parse_message(text)
            if msg[0] == "ping":
                asyncio.ensure_future(self._send(ws, {"type": "pong", "t": msg[1]}))
                return
            if msg[0] == "drive":
                out = self.driving.drive(ws, msg[1], msg[2], self.clock())
            else:
                out = self.driving.release() if ws is self.driving.driver else None
        except BadMessage as err:
            self._bad(who, str(err))
            return
        self._emit(out)
        self.wake.set()

    def _bad(self, who: str, why: str) -> None:
        text = self.limiter.note(f"dropped a message from {who}: {why}")
        if text is not None:
            self.note(text)

    def _emit(self, out: Optional[Values]) -> None:
        if out is None:
            return
        self.emit_line(out)
        state = (out, self.driving.heartbeat.driving)
        if state != self.shown:
            self.shown = state
            msg = self._state()
            for ws in list(self.clients):
                asyncio.ensure_future(self._send(ws, msg))

    def _state(self) -> dict:
        values = self.shown[0] if self.shown else self.driving.mapping.centre()
        return {"type": "sent", "a": values[0], "b": values[1], "driving": self.driving.heartbeat.driving}

    @staticmethod
    async def _send(ws, msg: dict) -> None:
        try:
            await ws.send_str(json.dumps(msg))
        except Exception:  # a page that went away; its handler ends it
            pass

    async def beat(self) -> None:
        while True:
            due = self.driving.next_wake()
            timeout = None if due is None else max(0.0, due - self.clock())
            try:
                await asyncio.wait_for(self.wake.wait(), timeout)
            except asyncio.TimeoutError:
                pass
            self.wake.clear()
            out, fired = self.driving.tick(self.clock())
            if fired:
                self.note(f"no word from the driver's page for {self.timeout_ms} ms: centre sent, driving stopped")
            self._emit(out)


def addresses() -> List[str]:
    """This machine's IPv4 addresses, loopback last."""
    found: List[str] = []
    try:
        names = [name for _, name in socket.if_nameindex()]
    except OSError:
        names = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for name in names:
            try:
                req = struct.pack("256s", name.encode()[:15])
                addr = socket.inet_ntoa(fcntl.ioctl(s.fileno(), 0x8915, req)[20:24])  # SIOCGIFADDR
            except OSError:
                continue
            if addr not in found:
                found.append(addr)
    found.sort(key=lambda a: a.startswith("127."))
    return found or ["127.0.0.1"]
