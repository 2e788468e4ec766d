#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qel-teleop's tests that need Debian's Python with its aiohttp, evdev and
# Selenium (they load only in /usr/bin/python3, which may not be the first
# python3 on PATH):
#   teleop_tests.sh browser SRC QEL_CAR_SIM QEL_SEND   the page in headless chromium
#   teleop_tests.sh man SRC                            the man page against --help
# QEL_DRIVER_LIBRARY names the library that qel_driver loads. Exits 77,
# skipped, when what the mode needs is missing.
set -uo pipefail
mode=${1:-}
src=${2:-}
python=
for candidate in /usr/bin/python3 "$(command -v python3 || true)"; do
  if [ -n "$candidate" ] && [ -x "$candidate" ] && "$candidate" -c 'import aiohttp' 2>/dev/null; then
    python=$candidate
    break
  fi
done
if [ -z "$python" ]; then
  echo "SKIP: no Python 3 with aiohttp (apt-get install python3-aiohttp)"
  exit 77
fi
export PYTHONPATH="$src/python${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1
case $mode in
  browser)
    [ $# -eq 4 ] || { echo "usage: teleop_tests.sh browser SRC QEL_CAR_SIM QEL_SEND" >&2; exit 2; }
    exec "$python" "$src/tests/tools/teleop_browser_test.py" "$3" "$4" ;;
  man)
    [ $# -eq 2 ] || { echo "usage: teleop_tests.sh man SRC" >&2; exit 2; }
    if ! command -v man >/dev/null; then
      echo "SKIP: man is not installed (Debian: man-db groff-base)"
      exit 77
    fi
    page=$src/man/qel-teleop.1
    failures=0
    err=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    [ -z "$err" ] || { echo "FAIL: qel-teleop.1: $err"; failures=$((failures + 1)); }
    text=$(MANWIDTH=200 man -l "$page" 2>/dev/null)
    for option in $("$python" -m qel_driver.teleop --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
      grep -qF -- "$option" <<<"$text" || { echo "FAIL: qel-teleop.1 does not mention $option"; failures=$((failures + 1)); }
    done
    [ "$failures" -eq 0 ] && echo "qel-teleop.1: renders cleanly and names every option of --help"
    exit "$failures" ;;
  *) echo "usage: teleop_tests.sh browser|man SRC ..." >&2; exit 2 ;;
esac
