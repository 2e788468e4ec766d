#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# debian/libqel-driver1.symbols against the built library, with the check
# the package build makes (dpkg-gensymbols -c4): the file as it is passes;
# a name the library exports that the file lacks (a name added) fails, and
# so does a name in the file that the library lacks (a name lost).
#   symbols_file.sh SRC LIBRARY
# Exits 77, skipped, without dpkg-gensymbols.
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: symbols_file.sh SRC LIBRARY" >&2; exit 2; }
src=$1
library=$2
command -v dpkg-gensymbols >/dev/null || { echo "SKIP: no dpkg-gensymbols (apt-get install dpkg-dev)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/debian"
cp "$src/debian/changelog" "$src/debian/control" "$work/debian/"
symbols=$src/debian/libqel-driver1.symbols
failures=0

grep -v ' send_cmd@Base ' "$symbols" >"$work/added"
{ cat "$symbols"; echo " qel_racecar_close@Base 1.0.0"; } >"$work/lost"
# file: expected status (0 passes, else fails) and what it stands for
cases=(
  "$symbols:0:the shipped file"
  "$work/added:1:a name exported that the file lacks (send_cmd)"
  "$work/lost:1:a name in the file that the library lacks (qel_racecar_close)"
)
for c in "${cases[@]}"; do
  IFS=: read -r file expect what <<<"$c"
  (cd "$work" && dpkg-gensymbols -c4 -plibqel-driver1 -I"$file" -e"$library" -O/dev/null) >"$work/out" 2>&1
  status=$?
  if [ "$expect" -eq 0 ] && [ "$status" -ne 0 ]; then
    echo "FAIL: $what: dpkg-gensymbols -c4 exited $status:"; cat "$work/out"; failures=$((failures + 1))
  elif [ "$expect" -ne 0 ] && [ "$status" -eq 0 ]; then
    echo "FAIL: $what: dpkg-gensymbols -c4 passed it"; failures=$((failures + 1))
  else
    echo "  $what: exit $status, as it should"
  fi
done
[ "$failures" -eq 0 ] && echo "libqel-driver1.symbols: the eleven names, and a change of them fails the check"
exit "$failures"
