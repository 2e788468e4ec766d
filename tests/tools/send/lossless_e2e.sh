#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# No frame lost: a stream far larger than the port's buffer, from standard
# input and from the command line, arrives whole and complete. (The tools page's
# figure for 200,000 frames comes from bench/lossless_rate.sh.)
#   lossless_e2e.sh QEL_CAR_SIM QEL_SEND [FRAMES]
set -uo pipefail
. "$(dirname "$0")/../tools_lib.sh"
frames=${3:-20000}

seq "$frames" | awk '{ print $1 % 65536, ($1 * 7) % 65536 }' >"$work/pairs"
start_quiet_sim "$work/sim1.log" "$work/car1" --quiet --frames "$frames" --idle-ms 20000 || exit 1
"${run[@]}" "$send" "$work/car1" - <"$work/pairs" >/dev/null 2>"$work/send1.err"
expect_status "qel-send - with $frames frames" $? 0
stop_sim
expect_status "simulator" "$sim_status" 0
expect_last "$work/sim1.log" "received $frames frames: $frames good, 0 bad, 0 bytes skipped"
expect_match "$work/send1.err" "^qel-send: sent $frames frames to $work/car1 in [0-9.]+ s$"

n=$((frames / 4))
start_quiet_sim "$work/sim2.log" "$work/car2" --quiet --frames "$n" --idle-ms 20000 || exit 1
# shellcheck disable=SC2046
"${run[@]}" "$send" -q "$work/car2" $(pairs "$n")
expect_status "qel-send with $n pairs as arguments" $? 0
stop_sim
expect_last "$work/sim2.log" "received $n frames: $n good, 0 bad, 0 bytes skipped"

finish "lossless sending"
