#!/usr/bin/env bash
# The real programs end to end: the simulator on one side, qel-send on the
# other, and what the simulator understood.
#   tools_e2e.sh QEL_CAR_SIM QEL_SEND
# QEL_RUN, if set, prefixes both programs (an emulator for cross builds).
set -uo pipefail
sim=$1
send=$2
run=(${QEL_RUN:-})
# shellcheck source=../tools/sim_session.sh
. "$(dirname "$0")/../tools/sim_session.sh"
work=$(mktemp -d)
trap 'kill_sim; rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

expect_line() { # LOG LINE
  grep -qxF -- "$2" "$1" || fail "missing line '$2' in: $(cat "$1")"
}

# 1. Pairs on the command line, through a fixed link name.
link="$work/car"
start_sim "$work/sim1.log" --link "$link" --frames 3 --idle-ms 5000 || exit 1
[ -L "$link" ] || fail "no link at $link"
"${run[@]}" "$send" "$link" 300 200 0 0 65535 65535 >"$work/send1.log" 2>&1 || fail "qel-send exited $?"
stop_sim
[ "$sim_status" -eq 0 ] || fail "simulator exited $sim_status"
expect_line "$work/sim1.log" "frame 1: a=300 b=200 check=f5 ok"
expect_line "$work/sim1.log" "frame 2: a=0 b=0 check=00 ok"
expect_line "$work/sim1.log" "frame 3: a=65535 b=65535 check=fc ok"
[ "$(tail -n 1 "$work/sim1.log")" = "received 3 frames: 3 good, 0 bad, 0 bytes skipped" ] ||
  fail "summary: $(tail -n 1 "$work/sim1.log")"
[ -e "$link" ] && fail "link left behind"
expect_line "$work/send1.log" "00 aa 2c 01 c8 00 f5 55 "
head -n 3 "$work/send1.log" | tr '\n' '|' | grep -qxF "Open Serial port success! |fcntl=0|set done!|" ||
  fail "start-up lines: $(head -n 3 "$work/send1.log")"

# 2. Pairs from standard input, a malformed line skipped; the simulator
#    ends on idle.
start_sim "$work/sim2.log" --idle-ms 1500 || exit 1
printf '1 2\nforward\n\n3 70000\n40000 5\n' |
  "${run[@]}" "$send" --interval-ms 10 "$device" - >"$work/send2.log" 2>"$work/send2.err"
send_status=$?
stop_sim
[ "$send_status" -eq 3 ] || fail "qel-send with bad lines exited $send_status, not 3"
grep -q '^qel-send: line 2: ' "$work/send2.err" || fail "line 2 not reported: $(cat "$work/send2.err")"
grep -q '^qel-send: line 4: ' "$work/send2.err" || fail "line 4 not reported: $(cat "$work/send2.err")"
[ "$(wc -l <"$work/send2.err")" -eq 2 ] || fail "stderr: $(cat "$work/send2.err")"
expect_line "$work/sim2.log" "frame 1: a=1 b=2 check=03 ok"
expect_line "$work/sim2.log" "frame 2: a=40000 b=5 check=e1 ok"
[ "$(tail -n 1 "$work/sim2.log")" = "received 2 frames: 2 good, 0 bad, 0 bytes skipped" ] ||
  fail "summary: $(tail -n 1 "$work/sim2.log")"

# 3. SIGTERM ends the simulator with its summary; garbage on the line is
#    skipped and a torn frame is bad.
start_sim "$work/sim3.log" || exit 1
printf '\x13\x37\x00\xaa\x2c\x01\x00\xaa\x2c\x01\xc8\x00\xf5\x55' >"$device"
sleep 0.3
kill -TERM "$sim_pid"
stop_sim
[ "$sim_status" -eq 1 ] || fail "simulator with a bad frame exited $sim_status, not 1"
expect_line "$work/sim3.log" "frame 2: a=300 b=200 check=f5 ok"
[ "$(tail -n 1 "$work/sim3.log")" = "received 2 frames: 1 good, 1 bad, 2 bytes skipped" ] ||
  fail "summary: $(tail -n 1 "$work/sim3.log")"

# 4. Start-up failure: exit 1, the library's line, nothing else.
"${run[@]}" "$send" /dev/qel-no-such-port 1 2 >"$work/send4.log" 2>&1
status=$?
[ "$status" -eq 1 ] || fail "qel-send on a missing port exited $status, not 1"
[ "$(cat "$work/send4.log")" = "can't not open the Serial port! " ] || fail "output: $(cat "$work/send4.log")"

[ "$failures" -eq 0 ] && echo "tools end to end: all passed"
exit "$failures"
