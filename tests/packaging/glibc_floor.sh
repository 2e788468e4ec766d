#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# The release packages' floor: every ELF file in every package needs libc
# alone (and the loader, and our own library), and every entry in its
# version-needs table is GLIBC_2.x no newer than 2.17, so that it loads on
# any glibc from 2.17 on (tests/packaging/check_runtime_needs.cmake does the reading).
#   glibc_floor.sh DEB...
set -uo pipefail
[ $# -ge 1 ] || { echo "usage: glibc_floor.sh DEB..." >&2; exit 2; }
src=$(cd "$(dirname "$0")/../.." && pwd)
floor=2.17
for tool in dpkg-deb readelf cmake; do
  command -v "$tool" >/dev/null || { echo "glibc_floor.sh: $tool is missing" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
checked=0

for deb in "$@"; do
  name=$(basename "$deb" .deb)
  tree=$work/$name
  mkdir -p "$tree"
  dpkg-deb -x "$deb" "$tree" || { echo "FAIL: $deb: cannot unpack"; failures=$((failures + 1)); continue; }
  elves=0
  while IFS= read -r -d '' f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    elves=$((elves + 1))
    checked=$((checked + 1))
    if cmake -DFILE="$f" -DREADELF=readelf "-DALLOWED_NEEDED=libqel_driver[.]so[.]1" -DGLIBC_FLOOR=$floor \
         -P "$src/tests/packaging/check_runtime_needs.cmake" >"$work/check.log" 2>&1; then
      sed -n "s|^-- .*: newest glibc version needed \(.*\) (floor.*|  $name: ${f#"$tree"} needs glibc \1|p" "$work/check.log"
    else
      echo "FAIL: $name: ${f#"$tree"}:"
      sed 's/^/  /' "$work/check.log"
      failures=$((failures + 1))
    fi
  done < <(find "$tree" -type f -print0 | sort -z)
  [ "$elves" -gt 0 ] || echo "  $name: no ELF files"
done

if [ "$failures" -eq 0 ]; then
  echo "glibc floor: $checked ELF files in $# packages need glibc $floor at most, and libc alone"
fi
exit "$failures"
