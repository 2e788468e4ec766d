# SPDX-License-Identifier: MIT
"""Control, the client of qel-send's control socket, against a scripted server.

The scripted server shows what qel-send can't be made to do on purpose (an
answer that never comes, a line that is not JSON) and what exactly goes on
the socket. test_control_owner.py drives a real qel-send --listen.
"""

from __future__ import annotations

import errno
import json
import socket
import threading
from typing import Any, Callable, Dict, Iterator, List, Optional

import pytest

from conftest import WATCHDOG_S, package_env, run_python
from qel_driver import Control, ControlError, State


def state_line(**fields: Any) -> Dict[str, Any]:
    """A state line with every field; fields replace the defaults."""
    line: Dict[str, Any] = {
        "line": "up",
        "sent": None,
        "driver": None,
        "stopped": "start",
        "lock": None,
        "you": "idle",
        "masked_by": None,
        "held_for": None,
        "source": "planner",
        "priority": 10,
        "delay_ms": None,
        "age_ms": None,
        "seq": 1,
        "t_ms": 5,
    }
    line.update(fields)
    return line


class Peer:
    """The server's end of one connection: what the client wrote, and a way to answer."""

    def __init__(self, conn: socket.socket) -> None:
        self.conn = conn
        self.conn.settimeout(WATCHDOG_S)
        self._buffer = b""

    def read_line(self) -> Optional[bytes]:
        """The client's next line with its "\\n", or None once it has closed."""
        while b"\n" not in self._buffer:
            chunk = self.conn.recv(4096)
            if not chunk:
                return None
            self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return line + b"\n"

    def rest(self) -> List[bytes]:
        """Every line the client writes until it closes."""
        lines = []
        while True:
            line = self.read_line()
            if line is None:
                return lines
            lines.append(line)

    def say(self, obj: Any) -> None:
        self.conn.sendall(json.dumps(obj).encode() + b"\n")

    def raw(self, data: bytes) -> None:
        self.conn.sendall(data)


class Server:
    """A listening socket in the test's own directory; each connection runs the test's script."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(4)
        self.sock.settimeout(WATCHDOG_S)
        self.threads: List[threading.Thread] = []
        self.failures: List[BaseException] = []
        self.peers: List[Peer] = []

    def serve(self, script: Callable[[Peer], None]) -> None:
        """Accepts one connection in a thread of its own and runs script on it."""

        def run() -> None:
            try:
                conn, _ = self.sock.accept()
                peer = Peer(conn)
                self.peers.append(peer)
                script(peer)
            except BaseException as err:  # reported by the fixture
                self.failures.append(err)

        thread = threading.Thread(target=run, daemon=True)
        self.threads.append(thread)
        thread.start()

    def join(self) -> None:
        for thread in self.threads:
            thread.join(WATCHDOG_S)
            assert not thread.is_alive(), "watchdog: the scripted server did not finish"
        if self.failures:
            raise self.failures[0]

    def close(self) -> None:
        for peer in self.peers:
            peer.conn.close()
        self.sock.close()


@pytest.fixture
def server(tmp_path) -> Iterator[Server]:
    made = Server(str(tmp_path / "control"))
    yield made
    made.close()


def accepting(first: Any = None) -> Callable[[Peer], None]:
    """A script that takes "source NAME", answers with first (a state line by default) and keeps the rest."""

    def script(peer: Peer) -> None:
        peer.hello = peer.read_line()  # type: ignore[attr-defined]
        peer.say(state_line() if first is None else first)
        peer.lines = peer.rest()  # type: ignore[attr-defined]

    return script


def test_each_call_writes_its_one_line(server: Server) -> None:
    server.serve(accepting())
    control = Control(server.path, "planner")
    assert control.state.stopped == "start"
    control.send(300, 1500)
    control.send(0, 65535)
    control.release()
    control.close()
    server.join()
    peer = server.peers[0]
    assert peer.hello == b"source planner\n"
    assert peer.lines == [b"300 1500\n", b"0 65535\n", b"release\n"]


def test_a_lock_client_does_not_release_on_leaving_but_a_source_does(server: Server) -> None:
    server.serve(accepting())
    with Control(server.path, "estop") as lock:
        lock.lock()
        lock.unlock()
    server.serve(accepting())
    with Control(server.path, "teleop") as source:
        source.send(1, 2)
    server.join()
    assert server.peers[0].lines == [b"lock\n", b"unlock\n"]
    assert server.peers[1].lines == [b"1 2\n", b"release\n"]


def test_a_block_that_raises_still_releases_and_its_exception_goes_on(server: Server) -> None:
    server.serve(accepting())
    with pytest.raises(KeyError):
        with Control(server.path, "teleop") as control:
            raise KeyError("the planner's own fault")
    assert control.closed
    server.join()
    assert server.peers[0].lines == [b"release\n"]


# Values are checked as Car.send checks them; nothing goes for a bad one.
@pytest.mark.parametrize(
    "a, b, error, words",
    [
        (-1, 0, ValueError, "a must be in 0..65535, not -1"),
        (0, 65536, ValueError, "b must be in 0..65535, not 65536"),
        (1.5, 0, TypeError, "a must be an int, not float"),
        (0, True, TypeError, "b must be an int, not bool"),
        ("300", 0, TypeError, "a must be an int, not str"),
    ],
)
def test_values_are_checked_before_anything_is_sent(server: Server, a: Any, b: Any, error: type, words: str) -> None:
    server.serve(accepting())
    control = Control(server.path, "planner")
    with pytest.raises(error, match=words):
        control.send(a, b)
    control.close()
    server.join()
    assert server.peers[0].lines == []


@pytest.mark.parametrize(
    "source, error",
    [
        ("", ValueError),
        ("two words", ValueError),
        ("line\nbreak", ValueError),
        ("x" * 250, ValueError),
        (b"planner", TypeError),
    ],
)
def test_a_source_name_no_line_can_carry_is_refused_before_connecting(server: Server, source: Any, error: type) -> None:
    with pytest.raises(error):
        Control(server.path, source)


def test_a_refused_connection_raises_control_error_with_the_servers_words(server: Server) -> None:
    message = 'source "joker" is not declared (qel-send --source=NAME:PRIORITY:TIMEOUT_MS)'

    def refuse(peer: Peer) -> None:
        peer.read_line()
        peer.say({"error": message})
        peer.conn.close()

    server.serve(refuse)
    with pytest.raises(ControlError) as raised:
        Control(server.path, "joker")
    assert str(raised.value) == message and raised.value.message == message
    assert isinstance(raised.value, RuntimeError)
    server.join()


def test_an_error_line_raises_from_the_next_call_and_the_connection_goes_on(server: Server) -> None:
    got_lock = threading.Event()

    def script(peer: Peer) -> None:
        peer.read_line()
        peer.say(state_line(seq=1))
        assert peer.read_line() == b"lock\n"
        peer.say({"error": "planner is a source: lock and unlock are a lock's lines"})
        peer.say(state_line(seq=2))
        got_lock.set()
        peer.lines = peer.rest()  # type: ignore[attr-defined]

    server.serve(script)
    control = Control(server.path, "planner")
    control.lock()
    assert got_lock.wait(WATCHDOG_S)
    with pytest.raises(ControlError, match="lock and unlock are a lock's lines"):
        control.wait(WATCHDOG_S)
    control.send(300, 1500)  # the error was raised once; the line now goes
    control.close()
    server.join()
    assert server.peers[0].lines == [b"300 1500\n"]


def test_state_and_wait_follow_the_servers_lines(server: Server) -> None:
    go = threading.Event()
    again = threading.Event()

    def script(peer: Peer) -> None:
        peer.read_line()
        peer.say(state_line(seq=7))
        go.wait(WATCHDOG_S)
        # One line in two writes, then one with a field this version does not know.
        text = json.dumps(
            state_line(
                seq=8, sent=[300, 1500], driver="planner", stopped=None, you="driving",
                delay_ms=0.125, age_ms=3, t_ms=40,
            )
        ).encode()
        peer.raw(text[:10])
        peer.raw(text[10:] + b"\n")
        again.wait(WATCHDOG_S)
        peer.say(state_line(seq=9, you="masked", masked_by="estop", lock="estop", stopped="lock", battery=7.2))
        peer.rest()

    server.serve(script)
    control = Control(server.path, "planner")
    assert control.state.seq == 7 and control.state.sent is None
    with pytest.raises(TimeoutError):
        control.wait(0.05)
    go.set()
    first = control.wait(WATCHDOG_S)
    assert first.seq == 8 and first.sent == (300, 1500) and first.driver == "planner"
    assert first.you == "driving" and first.delay_ms == 0.125 and first.age_ms == 3
    assert first.can_hand_back
    again.set()
    second = control.wait(WATCHDOG_S)
    assert (second.seq, second.you, second.masked_by, second.lock) == (9, "masked", "estop", "estop")
    assert second.raw["battery"] == 7.2 and not second.can_hand_back
    assert control.state == second
    control.close()
    server.join()


def test_the_stop_held_for_this_source_can_be_handed_back() -> None:
    held = State.from_object(state_line(stopped="lost", held_for="teleop", source="teleop", you="idle"))
    other = State.from_object(state_line(stopped="lost", held_for="teleop", source="planner", you="masked"))
    assert held.can_hand_back and not other.can_hand_back


def test_when_the_server_ends_the_last_state_stays_and_every_call_raises_oserror(server: Server) -> None:
    def script(peer: Peer) -> None:
        peer.read_line()
        peer.say(state_line(seq=1))
        peer.say(state_line(seq=2, line="down", stopped="line down"))
        peer.conn.shutdown(socket.SHUT_RDWR)

    server.serve(script)
    control = Control(server.path, "planner")
    server.join()
    with pytest.raises(OSError):
        while True:  # the states that came, then the end
            control.wait(WATCHDOG_S)
    for call in (lambda: control.send(1, 2), control.release, control.lock, control.unlock, control.wait):
        with pytest.raises(OSError) as raised:
            call()
        assert raised.value.errno == errno.EPIPE and raised.value.filename == server.path
    assert control.state.line == "down" and control.state.stopped == "line down"
    control.close()
    with pytest.raises(OSError):
        control.send(1, 2)
    assert control.state.line == "down"


def test_use_after_close_raises_oserror_and_a_second_close_does_nothing(server: Server) -> None:
    server.serve(accepting())
    control = Control(server.path, "planner")
    control.close()
    control.close()
    assert control.closed and "closed" in repr(control)
    with pytest.raises(OSError) as raised:
        control.send(1, 2)
    assert raised.value.errno == errno.EBADF
    with pytest.raises(OSError):
        with control:
            pass
    server.join()


def test_no_answer_within_the_timeout_is_a_timeout_error(server: Server) -> None:
    quiet = threading.Event()

    def script(peer: Peer) -> None:
        peer.read_line()
        quiet.wait(WATCHDOG_S)

    server.serve(script)
    with pytest.raises(TimeoutError, match="did not answer within 0.2 s"):
        Control(server.path, "planner", timeout=0.2)
    quiet.set()
    server.join()


@pytest.mark.parametrize(
    "answer",
    [b"not json\n", b"[1, 2]\n", b"\xff\xfe\n", b"x" * 70000],
)
def test_a_line_that_is_no_state_ends_the_connection(server: Server, answer: bytes) -> None:
    def script(peer: Peer) -> None:
        peer.read_line()
        peer.say(state_line())
        peer.raw(answer)
        peer.rest()

    server.serve(script)
    control = Control(server.path, "planner")
    with pytest.raises(OSError) as raised:
        control.wait(WATCHDOG_S)
    assert raised.value.errno == errno.EPROTO
    control.close()
    server.join()


def test_a_socket_that_is_not_there_names_its_path(tmp_path) -> None:
    missing = str(tmp_path / "control")
    with pytest.raises(FileNotFoundError) as raised:
        Control(missing, "planner")
    assert raised.value.filename == missing
    # A socket whose server is gone.
    left = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    left.bind(missing)
    left.close()
    with pytest.raises(ConnectionRefusedError):
        Control(missing, "planner")


def test_a_dropped_control_is_closed_with_a_resource_warning(server: Server) -> None:
    server.serve(accepting())
    control = Control(server.path, "planner")
    with pytest.warns(ResourceWarning, match="unclosed control connection"):
        del control
        import gc

        gc.collect()
    server.join()
    assert server.peers[0].lines == []


def test_control_imports_and_works_without_the_library(tmp_path, server: Server) -> None:
    server.serve(accepting())
    code = (
        "import sys\n"
        "from qel_driver import Control\n"
        "with Control(sys.argv[1], 'planner') as c:\n"
        "    c.send(300, 1500)\n"
        "try:\n"
        "    from qel_driver import Car\n"
        "except ImportError as err:\n"
        "    print('Car:', err)\n"
    )
    missing = str(tmp_path / "libqel_driver.so.1")
    done = run_python(code, server.path, env=package_env(QEL_DRIVER_LIBRARY=missing))
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().startswith(f"Car: qel_driver: cannot load QEL_DRIVER_LIBRARY={missing}: ")
    server.join()
    assert server.peers[0].lines == [b"300 1500\n", b"release\n"]
