# SPDX-License-Identifier: MIT
"""qel-teleop's link to the car's owner, against a small owner of our own on a
Unix socket that speaks the control socket's protocol: the source line, the
state lines, refusals, the outage and the return, the lock."""

import asyncio
import json
import os
import shutil
import tempfile

import pytest

from qel_driver.teleop.owner import OwnerLink

WAIT_S = 30.0  # a watchdog: only a fault takes this long


def state(**kw):
    s = {"line": "up", "sent": None, "driver": None, "stopped": "start", "lock": None, "you": "idle",
         "masked_by": None, "held_for": None, "source": "teleop", "priority": 100, "delay_ms": None,
         "age_ms": None, "seq": 0, "t_ms": 0}
    s.update(kw)
    return s


class FakeOwner:
    """Accepts the sources in `names`, refuses the rest; records every line each sends."""

    def __init__(self, path, names=("teleop", "estop")):
        self.path = path
        self.names = set(names)
        self.lines = []  # (source, line)
        self.clients = {}
        self.server = None
        self.got = asyncio.Event()

    async def start(self):
        self.server = await asyncio.start_unix_server(self._client, self.path)

    async def stop(self):
        self.server.close()
        await self.server.wait_closed()
        for w in list(self.clients.values()):
            w.close()
        self.clients.clear()
        os.unlink(self.path)

    def say(self, name, obj):
        self.clients[name].write((json.dumps(obj) + "\n").encode())

    async def _client(self, reader, writer):
        first = (await reader.readline()).decode()
        name = first[len("source "):].strip() if first.startswith("source ") else None
        if name not in self.names or name in self.clients:
            why = "already connected" if name in self.clients else f"no source named '{name}'"
            writer.write((json.dumps({"error": why}) + "\n").encode())
            await writer.drain()
            writer.close()
            return
        self.clients[name] = writer
        writer.write((json.dumps(state(source=name)) + "\n").encode())
        while True:
            raw = await reader.readline()
            if not raw:
                break
            self.lines.append((name, raw.decode().rstrip("\n")))
            self.got.set()
        if self.clients.get(name) is writer:
            del self.clients[name]
        writer.close()


@pytest.fixture
def where():
    folder = tempfile.mkdtemp(prefix="qel-owner-")  # short: a socket's path has a small limit
    yield os.path.join(folder, "control")
    shutil.rmtree(folder)


async def until(test, what):
    deadline = asyncio.get_running_loop().time() + WAIT_S
    while not test():
        assert asyncio.get_running_loop().time() < deadline, f"watchdog: {what}"
        await asyncio.sleep(0.01)


def running(link):
    return asyncio.ensure_future(link.run())


async def stopped(task):
    task.cancel()
    await asyncio.gather(task, return_exceptions=True)


def test_commands_go_as_the_source_and_state_lines_come_back(where):
    async def go():
        owner = FakeOwner(where)
        await owner.start()
        notes, changes = [], []
        clock = iter(range(1000, 2000)).__next__
        link = OwnerLink(where, source="teleop", note=notes.append, clock=lambda: float(clock()))
        unsubscribe = link.subscribe(lambda: changes.append(link.state))
        assert link.state is None and not link.has_estop
        task = running(link)
        await until(lambda: link.state is not None, "the first state line")
        assert link.state["source"] == "teleop" and link.error is None
        link.command(1600, 1400)
        assert link.sent_at is not None
        link.release()
        await until(lambda: len(owner.lines) == 2, "two lines")
        assert owner.lines == [("teleop", "1600 1400"), ("teleop", "release")]
        owner.say("teleop", state(driver="teleop", sent=[1600, 1400], stopped=None, you="driving", seq=1))
        await until(lambda: link.state["seq"] == 1, "the next state line")
        assert link.state["you"] == "driving" and changes[-1] is link.state
        unsubscribe()
        seen = len(changes)
        owner.say("teleop", state(seq=2))
        await until(lambda: link.state["seq"] == 2, "a state line after the unsubscribe")
        assert len(changes) == seen
        assert notes == [f"connected to the car's owner at {where} as source teleop"]
        await stopped(task)
        await owner.stop()

    asyncio.run(go())


def test_an_owner_out_of_reach_is_tried_every_retry_with_one_note_and_nothing_queued(where):
    async def go():
        notes = []
        link = OwnerLink(where, note=notes.append, retry=0.02)
        task = running(link)
        await until(lambda: link.error == "no such socket", "the reason")
        link.command(1, 2)  # dropped, never played later
        await asyncio.sleep(0.2)  # several tries
        assert notes == [f"the car's owner at {where} is out of reach as source teleop (no such socket); "
                         "trying again every second"]
        owner = FakeOwner(where)
        await owner.start()
        await until(lambda: link.state is not None, "the link once the owner is there")
        assert link.error is None and notes[-1].endswith("as source teleop again")
        link.command(3, 4)
        await until(lambda: owner.lines, "a command")
        # The owner goes: the state goes at once, and the link comes back with it.
        await owner.stop()
        await until(lambda: link.error == "no such socket", "the reason, after the close")
        assert link.state is None
        await asyncio.sleep(0.1)
        assert len(notes) == 3 and "(the owner closed the connection)" in notes[-1]  # one an outage
        owner = FakeOwner(where)
        await owner.start()
        await until(lambda: link.state is not None, "the link again")
        link.command(5, 6)
        await until(lambda: owner.lines, "a command on the new connection")
        assert owner.lines == [("teleop", "5 6")]
        await stopped(task)
        await owner.stop()
        assert "Traceback" not in "".join(notes)

    asyncio.run(go())


def test_a_refusal_names_the_cause_once_and_the_line_errors_keep_the_link(where):
    async def go():
        owner = FakeOwner(where, names=("planner",))
        await owner.start()
        notes = []
        link = OwnerLink(where, source="teleop", note=notes.append, retry=0.02)
        task = running(link)
        await until(lambda: link.error == "no source named 'teleop'", "the owner's refusal")
        await asyncio.sleep(0.2)
        assert link.state is None
        assert len(notes) == 1 and "(no source named 'teleop')" in notes[0]
        owner.names.add("teleop")
        await until(lambda: link.state is not None, "accepted")
        owner.say("teleop", {"error": "a line that does not parse"})
        owner.clients["teleop"].write(b"not json\n[1]\n")
        owner.say("teleop", state(seq=7))
        await until(lambda: link.state["seq"] == 7, "the link going on")
        assert link.error == "a line that does not parse"
        await stopped(task)
        await owner.stop()

    asyncio.run(go())


def test_the_lock_engages_unlocks_with_a_heartbeat_and_stop_while_down_engages_on_return(where):
    async def go():
        owner = FakeOwner(where)
        await owner.start()
        link = OwnerLink(where, estop="estop", retry=0.02, unlock_every=0.01)
        assert link.has_estop and link.estop_state is None
        task = running(link)
        await until(lambda: link.state is not None and link.estop_state is not None, "both connections")
        assert link.estop_state["source"] == "estop"
        link.engage()
        await until(lambda: ("estop", "lock") in owner.lines, "lock")
        link.unlock()
        await until(lambda: owner.lines.count(("estop", "unlock")) >= 3, "unlock, kept up")
        link.engage()
        await asyncio.sleep(0.05)
        del owner.lines[:]
        await asyncio.sleep(0.1)
        assert ("estop", "unlock") not in owner.lines  # engaged again: the unlocks stop
        await owner.stop()
        await until(lambda: link.estop_state is None, "the lock's link down")
        link.engage()  # STOP while out of reach
        owner = FakeOwner(where)
        await owner.start()
        await until(lambda: ("estop", "lock") in owner.lines, "the lock on the return")
        assert not any(who == "teleop" for who, _ in owner.lines)
        await stopped(task)
        await owner.stop()

    asyncio.run(go())


def test_qel_teleop_to_drives_through_the_owner_and_letting_go_never_releases(where):
    aiohttp = pytest.importorskip("aiohttp")
    import signal
    import sys

    async def go():
        owner = FakeOwner(where)
        await owner.start()
        proc = await asyncio.create_subprocess_exec(
            sys.executable, "-m", "qel_driver.teleop", "--web", "127.0.0.1:0", f"--to={where}",
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        notes = []

        async def note_line(part):
            """The next note that has part in it."""
            while True:
                line = (await asyncio.wait_for(proc.stderr.readline(), WAIT_S)).decode()
                notes.append(line)
                if part in line:
                    return line

        url = await note_line("open http")
        url = url.split("open ", 1)[1].strip()
        base, token = url.split("/?token=")
        await until(lambda: "teleop" in owner.clients, "qel-teleop connected as teleop")
        async with aiohttp.ClientSession() as session:
            ws = await session.ws_connect(f"{base}/ws?token={token}", headers={"Origin": base})
            await ws.send_str('{"type":"drive","a":1,"b":0}')
            await until(lambda: ("teleop", "2000 1500") in owner.lines, "the command at the owner")
            await ws.send_str('{"type":"release"}')
            await until(lambda: ("teleop", "1500 1500") in owner.lines, "the centre on letting go")
            await asyncio.sleep(0.3)
            assert owner.lines[-1] == ("teleop", "1500 1500")
            assert ("teleop", "release") not in owner.lines
            # The owner goes and comes back: one note, and the link again.
            await owner.stop()
            await note_line("out of reach")
            owner = FakeOwner(where)
            await owner.start()
            await note_line("as source teleop again")
            await ws.send_str('{"type":"drive","a":-1,"b":0}')
            await until(lambda: ("teleop", "1000 1500") in owner.lines, "a command after the return")
            await ws.close()
        proc.send_signal(signal.SIGTERM)
        out = await proc.stdout.read()
        rest = (await proc.stderr.read()).decode()
        assert await proc.wait() == 128 + signal.SIGTERM
        assert out == b"" and "Traceback" not in rest
        assert sum("out of reach" in n for n in notes + rest.splitlines()) == 1
        await owner.stop()

    asyncio.run(go())
