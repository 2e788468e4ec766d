# SPDX-License-Identifier: MIT
"""qel-teleop as a program: bad options, --help, the closed pipe and signals."""

import os
import signal
import subprocess
import sys
import time

import pytest

from qel_driver.teleop import cli

TELEOP = [sys.executable, "-m", "qel_driver.teleop"]


def run(*args, **kw):
    return subprocess.run([*TELEOP, *args], capture_output=True, text=True, timeout=60, **kw)


@pytest.mark.parametrize(
    "args, option",
    [
        (["--web", "1", "--a=2000:1500:1000"], "--a"),
        (["--web", "1", "--b=1:2"], "--b"),
        (["--web", "1", "--deadzone=0.95"], "--deadzone"),
        (["--web", "1", "--expo=2"], "--expo"),
        (["--web", "1", "--limit=0"], "--limit"),
        (["--web", "1", "--trim-a=1.5"], "--trim-a"),
        (["--web", "1", "--trim-b=99999"], "--trim-b"),
        (["--web", "1", "--rate=0"], "--rate"),
        (["--web", "1", "--web-timeout=10"], "--web-timeout"),
        (["--web", "host:99999"], "--web"),
        (["--gamepad", "--token-file=/dev/null"], "--token-file"),
    ],
)
def test_bad_values_exit_2_naming_the_option(args, option):
    r = run(*args)
    assert r.returncode == 2, r.stderr
    first, second = r.stderr.splitlines()
    assert first.startswith(f"qel-teleop: {option} "), first
    assert second == "Try 'qel-teleop --help' for more information."
    assert r.stdout == ""


def test_one_source_and_no_stray_words():
    for args in ([], ["--web", "1", "--gamepad"], ["--web", "1", "extra"], ["--bogus"]):
        assert run(*args).returncode == 2


def test_a_bad_token_file(tmp_path):
    short = tmp_path / "short"
    short.write_text("abc\n")
    r = run("--web", "127.0.0.1:0", f"--token-file={short}")
    assert r.returncode == 2 and r.stderr.startswith("qel-teleop: --token-file "), r.stderr
    r = run("--web", "127.0.0.1:0", f"--token-file={tmp_path / 'missing'}")
    assert r.returncode == 1 and "No such file or directory" in r.stderr, r.stderr


def test_help_names_every_option():
    r = run("--help")
    assert r.returncode == 0 and r.stderr == ""
    for option in ("--gamepad", "--web", "--a=", "--b=", "--invert-a", "--invert-b", "--deadzone", "--expo",
                   "--limit", "--trim-a", "--trim-b", "--rate", "--axis-a", "--axis-b", "--enable", "--turbo",
                   "--web-timeout", "--token-file", "--version"):
        assert option in r.stdout, option


def wait_url(proc):
    line = proc.stderr.readline()
    assert line.startswith("qel-teleop: open http://127.0.0.1:"), line
    return line.split(" ", 2)[2].strip()


def test_a_closed_pipe_ends_it_with_status_0_and_no_traceback():
    read, write = os.pipe()
    p = subprocess.Popen([*TELEOP, "--web", "127.0.0.1:0"], stdout=write, stderr=subprocess.PIPE, text=True)
    os.close(write)
    wait_url(p)
    os.close(read)  # qel-send ended
    assert p.wait(30) == 0
    assert "Traceback" not in p.stderr.read()


def test_a_token_file_gives_the_url(tmp_path):
    token = tmp_path / "token"
    token.write_text("bookmark-token-0123456789\n")
    p = subprocess.Popen([*TELEOP, "--web", "127.0.0.1:0", f"--token-file={token}"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        assert wait_url(p).endswith("/?token=bookmark-token-0123456789")
    finally:
        p.send_signal(signal.SIGTERM)
        assert p.wait(30) == 128 + signal.SIGTERM


def test_output_raises_reader_gone_on_a_closed_pipe():
    read, write = os.pipe()
    out = cli.Output(write)
    out.write((1, 2))
    assert os.read(read, 100) == b"1 2\n"
    assert not out.reader_gone()
    os.close(read)
    assert out.reader_gone()
    with pytest.raises(cli.ReaderGone):
        out.write((1, 2))
    os.close(write)


@pytest.mark.parametrize("text, want", [("8080", ("127.0.0.1", 8080)), ("0.0.0.0:80", ("0.0.0.0", 80)),
                                        (":81", ("127.0.0.1", 81)), ("[::1]:82", ("::1", 82))])
def test_listen_addresses(text, want):
    assert cli.parse_listen(text) == want


def start_web(*args, env=None, limit_files=None):
    """qel-teleop --web 127.0.0.1:0 ...: (process, its first URL)."""
    import resource

    def limits():
        if limit_files is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit_files, limit_files))

    p = subprocess.Popen([*TELEOP, "--web", "127.0.0.1:0", *args], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, env=env, preexec_fn=limits)
    line = p.stderr.readline()
    assert line.startswith("qel-teleop: open http://"), line
    return p, line.split(" ", 2)[2].strip()


def stop(p):
    p.send_signal(signal.SIGTERM)
    try:
        _, err = p.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
    return err


def test_under_the_unit_the_token_is_made_once_and_kept(tmp_path):
    pytest.importorskip("aiohttp")
    env = dict(os.environ, STATE_DIRECTORY=str(tmp_path))
    first, url = start_web(env=env)
    stop(first)
    token = url.split("token=", 1)[1]
    kept = tmp_path / "token"
    assert kept.read_text().strip() == token
    assert oct(kept.stat().st_mode & 0o777) == "0o600"
    second, again = start_web(env=env)
    stop(second)
    assert again.split("token=", 1)[1] == token  # a restart keeps the page's bookmark good
    assert (tmp_path / "web").read_text().split()[0] == "127.0.0.1"
    # --url: the URL with the token from the service's folder, and its address.
    r = run("--url", env=env)
    assert r.returncode == 0, r.stderr
    port = again.split(":")[2].split("/")[0]
    assert r.stdout.splitlines()[0] == f"http://127.0.0.1:{port}/?token={token}"
    # A token file wins over the kept one; without the unit, a new token each start.
    own = tmp_path / "own"
    own.write_text("A" * 20 + "\n")
    p, url = start_web(f"--token-file={own}", env=env)
    stop(p)
    assert url.endswith("token=" + "A" * 20)
    env.pop("STATE_DIRECTORY")
    p, url = start_web(env=env)
    stop(p)
    assert token not in url


def test_url_prints_a_qr_code_for_a_phone(tmp_path):
    pytest.importorskip("qrcode")
    env = dict(os.environ, STATE_DIRECTORY=str(tmp_path))
    (tmp_path / "token").write_text("B" * 24 + "\n")
    r = run("--url", "--web", "0.0.0.0:8080", env=env)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    urls = [line for line in lines if line.startswith("http://")]
    assert urls and all(u.endswith(":8080/?token=" + "B" * 24) for u in urls)
    assert "0.0.0.0" not in r.stdout
    assert sum("█" in line or "▀" in line or "▄" in line for line in lines) > 10


@pytest.mark.parametrize(
    "files, args, why",
    [
        ({}, ["--url"], "qel-teleop.service writes it when it starts"),
        ({"token": "C" * 20}, ["--url"], "give --web [HOST:]PORT"),
        ({"token": "short", "web": "127.0.0.1 80"}, ["--url"], "does not hold a token"),
        ({"folder": ""}, ["--url", "--web=1", "--token-file={dir}/folder"],
         "readable by the user qel-teleop runs as"),
    ],
)
def test_url_and_token_file_errors_say_what_to_do(tmp_path, files, args, why):
    for name, text in files.items():
        if name == "folder":
            (tmp_path / name).mkdir()
        else:
            (tmp_path / name).write_text(text)
    env = dict(os.environ, STATE_DIRECTORY=str(tmp_path))
    r = run(*[a.format(dir=tmp_path) for a in args], env=env)
    assert r.returncode == 1 and why in r.stderr and "Traceback" not in r.stderr, r.stderr
    if "--token-file" in " ".join(args):
        r = run("--web", "127.0.0.1:0", f"--token-file={tmp_path}/folder")
        assert r.returncode == 1 and "/var/lib/qel-teleop/token" in r.stderr, r.stderr


def test_a_flood_of_idle_connections_neither_starves_the_page_nor_floods_the_log():
    """1,100 connections that send nothing, opened at once and held, under the
    default open-file limit of 1024: 15 s later the page still loads, and the
    notes stayed rate-limited."""
    import socket
    import urllib.request

    pytest.importorskip("aiohttp")
    p, url = start_web(limit_files=1024)
    host, port = url.split("//", 1)[1].split("/", 1)[0].split(":")
    idle = []
    try:
        for _ in range(1100):
            s = socket.socket()
            s.settimeout(1)
            try:
                s.connect((host, int(port)))
            except OSError:  # not taken at once: it waits in the kernel's queue
                pass
            idle.append(s)
        time.sleep(15)
        with urllib.request.urlopen(url, timeout=20) as r:
            assert r.status == 200 and b"data-stick" in r.read()
    finally:
        for s in idle:
            s.close()
        err = stop(p)
    lines = err.splitlines()
    assert len(lines) < 40, lines[:10]
    assert any("sent no request within 10 s" in line for line in lines), lines


# --- Without the library, aiohttp or evdev -------------------------------------------

WITHOUT = ("import sys\n"
           "for name in sys.argv[1].split(','):\n"
           "    sys.modules[name] = None  # as if it were not installed\n"
           "from qel_driver.teleop.cli import main\n"
           "sys.exit(main(sys.argv[2:]))\n")


def without(tmp_path, modules, *args):
    env = dict(os.environ, QEL_DRIVER_LIBRARY=str(tmp_path / "no-libqel_driver.so.1"))
    return subprocess.Popen([sys.executable, "-c", WITHOUT, modules, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


@pytest.mark.parametrize("modules, args, package", [
    ("aiohttp", ["--web", "127.0.0.1:0"], "python3-aiohttp"),
    ("evdev", ["--gamepad"], "python3-evdev"),
    ("evdev,evdev.ecodes", ["--gamepad=/dev/input/event0", "--to=/nowhere"], "python3-evdev"),
])
def test_a_missing_module_names_its_debian_package(tmp_path, modules, args, package):
    p = without(tmp_path, modules, *args)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 1, err
    assert err.startswith("qel-teleop: ") and f"apt install {package}" in err, err
    assert "Traceback" not in err and out == ""


def test_help_and_the_page_need_no_library(tmp_path):
    p = without(tmp_path, "evdev", "--help")
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0 and "--to=PATH" in out, err
    pytest.importorskip("aiohttp")
    p = without(tmp_path, "evdev", "--web", "127.0.0.1:0")
    try:
        assert p.stderr.readline().startswith("qel-teleop: open http://127.0.0.1:")
    finally:
        p.send_signal(signal.SIGTERM)
        assert p.wait(30) == 128 + signal.SIGTERM


def test_a_pad_missing_at_the_start_is_waited_for_with_one_note(tmp_path):
    pytest.importorskip("evdev")
    missing = tmp_path / "event99"
    p = subprocess.Popen([*TELEOP, f"--gamepad={missing}"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    try:
        assert p.stderr.readline() == f"qel-teleop: no gamepad at {missing} yet; waiting for it\n"
        time.sleep(1.0)  # several tries: still waiting, and no more notes
        assert p.poll() is None
    finally:
        p.send_signal(signal.SIGTERM)
    out, err = p.communicate(timeout=30)
    assert p.returncode == 128 + signal.SIGTERM and err == "" and out == ""


@pytest.mark.parametrize("args, option", [
    (["--web", "1", "--source=teleop"], "--source"),
    (["--web", "1", "--estop=estop"], "--estop"),
    (["--web", "1", "--to=/s", "--source=a b"], "--source"),
    (["--web", "1", "--to=/s", "--estop=teleop"], "--estop"),
    (["--web", "1", "--to=/s", "--release-button=BTN_A"], "--release-button"),
    (["--gamepad", "--release-button=BTN_A"], "--release-button"),
    (["--gamepad", "--to=/s", "--estop-button=BTN_B"], "--estop-button"),
])
def test_the_owner_options_that_do_not_fit(args, option):
    r = run(*args)
    assert r.returncode == 2 and r.stderr.startswith(f"qel-teleop: {option} "), r.stderr


def test_url_without_qrcode_prints_the_urls_and_names_the_package(tmp_path):
    (tmp_path / "token").write_text("D" * 20 + "\n")
    (tmp_path / "web").write_text("127.0.0.1 8080\n")
    env = dict(os.environ, STATE_DIRECTORY=str(tmp_path))
    r = subprocess.run([sys.executable, "-c", WITHOUT, "qrcode", "--url"], capture_output=True, text=True,
                       timeout=60, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "http://127.0.0.1:8080/?token=" + "D" * 20 + "\n"
    assert "apt install python3-qrcode" in r.stderr and "Traceback" not in r.stderr


def test_web_on_the_ipv6_wildcard_prints_real_addresses():
    import socket

    pytest.importorskip("aiohttp")
    try:
        socket.socket(socket.AF_INET6).close()
    except OSError:
        pytest.skip("no IPv6 here")
    p = subprocess.Popen([*TELEOP, "--web", "[::]:0"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        first = p.stderr.readline()
        assert first.startswith("qel-teleop: open http://"), first
        time.sleep(0.5)
    finally:
        p.send_signal(signal.SIGTERM)
        rest = p.stderr.read()  # what readline has buffered too
        p.wait(20)
    urls = [line.split(" ", 2)[2] for line in (first + rest).splitlines() if line.startswith("qel-teleop: open ")]
    assert urls and not any("[::]" in u for u in urls), urls
    assert any("127.0.0.1" in u for u in urls), urls
