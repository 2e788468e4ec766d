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
