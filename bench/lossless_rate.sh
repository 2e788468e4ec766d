#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Lossless sending rate: FRAMES frames from standard input into the
# simulator, as fast as the pty takes them, RUNS times. Prints each run's
# rate and fails if any frame is lost or bad.
#   lossless_rate.sh QEL_CAR_SIM QEL_SEND [FRAMES] [RUNS]
set -uo pipefail
sim=$1
send=$2
frames=${3:-200000}
runs=${4:-5}
run=(${QEL_RUN:-})
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seq "$frames" | awk '{ print $1 % 65536, ($1 * 7) % 65536 }' >"$work/pairs"
status=0
for i in $(seq "$runs"); do
  "${run[@]}" "$sim" --quiet --link "$work/car" --frames "$frames" --idle-ms 30000 >"$work/sim.log" 2>&1 &
  pid=$!
  for _ in $(seq 400); do [ -L "$work/car" ] && break; sleep 0.025; done
  "${run[@]}" "$send" "$work/car" - <"$work/pairs" >/dev/null 2>"$work/send.err"
  wait "$pid"
  got=$(tail -n 1 "$work/sim.log")
  seconds=$(sed -n 's/.* in \([0-9.]*\) s$/\1/p' "$work/send.err")
  rate=$(awk -v n="$frames" -v s="$seconds" 'BEGIN { printf "%.0f", n / s }')
  echo "run $i: $frames frames in $seconds s, $rate frames/s; $got"
  [ "$got" = "received $frames frames: $frames good, 0 bad, 0 bytes skipped" ] || status=1
done
exit "$status"
