# SPDX-License-Identifier: MIT
"""qel-teleop's command line: the options, the output and the main loop."""

from __future__ import annotations

import argparse
import asyncio
import importlib
import os
import re
import secrets
import select
import signal
import stat
import sys
import time
from typing import List, Optional

from . import mapping as m
from .drive import Values

PROG = "qel-teleop"

HELP = """\
Usage: qel-teleop --gamepad [PATH] [OPTION]...
  or:  qel-teleop --web [HOST:]PORT [OPTION]...
  or:  qel-teleop --url [--web [HOST:]PORT] [--token-file=PATH]
Drive the car by hand, from a gamepad or from a phone's browser, with a
deadman. With --to, as a source of the car's owner (qel-send --listen),
whose state lines say what the car got:

  qel-teleop --web 0.0.0.0:8080 --to=/run/qel-car/control

Without --to, write "A B" lines on standard output, the input that qel-send
reads, so that every failsafe of qel-send applies:

  qel-teleop --web 0.0.0.0:8080 |
    qel-send --deadman=250 --repeat=50 --stop=1500,1500 /dev/ttyUSB0 -

While a hand drives (the enable button held, or the page's stick or a key
held), a line goes out at once on every change and --rate times a second in
any case, so the stream itself is a heartbeat. When the hand lets go, or the
gamepad goes, or the page goes quiet, one line with the centre values goes
out, then nothing: qel-send's deadman then sends the stop frame. Letting go
never hands the car to a source below: only a hand-back does ("release").

Sources (exactly one):
      --gamepad[=PATH]    an evdev gamepad, /dev/input/eventN or a
                          /dev/input/by-id/ link; without PATH the first
                          device with both axes and the enable button.
                          One missing at the start is waited for; after an
                          unplug, only the same pad (its uniq, phys, name,
                          vendor and product) is taken back
      --web=[HOST:]PORT   serve the driving page and its WebSocket on PORT
                          (HOST default 127.0.0.1; 0.0.0.0, or [::] for
                          IPv6 too, for the phones on the network); the URL
                          to open, with its token, is printed on standard
                          error

The car's owner:
      --to=PATH           send the commands to qel-send's control socket
                          PATH (qel-send --listen=PATH), not to standard
                          output; tried again every second while out of reach
      --source=NAME       the source to connect as (default teleop)
      --estop=NAME        connect a second time as the lock NAME, for the
                          page's STOP and the gamepad's --estop-button

Mapping (A is the horizontal axis: left LOW, right HIGH; B the vertical
axis: down LOW, up HIGH):
      --a=LOW:CENTRE:HIGH  values of A, 0..65535 (default 1000:1500:2000)
      --b=LOW:CENTRE:HIGH  values of B, 0..65535 (default 1000:1500:2000)
      --invert-a          swap the ends of A
      --invert-b          swap the ends of B
      --deadzone=F        stick throw around the centre that counts as the
                          centre, 0..0.9 (default 0.05)
      --expo=F            cubic expo blend, 0 linear .. 1 cubic (default 0)
      --limit=F           dual rate: the share of the full throw used,
                          above 0, at most 1 (default 1)
      --trim-a=N          shift A's centre by N (default 0)
      --trim-b=N          shift B's centre by N (default 0)
                          The result is always clamped into LOW..HIGH.
      --rate=HZ           lines a second while driving, 1..1000 (default 50)

Gamepad:
      --axis-a=NAME       the axis for A (default ABS_X)
      --axis-b=NAME       the axis for B (default ABS_Y; up is HIGH)
      --enable=NAME       the button to hold while driving (default BTN_TL)
      --turbo=NAME        while held, lifts --limit to 1 (default BTN_TR)
      --release-button=NAME  with --to: a press hands the car back
                          ("release"); none by default
      --estop-button=NAME with --estop: a press engages the lock (STOP) at
                          once; a fresh press while it is engaged, held for
                          1 s, lets it go; none by default. Either press
                          ends the stream; the enable button is then
                          pressed afresh to drive.
                          Names as evdev spells them; the scaling comes
                          from each axis's own range and flat band.

Web:
      --web-timeout=MS    the centre goes out when the driving page has
                          sent nothing for MS ms, 50..60000 (default 250)
      --token-file=PATH   take the token from PATH (letters, digits, '-'
                          and '_', at least 16) instead of a random one, for
                          a bookmark; keep the file private. Under
                          qel-teleop.service, without it, the token is made
                          once in $STATE_DIRECTORY/token
                          (/var/lib/qel-teleop/token) and kept
      --url               print the page's URLs with the token (and each as
                          a QR code, with python3-qrcode) and exit: the
                          token and address that qel-teleop.service keeps
                          (run it as root: sudo qel-teleop --url), or those
                          of --token-file and --web
  -h, --help              show this help and exit
      --version           show the version and exit

Errors and notes go to standard error as "qel-teleop: ...". Without --to,
when the reader of standard output goes away (qel-send ended), qel-teleop
ends too, with status 0. The page needs python3-aiohttp and the gamepad
python3-evdev; neither needs libqel_driver.

Exit status:
  0      ended normally, or the reader of standard output went away
  1      the gamepad or the page's address could not be opened, a
         module it needs is missing, or writing standard output failed
  2      usage error
  128+N  stopped by signal N: 129 SIGHUP, 130 SIGINT, 143 SIGTERM
"""


class UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # argparse's own messages
        raise UsageError(message)


def _version() -> str:
    try:
        from importlib.metadata import version

        return version("qel-driver")
    except Exception:
        return "1.0.0"


def _parser() -> _Parser:
    p = _Parser(prog=PROG, add_help=False, allow_abbrev=False)
    p.add_argument("-h", "--help", action="store_true")
    p.add_argument("--version", action="store_true")
    p.add_argument("--gamepad", nargs="?", const="", default=None)
    p.add_argument("--web")
    for name in ("a", "b"):
        p.add_argument(f"--{name}", default="1000:1500:2000")
        p.add_argument(f"--invert-{name}", action="store_true")
        p.add_argument(f"--trim-{name}", default="0")
    p.add_argument("--deadzone", default="0.05")
    p.add_argument("--expo", default="0")
    p.add_argument("--limit", default="1")
    p.add_argument("--rate", default="50")
    p.add_argument("--axis-a", default="ABS_X")
    p.add_argument("--axis-b", default="ABS_Y")
    p.add_argument("--enable", default="BTN_TL")
    p.add_argument("--turbo", default="BTN_TR")
    p.add_argument("--web-timeout", default="250")
    p.add_argument("--token-file")
    p.add_argument("--url", action="store_true")
    p.add_argument("--to")
    p.add_argument("--source")
    p.add_argument("--estop")
    p.add_argument("--release-button")
    p.add_argument("--estop-button")
    return p


#: A source's or a lock's name on the owner's socket.
NAME_RE = re.compile(r"[A-Za-z0-9_.-]{1,64}")


def _name(option: str, text: str) -> str:
    if not NAME_RE.fullmatch(text):
        raise UsageError(f"{option} needs a name of letters, digits, '.', '-' and '_' (at most 64), got '{text}'")
    return text


class Settings:
    """The checked options."""

    def __init__(self, args: argparse.Namespace) -> None:
        if (args.gamepad is None) == (args.web is None):
            raise UsageError("give one source: --gamepad [PATH] or --web [HOST:]PORT")
        try:
            self.mapping = m.Mapping(
                a=m.parse_range("--a", args.a),
                b=m.parse_range("--b", args.b),
                invert_a=args.invert_a,
                invert_b=args.invert_b,
                deadzone=m.parse_fraction("--deadzone", args.deadzone, 0.0, 0.9),
                expo=m.parse_fraction("--expo", args.expo, 0.0, 1.0),
                limit=m.parse_fraction("--limit", args.limit, 0.0, 1.0, low_open=True),
                trim_a=m.parse_int("--trim-a", args.trim_a, -65535, 65535),
                trim_b=m.parse_int("--trim-b", args.trim_b, -65535, 65535),
            )
            self.rate = m.parse_int("--rate", args.rate, 1, 1000, "a rate in Hz")
            self.web_timeout = m.parse_int("--web-timeout", args.web_timeout, 50, 60000,
                                           "a whole number of milliseconds")
        except m.OptionError as err:
            raise UsageError(str(err)) from None
        self.gamepad = args.gamepad
        self.names = (args.axis_a, args.axis_b, args.enable, args.turbo)
        self.web = None
        if args.web is not None:
            self.web = parse_listen(args.web)
        elif args.token_file is not None:
            raise UsageError("--token-file goes with --web")
        self.token_file = args.token_file
        self.to = args.to
        if args.to is not None and not args.to:
            raise UsageError("--to needs the path of the owner's socket (qel-send --listen=PATH)")
        for option, given in (("--source", args.source), ("--estop", args.estop)):
            if given is not None and args.to is None:
                raise UsageError(f"{option} goes with --to")
        self.source = _name("--source", args.source) if args.source is not None else "teleop"
        self.estop = _name("--estop", args.estop) if args.estop is not None else None
        if self.estop is not None and self.estop == self.source:
            raise UsageError(f"--estop names the lock, which can't be the source '{self.source}' too")
        for option, given, needs, present in (
                ("--release-button", args.release_button, "--to", args.to is not None),
                ("--estop-button", args.estop_button, "--estop", args.estop is not None)):
            if given is not None and args.gamepad is None:
                raise UsageError(f"{option} goes with --gamepad")
            if given is not None and not present:
                raise UsageError(f"{option} goes with {needs}")
        self.release_button = args.release_button
        self.estop_button = args.estop_button


def parse_listen(text: str):
    """(host, port) of [HOST:]PORT; [::1]:PORT for IPv6."""
    host, port = "127.0.0.1", text
    found = re.fullmatch(r"(?:\[([^\]]+)\]|([^:\[\]]*)):(\d+)", text)
    if found:
        host = found.group(1) or found.group(2) or "127.0.0.1"
        port = found.group(3)
    if not port.isdigit() or int(port) > 65535:
        raise UsageError(f"--web needs [HOST:]PORT with PORT 0..65535, got '{text}'")
    return host, int(port)


TOKEN_RE = re.compile(r"[A-Za-z0-9_-]{16,512}")


def read_token(path: str) -> str:
    try:
        with open(path, "rb") as f:
            raw = f.read(4096)
    except OSError as err:
        raise SetupError(f"cannot read --token-file '{path}': {err.strerror}; it must be readable by "
                         "the user qel-teleop runs as (qel-teleop.service runs as a user of its own: "
                         f"leave --token-file out and put the token in {STATE_HOME}/token, which it "
                         "reads at every start)") from None
    text = raw.decode("ascii", "replace").strip()
    if not TOKEN_RE.fullmatch(text):
        raise UsageError(f"--token-file '{path}' needs one token of 16 or more letters, digits, '-' or '_'")
    return text


#: Where qel-teleop.service keeps its state (StateDirectory=qel-teleop).
STATE_HOME = "/var/lib/qel-teleop"


def state_directory() -> Optional[str]:
    """The service's state folder, as systemd names it in $STATE_DIRECTORY; None outside the unit."""
    value = os.environ.get("STATE_DIRECTORY", "")
    return value.split(":")[0] or None


def kept_token(folder: str) -> str:
    """The token in folder/token, made there (readable by this user alone) on the first start."""
    path = os.path.join(folder, "token")
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    except FileExistsError:
        return read_token(path)
    except OSError as err:
        raise SetupError(f"cannot make the token {path}: {err.strerror}") from None
    token = secrets.token_urlsafe(24)
    try:
        os.write(fd, (token + "\n").encode())
        os.fsync(fd)
    except OSError as err:
        os.close(fd)
        os.unlink(path)
        raise SetupError(f"cannot write the token {path}: {err.strerror}") from None
    os.close(fd)
    return token


def page_token(settings: "Settings") -> str:
    """--token-file's token; else the one kept in the service's state folder; else a new one."""
    if settings.token_file:
        return read_token(settings.token_file)
    folder = state_directory()
    return kept_token(folder) if folder else secrets.token_urlsafe(24)


def keep_address(host: str, port: int) -> None:
    """Under the unit, the address served, for qel-teleop --url."""
    folder = state_directory()
    if not folder:
        return
    path = os.path.join(folder, "web")
    try:
        with open(path + ".new", "w") as f:
            f.write(f"{host} {port}\n")
        os.replace(path + ".new", path)
    except OSError as err:
        note(f"cannot keep the page's address in {path}: {err.strerror}")


def print_urls(args: argparse.Namespace) -> int:
    """qel-teleop --url: the page's URLs with the token, each as a QR code too."""
    folder = state_directory() or STATE_HOME
    token = read_token(args.token_file) if args.token_file else _kept(folder, "token")[0]
    if args.web is not None:
        host, port = parse_listen(args.web)
    else:
        words = _kept(folder, "web")
        if len(words) != 2 or not words[1].isdigit():
            raise SetupError(f"cannot read the address in {folder}/web; give --web [HOST:]PORT")
        host, port = words[0], int(words[1])
    from .web import shown_hosts

    urls = [f"http://{where}:{port}/?token={token}" for where in shown_hosts(host)]
    try:
        import qrcode
    except ImportError:
        qrcode = None
    for url in urls:
        sys.stdout.write(url + "\n")
        if qrcode is not None and not url.startswith(("http://127.", "http://[::1]")):
            code = qrcode.QRCode(border=2)
            code.add_data(url)
            code.print_ascii(out=sys.stdout)
    sys.stdout.flush()
    if qrcode is None:
        note("no QR code: the Python module qrcode is missing (Debian: apt install python3-qrcode)")
    return 0


def _kept(folder: str, name: str) -> List[str]:
    """The words of what qel-teleop.service keeps in folder/name (its token, or the address it serves)."""
    path = os.path.join(folder, name)
    try:
        with open(path) as f:
            words = f.read(4096).split()
    except FileNotFoundError:
        raise SetupError(f"no {path}: qel-teleop.service writes it when it starts (or give "
                         + ("--token-file=PATH)" if name == "token" else "--web [HOST:]PORT)")) from None
    except PermissionError:
        raise SetupError(f"cannot read {path}: Permission denied (it is the service's own: sudo {PROG} --url)") from None
    except (OSError, UnicodeDecodeError) as err:
        raise SetupError(f"cannot read {path}: {getattr(err, 'strerror', None) or err}") from None
    if name == "token" and (len(words) != 1 or not TOKEN_RE.fullmatch(words[0])):
        raise SetupError(f"{path} does not hold a token")
    return words


class SetupError(Exception):
    """Status 1: something named on the command line could not be opened."""


class ReaderGone(Exception):
    """The reader of standard output went away."""


class Output:
    """Standard output, a whole line per write."""

    def __init__(self, fd: int = 1) -> None:
        self.fd = fd
        self.closed = False

    def write(self, values: Values) -> None:
        data = m.line(values).encode()
        try:
            while data:
                data = data[os.write(self.fd, data):]
        except BrokenPipeError:
            self.closed = True
            raise ReaderGone() from None

    def reader_gone(self) -> bool:
        """Whether a pipe on standard output has lost its reader (no write needed)."""
        try:
            if not stat.S_ISFIFO(os.fstat(self.fd).st_mode):
                return False
            p = select.poll()
            p.register(self.fd, 0)
            return any(ev & (select.POLLERR | select.POLLHUP) for _, ev in p.poll(0))
        except OSError:
            return False


def note(text: str) -> None:
    try:
        sys.stderr.write(f"{PROG}: {text}\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def _fail_usage(message: str) -> int:
    note(message)
    try:
        sys.stderr.write(f"Try '{PROG} --help' for more information.\n")
    except OSError:
        pass
    return 2


async def _main(settings: Settings, out: Output) -> int:
    loop = asyncio.get_running_loop()
    clock = time.monotonic
    done = loop.create_future()

    def finish(status: int) -> None:
        if not done.done():
            done.set_result(status)

    link = None
    if settings.to is not None:
        from .owner import OwnerLink

        link = OwnerLink(settings.to, settings.source, settings.estop, note=note, clock=clock)

    def emit(values: Values) -> None:
        if link is not None:
            link.command(*values)
            return
        if out.closed:
            return
        try:
            out.write(values)
        except ReaderGone:
            finish(0)
        except OSError as err:
            note(f"writing standard output: {err.strerror}")
            finish(1)

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        try:
            loop.add_signal_handler(signum, finish, 128 + signum)
        except (ValueError, RuntimeError):
            pass

    async def watch_reader() -> None:
        while True:
            await asyncio.sleep(0.2)
            if out.reader_gone():
                out.closed = True
                finish(0)
                return

    tasks: List["asyncio.Future"] = []
    runner = None
    try:
        if link is not None:
            tasks.append(asyncio.ensure_future(link.run()))
        if settings.web is not None:
            holder, runner = await _web(settings, emit, clock, tasks, link)
            if holder is None:
                return 1
        else:
            holder = await _gamepad(settings, emit, clock, tasks, link)
        if link is None:
            tasks.append(asyncio.ensure_future(watch_reader()))
        status = await done
        # Stopped by a signal while a hand drives: the centre goes out first.
        if holder.heartbeat.driving and not out.closed:
            emit(settings.mapping.centre())
        if link is not None:
            await link.flush()
        return status
    finally:
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        if runner is not None:
            await runner.cleanup()


def _missing(err: ImportError, what: str, module: str, package: str) -> "SetupError":
    """A clear error for a module that is not there, naming the Debian package."""
    if (err.name or "").split(".")[0] == module:
        return SetupError(f"{what} needs the Python module {module}, which is not installed "
                          f"(on Debian: apt install {package})")
    return SetupError(f"{what}: cannot load {err.name or 'a module'}: {err}")


async def _gamepad(settings: Settings, emit, clock, tasks: List["asyncio.Future"], link=None):
    try:
        from . import gamepad as g

        importlib.import_module("evdev")  # the device reader's: said at once if it is missing
    except ImportError as err:
        raise _missing(err, "--gamepad", "evdev", "python3-evdev") from None

    try:
        codes = [
            g.code_of("--axis-a", settings.names[0], ("ABS_",)),
            g.code_of("--axis-b", settings.names[1], ("ABS_",)),
            g.code_of("--enable", settings.names[2], ("BTN_", "KEY_")),
            g.code_of("--turbo", settings.names[3], ("BTN_", "KEY_")),
        ]
        buttons = {}
        for option, name in (("--release-button", settings.release_button),
                             ("--estop-button", settings.estop_button)):
            if name is not None:
                buttons[option] = g.code_of(option, name, ("BTN_", "KEY_"))
    except ValueError as err:
        raise UsageError(str(err)) from None
    for option, code in buttons.items():
        if code == codes[2]:
            raise UsageError(f"{option} can't be the enable button too")
    if len(set(buttons.values())) < len(buttons):
        raise UsageError("--release-button and --estop-button need two different buttons")
    controls = g.PadControls(*codes, release=buttons.get("--release-button"), estop=buttons.get("--estop-button"))
    path = settings.gamepad or None
    dev = None
    try:
        dev = g.open_pad(path, controls)
    except FileNotFoundError:
        note(f"no gamepad at {path} yet; waiting for it")
    except OSError as err:
        raise SetupError(f"cannot open the gamepad {path}: {err.strerror}") from None
    except ValueError as err:
        raise SetupError(str(err)) from None
    if dev is None and path is None:
        note(f"no gamepad with {settings.names[0]}, {settings.names[1]} and {settings.names[2]} yet; "
             "waiting for one (or give its path: --gamepad=/dev/input/eventN)")
    hint = f"; hold {settings.names[2]} to drive"
    if settings.release_button:
        hint += f", {settings.release_button} hands the car back"
    if settings.estop_button:
        hint += (f", {settings.estop_button} is STOP (held for {g.LET_GO_S:g} s in a fresh press, "
                 "it lets the lock go)")
    if dev is not None:
        note(f"gamepad {dev.path} ({dev.name}){hint}")

    def act(what: str) -> None:
        if link is None:
            return
        if what == "release":
            link.release()
        elif what == "lock":
            link.engage()
        elif what == "unlock":
            link.unlock()

    def engaged() -> bool:
        lock = link.estop_state if link is not None else None
        return lock is not None and lock.get("lock") is not None

    pad = g.Pad(settings.mapping, controls, {}, 1.0 / settings.rate, act=act, engaged=engaged)
    tasks.append(asyncio.ensure_future(g.run(pad, path, emit, clock, note, dev, hint)))
    return pad


async def _web(settings: Settings, emit, clock, tasks: List["asyncio.Future"], link=None):
    """The Driving and the aiohttp runner, serving; (None, None) if the address can't be had."""
    import resource

    try:
        from aiohttp import web as aioweb

        from . import web as w
    except ImportError as err:
        raise _missing(err, "--web", "aiohttp", "python3-aiohttp") from None

    token = page_token(settings)
    w.quiet_library_logs(note, clock)
    driving = w.Driving(settings.mapping, 1.0 / settings.rate, settings.web_timeout / 1000.0)
    server = w.Server(driving, token, emit, clock, note, settings.web_timeout, link=link)
    runner = aioweb.AppRunner(server.app, access_log=None, handle_signals=False,
                              keepalive_timeout=w.FIRST_REQUEST_S)
    await runner.setup()
    open_files = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if open_files == resource.RLIM_INFINITY:
        open_files = 4096
    w.ConnectionGuard(w.connection_cap(open_files), w.FIRST_REQUEST_S, note, clock).attach(runner.server)
    host, port = settings.web
    site = aioweb.TCPSite(runner, host, port, shutdown_timeout=0.5)
    try:
        await site.start()
    except OSError as err:
        await runner.cleanup()
        note(f"cannot serve on {host}:{port}: {err.strerror or err}")
        return None, None
    sockets = site._server.sockets if site._server is not None else []
    bound = sockets[0].getsockname()[1] if sockets else port
    for where in w.shown_hosts(host):
        note(f"open http://{where}:{bound}/?token={token}")
    keep_address(host, bound)
    tasks.append(asyncio.ensure_future(server.beat()))
    return driving, runner


def main(argv: Optional[List[str]] = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    try:
        args = _parser().parse_args(argv)
        if args.help:
            sys.stdout.write(HELP)
            sys.stdout.flush()
            return 0
        if args.version:
            sys.stdout.write(f"{PROG} {_version()}\n")
            sys.stdout.flush()
            return 0
        if args.url:
            return print_urls(args)
        settings = Settings(args)
    except SetupError as err:
        note(str(err))
        return 1
    except UsageError as err:
        return _fail_usage(str(err))
    except BrokenPipeError:
        return _quiet_exit(0)
    out = Output()
    try:
        return asyncio.run(_main(settings, out))
    except UsageError as err:
        return _fail_usage(str(err))
    except SetupError as err:
        note(str(err))
        return 1
    except KeyboardInterrupt:
        return 130
    finally:
        if out.closed:
            _quiet_exit(0)


def _quiet_exit(status: int) -> int:
    # Nothing left to flush into a pipe without a reader at exit.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
    except OSError:
        pass
    return status


if __name__ == "__main__":
    sys.exit(main())

