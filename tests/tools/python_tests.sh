#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Python package's tests, with the first Python 3 that can run them:
#   python_tests.sh pytest SRC [PYTHON]        the pytest suite on the source tree's package
#   python_tests.sh pip SRC WORK [PYTHON]      pip install --no-build-isolation into a venv, offline
# Without PYTHON, /usr/bin/python3 (Debian's, with Debian's pytest and
# setuptools) is tried before python3 on PATH. Exits 77, skipped, when none
# has what the mode needs. QEL_DRIVER_LIBRARY names the library to load.
set -uo pipefail
usage="usage: python_tests.sh pytest SRC [PYTHON] | pip SRC WORK [PYTHON]"
mode=${1:-}
src=${2:-}
case $mode in
  pytest) [ $# -ge 2 ] && [ $# -le 3 ] || { echo "$usage" >&2; exit 2; }; given=${3:-} ;;
  pip) [ $# -ge 3 ] && [ $# -le 4 ] || { echo "$usage" >&2; exit 2; }; work=$3; given=${4:-} ;;
  *) echo "$usage" >&2; exit 2 ;;
esac

if [ -n "$given" ]; then
  candidates=("$given")
else
  candidates=(/usr/bin/python3)
  on_path=$(command -v python3 || true)
  [ -n "$on_path" ] && [ "$on_path" != /usr/bin/python3 ] && candidates+=("$on_path")
fi

# What each mode needs of the interpreter. setuptools before 70.1 builds
# wheels with the wheel package's help.
case $mode in
  pytest) probe='import pytest'; missing="pytest (apt-get install python3-pytest)" ;;
  pip) probe='import ensurepip, venv, setuptools
if tuple(int(p) for p in setuptools.__version__.split(".")[:2]) < (70, 1):
    import wheel'
       missing="venv and setuptools (apt-get install python3-venv python3-setuptools python3-wheel)" ;;
esac
python=
for candidate in "${candidates[@]}"; do
  if [ -x "$candidate" ] || command -v "$candidate" >/dev/null; then
    if "$candidate" -c "$probe" >/dev/null 2>&1; then python=$candidate; break; fi
  fi
done
if [ -z "$python" ]; then
  echo "SKIP: the Python package's tests need $missing; none of ${candidates[*]} has it"
  exit 77
fi
echo "== $("$python" -c 'import sys; print(sys.executable, sys.version.split()[0])')"

# Nothing written into the source tree: no byte code, no pytest cache.
export PYTHONDONTWRITEBYTECODE=1

if [ "$mode" = pytest ]; then
  PYTHONPATH="$src/python${PYTHONPATH:+:$PYTHONPATH}" exec "$python" -m pytest -p no:cacheprovider -q -ra "$src/python/tests"
fi

# pip: the README's way, in a venv that sees the system's setuptools, with
# no package index, from a copy (setuptools builds inside the source dir).
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
rm -rf "$work"
mkdir -p "$work"
cp -R "$src/python" "$work/python"
rm -rf "$work/python/tests"
if ! "$python" -m venv --system-site-packages "$work/venv" >"$work/venv.log" 2>&1; then
  cat "$work/venv.log"
  echo "FAIL: $python -m venv"
  exit 1
fi
(cd "$work" && PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 venv/bin/pip install --no-build-isolation ./python) \
  >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; echo "FAIL: pip install --no-build-isolation ./python"; exit 1; }
grep -E "^Successfully installed qel-driver-[0-9.]+$" "$work/pip.log" || fail "pip said: $(tail -n 3 "$work/pip.log")"

# Imported from the venv, with its metadata and type marker, and it drives a line.
check='
import importlib.metadata, os, sys, pathlib
import qel_driver
where = pathlib.Path(qel_driver.__file__).parent
print("installed in", where)
assert str(where).startswith(sys.prefix + os.sep), (where, sys.prefix)
assert (where / "py.typed").is_file(), "py.typed missing"
assert importlib.metadata.version("qel-driver") == sys.argv[1], importlib.metadata.version("qel-driver")
master, slave = os.openpty()
with qel_driver.Car(os.ttyname(slave)) as car:
    assert car.send(300, 200) == 245
got = os.read(master, 8)
assert got == bytes.fromhex("00aa2c01c800f555"), got.hex()
print("installed package: ok")
'
version=$(sed -n 's/^version = //p' "$src/python/setup.cfg")
(cd "$work" && venv/bin/python -c "$check" "$version") >"$work/check.log" 2>&1 ||
  fail "the installed package: $(cat "$work/check.log")"
grep -qxF "installed package: ok" "$work/check.log" && sed -n 's/^installed in/  installed in/p' "$work/check.log"
[ "$failures" -eq 0 ] && echo "pip install --no-build-isolation ./python: installed offline into a venv, imported, drove a pty"
exit "$failures"
