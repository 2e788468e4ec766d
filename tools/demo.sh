#!/usr/bin/env bash
# Starts the simulated controller, drives it through qel-send, and shows
# both ends of the line. Exits non-zero if any frame was bad or missing.
#   demo.sh QEL_CAR_SIM QEL_SEND
# QEL_RUN, if set, prefixes both programs (an emulator for cross builds).
set -euo pipefail
sim=$1
send=$2
run=(${QEL_RUN:-})
# shellcheck source=sim_session.sh
. "$(dirname "$0")/sim_session.sh"
work=$(mktemp -d)
trap 'kill_sim; rm -rf "$work"' EXIT

# A = throttle, B = steering (1500 is centre): straight, right, left,
# straight again, and stop.
pairs=(300 1500  300 1800  300 1200  300 1500  0 1500)
expected=$(( ${#pairs[@]} / 2 ))

start_sim "$work/sim.log" --frames "$expected" --idle-ms 5000

echo "== application: qel-send --interval-ms 100 $device ${pairs[*]}"
"${run[@]}" "$send" --interval-ms 100 "$device" "${pairs[@]}"
echo

stop_sim
echo "== controller: qel-car-sim"
cat "$work/sim.log"

summary=$(tail -n 1 "$work/sim.log")
if [ "$sim_status" -ne 0 ] || [ "$summary" != "received $expected frames: $expected good, 0 bad, 0 bytes skipped" ]; then
  echo "demo: expected $expected good frames and nothing else" >&2
  exit 1
fi
