# SPDX-License-Identifier: MIT
"""Failed start-ups with the library's errno, and the checks made before anything is sent."""

from __future__ import annotations

import errno
import json
import os
import pathlib
import shutil
import stat
import tempfile
from typing import Iterator

import pytest

from conftest import library_port, open_descriptors, package_env, run_python
from qel_driver import Car, check_uint, frame

# Runs in a child: one start-up, reported as JSON. The child may have to run
# as another user or with a preloaded library, which this process can't.
START_UP = r"""
import json, os, sys
import qel_driver
before = sorted(os.listdir("/proc/self/fd"))
try:
    qel_driver.Car(sys.argv[1], rate=int(sys.argv[2]))
    result = {"raised": None}
except OSError as e:
    result = {"raised": type(e).__name__, "args": list(e.args[:2]), "filename": e.filename}
import ctypes
lib = ctypes.CDLL(os.environ.get("QEL_DRIVER_LIBRARY") or "libqel_driver.so.1")
result["port"] = ctypes.c_int32.in_dll(lib, "fd").value
result["leaked"] = sorted(set(os.listdir("/proc/self/fd")) - set(before))
sys.stdout.flush()
print(json.dumps(result), file=sys.stderr)
"""

NOBODY = 65534


@pytest.fixture
def shared_dir() -> Iterator[pathlib.Path]:
    """A directory everyone can read, with a copy of the package and of the library in it."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="qel-py-"))
    root.chmod(0o755)
    import qel_driver

    shutil.copytree(os.path.dirname(qel_driver.__file__), root / "qel_driver")
    library = os.environ.get("QEL_DRIVER_LIBRARY")
    if library:
        shutil.copy(library, root / "libqel_driver.so.1")
    for path in [root, *root.rglob("*")]:
        path.chmod(0o755 if path.is_dir() else 0o644)
    yield root
    shutil.rmtree(root)


def start_up_in_child(device: str, rate: int, shared: pathlib.Path, as_nobody: bool = False, preload: str = ""):
    env = package_env(PYTHONPATH=str(shared), PYTHONDONTWRITEBYTECODE="1")
    if os.environ.get("QEL_DRIVER_LIBRARY"):
        env["QEL_DRIVER_LIBRARY"] = str(shared / "libqel_driver.so.1")
    if preload:
        env["LD_PRELOAD"] = preload
    user = {"user": NOBODY, "group": NOBODY, "extra_groups": []} if as_nobody else {}
    try:
        done = run_python(START_UP, device, str(rate), env=env, cwd=str(shared), **user)
    except PermissionError as err:  # nobody cannot reach this interpreter
        pytest.skip(f"the interpreter does not run as nobody: {err}")
    report = done.stderr.decode().splitlines()
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout.decode(), report[:-1], json.loads(report[-1])


def no_permission(shared: pathlib.Path, line):
    path = shared / "no-permission"
    path.touch(mode=0)
    path.chmod(0)  # root opens it all the same: then the child runs as nobody
    return str(path), 115200, {"as_nobody": os.geteuid() == 0}


def not_a_terminal(shared: pathlib.Path, line):
    path = shared / "plain-file"
    path.touch(mode=0o666)
    return str(path), 115200, {}


def refused_rate(shared: pathlib.Path, line):
    preload = os.environ.get("QEL_KEEP_RATE_PRELOAD")
    if not preload:
        pytest.skip("QEL_KEEP_RATE_PRELOAD (the build's libqel_keep_rate_preload.so) is not set")
    return line().path, 115200, {"preload": preload}


# What is wrong, how to make it, and what must come of it: the errno, the
# exception class Python picks for it, and the library's console lines.
START_UP_FAILURES = [
    ("missing", lambda d, _: (str(d / "no-such-device"), 115200, {}), errno.ENOENT, "FileNotFoundError",
     ["can't not open the Serial port! "], []),
    ("directory", lambda d, _: (str(d), 115200, {}), errno.EISDIR, "IsADirectoryError",
     ["can't not open the Serial port! "], []),
    ("no permission", no_permission, errno.EACCES, "PermissionError",
     ["can't not open the Serial port! "], []),
    ("not a terminal", not_a_terminal, errno.ENOTTY, "OSError",
     ["Open Serial port success! ", "fcntl=0", "tcgetattr( fd,&oldtio) -> -1"],
     ["SetupSerial 1: Inappropriate ioctl for device"]),
    ("rate refused", refused_rate, errno.EINVAL, "OSError",
     ["Open Serial port success! ", "fcntl=0"], ["com set error: Invalid argument"]),
]


@pytest.mark.parametrize("make,code,kind,out,err", [c[1:] for c in START_UP_FAILURES],
                         ids=[c[0] for c in START_UP_FAILURES])
def test_a_failed_start_up_raises_oserror_with_the_librarys_errno(shared_dir, line, make, code, kind, out,
                                                                  err) -> None:
    device, rate, how = make(shared_dir, line)
    stdout, stderr, result = start_up_in_child(device, rate, shared_dir, **how)
    assert result["raised"] == kind
    assert result["args"] == [code, os.strerror(code)]
    assert result["filename"] == device
    assert result["port"] == -1
    assert result["leaked"] == []  # a port that opened but failed set-up is closed again
    assert stdout.splitlines() == out
    assert stderr == err


def test_the_error_names_the_device_as_given(tmp_path) -> None:
    missing = tmp_path / "gone"
    with pytest.raises(FileNotFoundError) as raised:
        Car(missing)
    assert raised.value.filename is missing
    assert str(raised.value) == f"[Errno {errno.ENOENT}] No such file or directory: {missing!r}"


BAD_VALUES = [
    (70000, 0, ValueError, "a must be in 0..65535, not 70000"),
    (-1, 0, ValueError, "a must be in 0..65535, not -1"),
    (0, 65536, ValueError, "b must be in 0..65535, not 65536"),
    (0, -1, ValueError, "b must be in 0..65535, not -1"),
    (1.0, 0, TypeError, "a must be an int, not float"),
    (0, "1", TypeError, "b must be an int, not str"),
    (None, 0, TypeError, "a must be an int, not NoneType"),
    (True, 0, TypeError, "a must be an int, not bool"),
]


@pytest.mark.parametrize("a,b,kind,message", BAD_VALUES)
def test_a_rejected_value_sends_nothing(line, capfd, a, b, kind, message) -> None:
    pty = line()
    with Car(pty.path) as car:
        capfd.readouterr()
        with pytest.raises(kind) as raised:
            car.send(a, b)
        assert str(raised.value) == message
        car.send(300, 200)
    # Had the rejected value gone out, its frame would come first.
    assert pty.read(8) == frame(300, 200)
    assert capfd.readouterr().out.count("the send buff is:") == 1


@pytest.mark.parametrize("a,b,kind,message", BAD_VALUES)
def test_frame_and_check_uint_check_as_send_does(a, b, kind, message) -> None:
    with pytest.raises(kind, match=f"^{message}$"):
        frame(a, b)
    with pytest.raises(kind, match=f"^value{message[1:]}$"):
        check_uint(a if message.startswith("a ") else b)


class Index:
    """An integer of another library's type (as numpy's are): it has __index__."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


def test_integers_of_other_types_are_taken(line) -> None:
    pty = line()
    with Car(pty.path, rate=Index(115200)) as car:
        assert car.send(Index(300), Index(200)) == 0xF5
        assert check_uint(Index(300)) == 45
    assert pty.read(8) == frame(300, 200)


@pytest.mark.parametrize("rate,kind", [
    (19200, ValueError), (57600, ValueError), (230400, ValueError), (0, ValueError), (-9600, ValueError),
    (115200.0, TypeError), ("115200", TypeError), (None, TypeError), (True, TypeError),
])
def test_a_rate_not_in_the_table_is_refused_before_the_port_is_opened(line, capfd, rate, kind) -> None:
    pty = line()
    before = open_descriptors()
    port = library_port()
    with pytest.raises(kind):
        Car(pty.path, rate=rate)
    assert capfd.readouterr() == ("", "")  # the library was not called
    assert open_descriptors() == before
    assert library_port() == port


def test_the_value_error_lists_the_rates(line) -> None:
    with pytest.raises(ValueError, match=r"^rate must be one of 2400, 4800, 9600, 38400, 115200, 460800, not 19200$"):
        Car(line().path, rate=19200)


@pytest.mark.parametrize("convert", [str, os.fsencode, pathlib.Path], ids=["str", "bytes", "path"])
def test_the_device_is_a_str_bytes_or_path(line, convert) -> None:
    pty = line()
    device = convert(pty.path)
    with Car(device) as car:
        car.send(1, 2)
        assert f"device={os.fspath(device)!r}" in repr(car)
    assert pty.read(8) == frame(1, 2)


@pytest.mark.parametrize("device,kind", [
    ("/dev/null\0/etc/passwd", ValueError), (b"/tmp\0x", ValueError), (3, TypeError), (None, TypeError),
])
def test_a_bad_device_argument_opens_nothing(capfd, device, kind) -> None:
    before = open_descriptors()
    with pytest.raises(kind):
        Car(device)
    assert capfd.readouterr() == ("", "")
    assert open_descriptors() == before


def test_a_device_that_is_not_a_terminal_is_not_left_open(tmp_path, capfd) -> None:
    plain = tmp_path / "plain"
    plain.write_bytes(b"")
    before = open_descriptors()
    with pytest.raises(OSError) as raised:
        Car(plain)
    assert raised.value.errno == errno.ENOTTY
    assert open_descriptors() == before
    assert library_port() == -1
    assert stat.S_ISREG(plain.stat().st_mode) and plain.read_bytes() == b""
