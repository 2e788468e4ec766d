#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# User-space instructions per frame, counted by callgrind inside each job's
# function only, and the ratios against the floor.
#   instruction_ratios.sh FRAME_COST_BINARY [FRAMES] [MAX_RATIO]
# Exits 1 when send_cmd costs more than MAX_RATIO times the floor, and 2
# when a measurement failed.
set -euo pipefail
bin=$1
frames=${2:-2000}
max_ratio=${3:-1.5}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

count() { # job function
  if ! valgrind --tool=callgrind --callgrind-out-file="$out/$1.out" \
      --toggle-collect="qel_bench::job_$2*" "$bin" "$1" "$frames" 2>"$out/$1.log" >/dev/null; then
    echo "measuring $1 failed:" >&2
    cat "$out/$1.log" >&2
    exit 2
  fi
  local n
  n=$(sed -n 's/^==[0-9]*== Collected : \([0-9]*\).*/\1/p' "$out/$1.log")
  if ! [[ $n =~ ^[0-9]+$ ]] || [ "$n" -eq 0 ]; then
    echo "measuring $1 gave no instruction count:" >&2
    cat "$out/$1.log" >&2
    exit 2
  fi
  echo "$n"
}

floor_ir=$(count floor floor)
library_ir=$(count library library)
printf_ir=$(count printf printf_per_byte)

awk -v n="$frames" -v f="$floor_ir" -v l="$library_ir" -v p="$printf_ir" -v max="$max_ratio" 'BEGIN {
  printf "instructions per frame (%d frames, callgrind):\n", n
  printf "  floor (write + fwrite of a ready trace + fflush) %8.1f\n", f / n
  printf "  send_cmd                                         %8.1f  = %.2fx floor\n", l / n, l / f
  printf "  printf per byte, then fflush                     %8.1f  = %.2fx floor, %.1fx send_cmd\n", p / n, p / f, p / l
  if (l / f > max) { printf "send_cmd exceeds %.2fx the floor\n", max; exit 1 }
}'
