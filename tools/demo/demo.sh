#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Starts the simulated controller, drives it through qel-send, and shows
# both ends of the line as they happen, interleaved in time order. Ends with
# one line saying whether it passed; exits non-zero if any frame was bad or
# missing.
#   demo.sh QEL_CAR_SIM QEL_SEND
# QEL_RUN, if set, prefixes both programs (an emulator for cross builds).
set -euo pipefail
sim=$1
send=$2
run=(${QEL_RUN:-})
work=$(mktemp -d)
trap 'kill "$controller" 2>/dev/null || true; rm -rf "$work"' EXIT

# Example values only: A and B mean what the car's controller makes of them.
pairs=(300 1500  300 1800  300 1200  300 1500  0 1500)
expected=$(( ${#pairs[@]} / 2 ))
link=$work/car

echo "== application: qel-send --interval-ms 300 CAR ${pairs[*]}"
echo "== controller:  qel-car-sim --link CAR --frames $expected   (CAR: a link to its pty)"
echo

# The controller, its lines marked as they come.
( set +e
  "${run[@]}" "$sim" --link "$link" --frames "$expected" --idle-ms 30000 2>&1 |
    tee "$work/sim.log" | sed -u 's/^/ controller | /'
  echo "${PIPESTATUS[0]}" >"$work/sim.status" ) &
controller=$!
for _ in $(seq 1200); do
  [ -L "$link" ] && break
  sleep 0.025
done

set +e
"${run[@]}" "$send" --interval-ms 300 "$link" "${pairs[@]}" 2>"$work/send.err" | sed -u 's/^/application | /'
send_status=${PIPESTATUS[0]}
set -e
wait "$controller"
sed 's/^/application | /' "$work/send.err"
echo

sim_status=$(cat "$work/sim.status")
sent=$(sed -n 's/^qel-send: sent \([0-9]*\) frames to .*/\1/p' "$work/send.err")
read -r received good bad < <(sed -n 's/^received \([0-9]*\) frames: \([0-9]*\) good, \([0-9]*\) bad, .*/\1 \2 \3/p' "$work/sim.log")
if [ "$send_status" -eq 0 ] && [ "$sim_status" -eq 0 ] && [ "${sent:-0}" -eq "$expected" ] &&
   [ "${good:-0}" -eq "$expected" ] && [ "${received:-0}" -eq "$expected" ] && [ "${bad:-1}" -eq 0 ]; then
  echo "demo passed: $sent frames sent, $received received, $bad bad"
else
  echo "demo FAILED: ${sent:-0} frames sent, ${received:-0} received, ${bad:-?} bad" \
    "(qel-send exit $send_status, qel-car-sim exit $sim_status)" >&2
  exit 1
fi
