#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders the demo's output as a PNG for the front page: runs the demo, sets
# its lines in a monospace page and photographs it with a headless chromium
# (Debian's chromium package). By hand, after the demo preset:
#   tools/demo/demo_picture.sh build/demo/tools/qel-car-sim build/demo/tools/qel-send docs/demo.png
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: demo_picture.sh QEL_CAR_SIM QEL_SEND OUT.png" >&2; exit 2; }
command -v chromium >/dev/null ||
  { echo "demo_picture.sh: chromium is missing (apt-get install chromium)" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
out=$(realpath -m "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$here/demo.sh" "$1" "$2" >"$work/demo.txt" 2>&1
# The temporary link's name changes from run to run; the picture says CAR.
sed -i 's#/tmp/tmp\.[A-Za-z0-9]*/car#CAR#' "$work/demo.txt"
lines=$(wc -l <"$work/demo.txt")
{
  echo '<!DOCTYPE html><html><head><meta charset="utf-8"><style>'
  echo 'body{margin:0;background:#1e1e1e}'
  echo 'pre{margin:0;padding:14px 18px;font:14px/1.35 "DejaVu Sans Mono",monospace;color:#d4d4d4}'
  echo '.c{color:#7fd17f}.a{color:#8ab4f8}.h{color:#e5c07b}'
  echo '</style></head><body><pre>'
  sed -e 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g' \
      -e 's#^\( controller |.*\)#<span class="c">\1</span>#' \
      -e 's#^\(application |.*\)#<span class="a">\1</span>#' \
      -e 's#^\(==.*\|demo passed.*\)#<span class="h">\1</span>#' "$work/demo.txt"
  echo '</pre></body></html>'
} >"$work/demo.html"
height=$(( lines * 19 + 34 ))
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir="$work/profile" \
  --window-size=880,"$height" --screenshot="$out" "file://$work/demo.html" >"$work/chromium.log" 2>&1 ||
  { cat "$work/chromium.log" >&2; exit 1; }
echo "demo_picture.sh: $out"
