#!/usr/bin/env bash
# Starts the simulated controller, drives it through qel-send, and shows
# both ends of the line. Exits non-zero if any frame was bad or missing.
#   demo.sh QEL_CAR_SIM QEL_SEND
# QEL_RUN, if set, prefixes both programs (an emulator for cross builds).
set -euo pipefail
sim=$1
send=$2
run=(${QEL_RUN:-})

work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A = throttle, B = steering (1500 is centre): straight, right, left,
# straight again, and stop.
pairs=(300 1500  300 1800  300 1200  300 1500  0 1500)
expected=$(( ${#pairs[@]} / 2 ))

"${run[@]}" "$sim" --frames "$expected" --idle-ms 5000 >"$work/sim.log" 2>&1 &
sim_pid=$!

device=
for _ in $(seq 100); do
  device=$(sed -n 's/^listening on //p' "$work/sim.log")
  [ -n "$device" ] && break
  sleep 0.05
done
if [ -z "$device" ]; then
  echo "demo: the simulator did not start" >&2
  cat "$work/sim.log" >&2
  exit 1
fi

echo "== application: qel-send --interval-ms 100 $device ${pairs[*]}"
"${run[@]}" "$send" --interval-ms 100 "$device" "${pairs[@]}"
echo

sim_status=0
wait "$sim_pid" || sim_status=$?
sim_pid=
echo "== controller: qel-car-sim"
cat "$work/sim.log"

summary=$(tail -n 1 "$work/sim.log")
if [ "$sim_status" -ne 0 ] || [ "$summary" != "received $expected frames: $expected good, 0 bad, 0 bytes skipped" ]; then
  echo "demo: expected $expected good frames and nothing else" >&2
  exit 1
fi
