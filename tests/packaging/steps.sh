# SPDX-License-Identifier: MIT
# Sourced by the package tests: counted failures, and steps whose output is
# shown only when they fail.

failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# step LOG COMMAND...: runs COMMAND with its output in LOG; shows it on failure.
step() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 && return 0
  fail "$* exited $?:"
  cat "$log"
  return 1
}

# installed_python_drives_three_frames WORK: the Python package installed in
# /usr/lib/python3/dist-packages, over the packaged library found by its
# SONAME, drives the three frames of exchange_three_frames (sim_session.sh),
# and its byte code was compiled at install.
installed_python_drives_three_frames() {
  local site=/usr/lib/python3/dist-packages/qel_driver
  local drive='
import sys, qel_driver
assert qel_driver.__file__ == sys.argv[1] + "/__init__.py", qel_driver.__file__
values = [int(v) for v in sys.argv[3:]]
with qel_driver.Car(sys.argv[2]) as car:
    for a, b in zip(values[::2], values[1::2]):
        car.send(a, b)
'
  exchange_three_frames "$1" /usr/bin/python3 -c "$drive" "$site"
  [ -n "$(find "$site/__pycache__" -name '__init__.cpython-*.pyc' 2>/dev/null)" ] ||
    fail "python3-qel-driver: no byte code was compiled at install"
}

# qel-teleop from /usr/bin, on the system's Python and its aiohttp: --help,
# the page's URL with its token, and status 0 with no traceback once its
# reader has gone. WORK is a folder for the logs.
installed_teleop_serves_its_page() { # WORK
  if step "$1/teleop.log" bash -c '
      qel-teleop --help | grep -q "^Usage: qel-teleop" || exit 1
      qel-teleop --web 127.0.0.1:0 2>"$1" | true
      status=${PIPESTATUS[0]}
      grep -q "^qel-teleop: open http://127.0.0.1:[0-9]*/?token=" "$1" && ! grep -q Traceback "$1" && [ "$status" -eq 0 ]
    ' teleop "$1/teleop.err"; then
    echo "  qel-teleop from /usr/bin: --help, the URL, and status 0 when its reader ends"
  else
    fail "qel-teleop from /usr/bin: $(cat "$1/teleop.err")"
  fi
}
