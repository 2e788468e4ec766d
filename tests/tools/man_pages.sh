#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Each manual page renders with man -l and no groff warning, and each
# tool's page names every long option its --help names.
#   man_pages.sh MAN_DIR QEL_SEND QEL_CAR_SIM
set -uo pipefail
dir=$1
run=(${QEL_RUN:-})
if ! command -v man >/dev/null; then
  echo "man is not installed (Debian: man-db groff-base); skipped"
  exit 77
fi
failures=0
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for page in qel-send.1 qel-car-sim.1 qel_driver.3; do
  MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$dir/$page" >"$out" 2>"$err"
  status=$?
  [ "$status" -eq 0 ] || fail "$page: man exited $status"
  [ -s "$err" ] && fail "$page: $(cat "$err")"
  grep -q '^NAME' "$out" && grep -q '^SYNOPSIS' "$out" || fail "$page: no NAME or SYNOPSIS"
  # A font change written as letters (".BR \-\-x =IMSR" for "=\fIMS\fR").
  grep -nE -- '--[a-z-]+=I[A-Z_]+R\b' "$out" && fail "$page: a font escape rendered as letters"
done

for tool in "$2" "$3"; do
  name=$(basename "$tool")
  MANWIDTH=200 man -l "$dir/$name.1" 2>/dev/null >"$out"
  for option in $("${run[@]}" "$tool" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
    grep -qF -- "$option" "$out" || fail "$name.1 does not mention $option"
  done
done

[ "$failures" -eq 0 ] && echo "manual pages: all passed"
exit "$failures"
