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


def _finite(value: Any, what: str) -> float:
    """A JSON number as a finite float; an integer too big for one is a bad message."""
    try:
        value = float(value)
    except OverflowError:
        raise BadMessage(f"{what} is too big to be a number") from None
    if not math.isfinite(value):
        raise BadMessage(f"{what} is not finite")
    return value


def _position(msg: dict, key: str) -> float:
    if key not in msg:
        raise BadMessage(f"no '{key}'")
    value = msg[key]
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise BadMessage(f"'{key}' is not a number")
    value = _finite(value, f"'{key}'")
    if abs(value) > POSITION_MAX:
        raise BadMessage(f"'{key}' is out of range ({value:g})")
    return min(max(value, -1.0), 1.0)


def parse_message(text: str) -> Tuple[Any, ...]:
    """("drive", a, b), ("release",), ("ping", t), ("stop",), ("unstop",) or
    ("hand_back",); BadMessage otherwise."""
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
        if isinstance(t, bool) or not isinstance(t, (int, float)):
            raise BadMessage("a ping without a time 't'")
        _finite(t, "the ping's 't'")
        return ("ping", t)  # echoed as it came
    if kind in ("stop", "unstop", "hand_back"):
        return (kind,)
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
    the values to write now, or None.

    The seat: the first page drives, the others watch and wait in line.
    A driver that leaves hands the seat to the first watcher. A driver that
    goes silent while driving (its watchdog fires) loses the seat too: the
    first watcher drives, or, with none waiting, the seat is free, and the
    next page that connects takes it (the silent page itself takes it back
    if it speaks first). Changes of role wait in `roles` for the server to
    tell the pages."""

    def __init__(self, mapping: Mapping, period: float, timeout: float) -> None:
        self.mapping = mapping
        self.heartbeat = Heartbeat(period, mapping.centre())
        self.watchdog = Watchdog(timeout)
        self.driver: Any = None
        self.free = False  # the driver went silent and nobody was waiting
        self.watchers: List[Any] = []
        self.roles: List[Tuple[Any, str]] = []

    def join(self, who: Any) -> str:
        """'driver' for the first (or for the first after a silent driver), 'watcher' for the others."""
        if self.driver is None:
            self.driver = who
            return "driver"
        if self.free:
            self._seat(who)
            return "driver"
        self.watchers.append(who)
        return "watcher"

    def _seat(self, who: Any) -> None:
        """who drives from now on; a driver before it waits in line."""
        old = self.driver
        self.free = False
        if who in self.watchers:
            self.watchers.remove(who)
        self.driver = who
        if old is not None and old is not who:
            self.watchers.append(old)
            self.roles.append((old, "watcher"))

    def leave(self, who: Any) -> Tuple[Optional[Values], Any]:
        """The values to write, and the watcher that drives now, if any."""
        if who is not self.driver:
            if who in self.watchers:
                self.watchers.remove(who)
            return None, None
        out = self.release()
        self.free = False
        self.driver = self.watchers.pop(0) if self.watchers else None
        return out, self.driver

    def drive(self, who: Any, a: float, b: float, now: float) -> Optional[Values]:
        if who is not self.driver:
            raise BadMessage("a watcher may not drive")
        self.free = False
        self.watchdog.feed(now)
        return self.heartbeat.drive(self.mapping.values(a, b), now)

    def release(self) -> Optional[Values]:
        self.watchdog.stop()
        return self.heartbeat.release()

    def quiet(self) -> None:
        """Stops the stream without the centre (after "hand back", where any
        command, the centre too, would take the car again)."""
        self.watchdog.stop()
        hb = self.heartbeat
        hb.driving, hb.latest, hb.due = False, None, None

    def tick(self, now: float) -> Tuple[Optional[Values], bool]:
        """The values due now; True as well when the watchdog fired."""
        if self.watchdog.expired(now):
            out = self.heartbeat.release()
            if self.watchers:
                first = self.watchers[0]
                self._seat(first)
                self.roles.append((first, "driver"))
            elif self.driver is not None:
                self.free = True
            return out, True
        return self.heartbeat.tick(now), False

    def next_wake(self) -> Optional[float]:
        times = [t for t in (self.heartbeat.next_wake(), self.watchdog.deadline) if t is not None]
        return min(times) if times else None


def _static(name: str) -> bytes:
    return resources.files(__package__).joinpath("static", name).read_bytes()


#: Ping frames on each page's WebSocket this often; a page that does not
#: answer within half of it is closed, and its seat goes on.
HEARTBEAT_S = 2.0
#: A connection that has sent no whole request within this is closed.
FIRST_REQUEST_S = 10.0
#: The state lines' fields passed on to the pages.
CAR_FIELDS = ("line", "sent", "driver", "stopped", "lock", "you", "masked_by", "held_for",
              "source", "priority", "delay_ms", "age_ms", "seq", "t_ms")


def connection_cap(open_files: int) -> int:
    """How many connections to hold with this open-file limit. The room left
    takes a burst accepted at once (up to the listen backlog, 128) before the
    ones over the cap are closed, and the owner's, the log's and Python's own."""
    return max(8, min(open_files, 4096) * 3 // 4 - 64)


class ConnectionGuard:
    """Attached to aiohttp's server: closes a connection that has sent no
    whole request within `first_request` seconds, and one over `cap`, so that
    idle connections can neither starve the page nor the open files."""

    def __init__(self, cap: int, first_request: float, note: Callable[[str], None],
                 clock: Callable[[], float]) -> None:
        self.cap = cap
        self.first_request = first_request
        self.note = note
        self.limiter = NoteLimiter(1.0, clock)
        self.open: dict = {}  # handler -> the timer of its first request, or None once it came

    def attach(self, server) -> None:
        made, lost, factory = server.connection_made, server.connection_lost, server.request_factory

        def connection_made(handler, transport) -> None:
            made(handler, transport)
            if len(self.open) >= self.cap:
                self._say(f"more than {self.cap} connections: one refused")
                transport.abort()
                return
            loop = asyncio.get_running_loop()
            self.open[handler] = loop.call_later(self.first_request, self._idle, handler, transport)

        def connection_lost(handler, exc=None) -> None:
            timer = self.open.pop(handler, None)
            if timer is not None:
                timer.cancel()
            lost(handler, exc)

        def request_factory(message, payload, protocol, writer, task):
            timer = self.open.get(protocol)
            if timer is not None:
                timer.cancel()
                self.open[protocol] = None
            return factory(message, payload, protocol, writer, task)

        server.connection_made = connection_made
        server.connection_lost = connection_lost
        server.request_factory = request_factory

    def _idle(self, handler, transport) -> None:
        if self.open.get(handler) is not None:
            self._say(f"closed a connection that sent no request within {self.first_request:g} s")
            transport.abort()

    def _say(self, text: str) -> None:
        said = self.limiter.note(text)
        if said is not None:
            self.note(said)


class Server:
    """The aiohttp application around a Driving, and, with a link to the car's
    owner, what the car got for every page to see."""

    def __init__(self, driving: Driving, token: str, emit: Callable[[Values], None],
                 clock: Callable[[], float], note: Callable[[str], None], timeout_ms: int,
                 link: Any = None) -> None:
        from aiohttp import web

        self.web = web
        self.driving = driving
        self.token = token
        self.emit_line = emit
        self.clock = clock
        self.note = note
        self.timeout_ms = timeout_ms
        self.link = link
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
        if link is not None:
            link.subscribe(self._car_changed)

    def _why_refused(self, request) -> Optional[str]:
        """None if the request has the token; else why not."""
        given = request.query.get("token")
        if not given:
            return "no token: open the URL with its token, as qel-teleop --url prints it"
        if not token_matches(given, self.token):
            return "the token is wrong (a restart may have changed it): get the URL with qel-teleop --url"
        return None

    def _forbidden(self, why: str):
        return self.web.Response(status=403, text=f"403 Forbidden: {why}\n")

    async def index(self, request):
        why = self._why_refused(request)
        if why is not None:
            return self._forbidden(why)
        return self.web.Response(text=self.page, content_type="text/html", charset="utf-8",
                                 headers={"Cache-Control": "no-store", "Referrer-Policy": "no-referrer"})

    async def asset(self, request):
        name = request.match_info["name"]
        why = self._why_refused(request)
        if why is not None:
            return self._forbidden(why)
        if name not in self.assets:
            raise self.web.HTTPNotFound()
        body, kind = self.assets[name]
        return self.web.Response(body=body, content_type=kind, headers={"Cache-Control": "no-store"})

    async def socket(self, request):
        why = self._why_refused(request)
        if why is not None:
            return self._forbidden(why)
        if not origin_matches(request.headers.get("Origin"), request.host):
            return self._forbidden("the page's origin is not this server's")
        ws = self.web.WebSocketResponse(max_msg_size=1 << 16, heartbeat=HEARTBEAT_S)
        await ws.prepare(request)
        who = request.remote or "?"
        role = self.driving.join(ws)
        self.clients.append(ws)
        self._tell_roles()
        await self._send(ws, self._role(role))
        await self._send(ws, self._state())
        await self._send(ws, self._car())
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
                await self._send(promoted, self._role("driver"))
            self.wake.set()
        return ws

    def _role(self, role: str) -> dict:
        return {"type": "role", "role": role, "timeout_ms": self.timeout_ms}

    def _tell_roles(self) -> None:
        roles, self.driving.roles = self.driving.roles, []
        for ws, role in roles:
            if ws in self.clients:
                asyncio.ensure_future(self._send(ws, self._role(role)))

    def _handle(self, ws, who: str, text: str) -> None:
        try:
            msg = parse_message(text)
            kind = msg[0]
            if kind == "ping":
                asyncio.ensure_future(self._send(ws, {"type": "pong", "t": msg[1]}))
                return
            if kind in ("stop", "unstop", "hand_back"):
                self._car_control(ws, kind)
                return
            if kind == "drive":
                out = self.driving.drive(ws, msg[1], msg[2], self.clock())
            else:
                out = self.driving.release() if ws is self.driving.driver else None
        except BadMessage as err:
            self._bad(who, str(err))
            return
        self._emit(out)
        self.wake.set()

    def _car_control(self, ws, kind: str) -> None:
        """STOP and its let-go from any page; hand back from the driving page alone."""
        if self.link is None:
            raise BadMessage("no link to the car's owner (qel-teleop runs without --to)")
        if kind == "hand_back":
            if ws is not self.driving.driver:
                raise BadMessage("a watcher may not hand the car back")
            # Nothing more from this hand until it drives again: a centre
            # now would take the car straight back.
            self.driving.quiet()
            self.link.release()
            self.note("handed the car back (release)")
        elif not self.link.has_estop:
            raise BadMessage("no emergency stop (qel-teleop runs without --estop)")
        elif kind == "stop":
            self.link.engage()
            self.note("STOP pressed on a page: lock engaged")
        else:
            self.link.unlock()
            self.note("STOP let go on a page: lock released")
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
            self._broadcast(self._state())

    def _broadcast(self, msg: dict) -> None:
        for ws in list(self.clients):
            asyncio.ensure_future(self._send(ws, msg))

    def _state(self) -> dict:
        values = self.shown[0] if self.shown else self.driving.mapping.centre()
        return {"type": "sent", "a": values[0], "b": values[1], "driving": self.driving.heartbeat.driving}

    def _car(self) -> dict:
        """What the car got, as the owner says: the "car" message."""
        link = self.link
        mapping = self.driving.mapping
        msg: dict = {
            "type": "car",
            "link": "none" if link is None else ("up" if link.state is not None else "down"),
            "error": None if link is None else link.error,
            "state": _car_state(None if link is None else link.state),
            "estop": None if link is None or not link.has_estop else _estop_name(link),
            "estop_state": _car_state(None if link is None else link.estop_state),
            "axes": {"a": [mapping.a.low, mapping.a.centre, mapping.a.high, mapping.invert_a],
                     "b": [mapping.b.low, mapping.b.centre, mapping.b.high, mapping.invert_b]},
        }
        return msg

    def _car_changed(self) -> None:
        self._broadcast(self._car())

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
            self._tell_roles()


def _car_state(state: Optional[dict]) -> Optional[dict]:
    if not isinstance(state, dict):
        return None
    return {key: state.get(key) for key in CAR_FIELDS}


def _estop_name(link: Any) -> Optional[str]:
    name = getattr(link, "estop", None)
    if name is None and isinstance(link.estop_state, dict):
        name = link.estop_state.get("source")
    return name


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


def addresses6() -> List[str]:
    """This machine's IPv6 addresses that a phone can reach (no link-local
    ones, which need a zone), loopback last."""
    found: List[str] = []
    try:
        with open("/proc/net/if_inet6") as f:
            rows = [line.split() for line in f]
    except OSError:
        rows = []
    for row in rows:
        if len(row) < 6 or len(row[0]) != 32:
            continue
        try:
            addr = socket.inet_ntop(socket.AF_INET6, bytes.fromhex(row[0]))
        except (ValueError, OSError):
            continue
        if addr.startswith("fe80:") or addr in found:
            continue
        found.append(addr)
    found.sort(key=lambda a: a == "::1")
    return found


def shown_hosts(host: str) -> List[str]:
    """The hosts to put in the URLs for a server bound to host: a wildcard
    stands for this machine's real addresses (both families for '::', which
    takes IPv4 too), IPv6 in brackets."""
    if host == "0.0.0.0":
        return addresses()
    if host == "::":
        v4 = [a for a in addresses() if not a.startswith("127.")]
        v6 = [f"[{a}]" for a in addresses6() if a != "::1"]
        return v4 + v6 + ["127.0.0.1"]
    return [f"[{host}]"] if ":" in host else [host]


def quiet_library_logs(note: Callable[[str], None], clock: Callable[[], float]) -> None:
    """aiohttp's and asyncio's own complaints (a malformed request, a socket
    that failed) become rate-limited notes, so that a flood of them cannot
    flood the journal."""
    import logging

    limiter = NoteLimiter(1.0, clock)

    class Limited(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            try:
                text = record.getMessage()
                if record.exc_info and record.exc_info[1] is not None:
                    text = f"{text}: {record.exc_info[1]!r}"
            except Exception:
                text = "a message that could not be formatted"
            said = limiter.note(" ".join(f"{record.name}: {text}".split()))
            if said is not None:
                note(said)

    handler = Limited(logging.WARNING)
    for name in ("aiohttp", "asyncio"):
        log = logging.getLogger(name)
        log.handlers[:] = [handler]
        log.propagate = False
