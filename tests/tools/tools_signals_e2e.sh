#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How the tools end: signals, a line that hangs up, a broken or full
# standard output, unreadable input. Each ends with its message, its summary
# and its exit status, never silently and never killed by SIGPIPE.
#   tools_signals_e2e.sh QEL_CAR_SIM QEL_SEND
set -uo pipefail
set -m # background programs get SIGINT like foreground ones
. "$(dirname "$0")/tools_lib.sh"
exec 3>&2 2>"$work/job-notices" # bash's job notices are noise here

# One simulator serves every run below: it keeps the line up between them.
start_sim "$work/sim.log" --link "$work/car" || exit 1
car=$work/car
many=$(pairs 100)

# 1. SIGINT, SIGTERM, SIGHUP: stop, flush the trace of every frame sent,
#    summary "sent N of M", 128 + the signal.
for case in INT:130 TERM:143 HUP:129; do
  sig=${case%%:*} want=${case##*:}
  # shellcheck disable=SC2086
  "${run[@]}" "$send" --interval-ms 50 "$car" $many >"$work/sig.out" 2>"$work/sig.err" &
  pid=$!
  wait_until has_traces "$work/sig.out" 3 || fail "SIG$sig: no frames sent"
  kill -"$sig" "$pid"
  wait "$pid"
  expect_status "qel-send on SIG$sig" $? "$want"
  n=$(grep -c '^the send buff is:$' "$work/sig.out")
  expect_match "$work/sig.err" "^qel-send: sent $n of 100 frames to $car in [0-9.]+ s \(stopped by SIG$sig\)$"
  # Every trace is whole: three lines a frame, after the three start-up lines.
  [ "$(wc -l <"$work/sig.out")" -eq $((3 + 3 * n)) ] || fail "SIG$sig: trace cut: $(tail -n 2 "$work/sig.out")"
done

# 2. A signal ignored when the tool started (nohup) stays ignored.
(trap '' HUP; exec "${run[@]}" "$send" --interval-ms 50 "$car" $many >"$work/nohup.out" 2>"$work/nohup.err") &
pid=$!
wait_until has_traces "$work/nohup.out" 2 || fail "nohup: no frames sent"
kill -HUP "$pid"
sleep 0.2
kill -0 "$pid" 2>/dev/null || fail "qel-send under nohup ended on SIGHUP"
kill -TERM "$pid"
wait "$pid"
expect_status "qel-send under nohup, then SIGTERM" $? 143

# 3. SIGINT while waiting for standard input.
mkfifo "$work/fifo"
"${run[@]}" "$send" "$car" - <"$work/fifo" >"$work/fifo.out" 2>"$work/fifo.err" &
pid=$!
exec 4>"$work/fifo"
echo "1 2" >&4
wait_until has_traces "$work/fifo.out" 1 || fail "stdin: frame not sent"
kill -INT "$pid"
wait "$pid"
expect_status "qel-send on SIGINT while reading" $? 130
exec 4>&-
expect_match "$work/fifo.err" "^qel-send: sent 1 frame to $car in [0-9.]+ s \(stopped by SIGINT\)$"

# 4. A reader that goes away: a message and a status, not SIGPIPE. The
# library writes its start-up lines in two calls (the open, then the line
# settings), so a reader that leaves after two lines may be gone before the
# start-up ends, and a slow (emulated) run then reports the error there. Five
# lines take the start-up's three and part of the first frame's trace: the
# reader can only leave while frames are being sent.
# shellcheck disable=SC2086
"${run[@]}" "$send" --interval-ms 5 "$car" $many 2>"$work/pipe.err" | head -n 5 >/dev/null
status=${PIPESTATUS[0]}
expect_status "qel-send | head -5" "$status" 5
expect_match "$work/pipe.err" "^qel-send: write error on standard output after [0-9]+ of 100 frames: Broken pipe$"

# 5. A full standard output: found before anything is sent.
"${run[@]}" "$send" "$car" 1 2 >/dev/full 2>"$work/full.err"
expect_status "qel-send >/dev/full" $? 5
expect_line "$work/full.err" "qel-send: write error on standard output: No space left on device"

# 6. A closed standard output: refused, and no trace text reaches the line.
"${run[@]}" "$send" "$car" 1 2 >&- 2>"$work/closed.err"
expect_status "qel-send >&-" $? 5
expect_line "$work/closed.err" "qel-send: standard output: Bad file descriptor"
"${run[@]}" "$send" -q "$car" 3 4 >&- 2>"$work/closed-quiet.err"
expect_status "qel-send -q >&-" $? 0

# 7. Standard input that cannot be read.
"${run[@]}" "$send" "$car" - <"$work" >/dev/null 2>"$work/dir.err"
expect_status "qel-send - <directory" $? 5
expect_line "$work/dir.err" "qel-send: cannot read standard input after 0 lines: Is a directory"

kill -TERM "$sim_pid"
stop_sim
expect_status "simulator on SIGTERM" "$sim_status" 143
# Nothing but whole frames reached the line.
expect_match "$work/sim.log" "^received [0-9]+ frames: [0-9]+ good, 0 bad, 0 bytes skipped$"
[ -e "$car" ] && fail "link left behind"

# 8. The line hangs up: the simulator goes after 3 frames; qel-send stops,
#    says how many went out, and fails.
start_sim "$work/sim8.log" --frames 3 || exit 1
# shellcheck disable=SC2086
"${run[@]}" "$send" --interval-ms 20 "$device" $many >/dev/null 2>"$work/hup.err"
expect_status "qel-send on a line that hung up" $? 4
expect_match "$work/hup.err" "^qel-send: $device: the line hung up after [0-9]+ of 100 frames$"
stop_sim

# 9. The simulator on each signal, and on a reader that went away: the
#    summary in every case, and the link removed.
for case in INT:130 TERM:143 HUP:129; do
  sig=${case%%:*} want=${case##*:}
  start_sim "$work/simsig.log" --link "$work/car9" || exit 1
  "${run[@]}" "$send" "$work/car9" 1 2 >/dev/null 2>"$work/simsig.err"
  send_status=$?
  wait_until grep -q '^frame 1' "$work/simsig.log" ||
    fail "SIG$sig: no frame; qel-send exited $send_status: $(cat "$work/simsig.err")"
  kill -"$sig" "$sim_pid"
  stop_sim
  expect_status "simulator on SIG$sig" "$sim_status" "$want"
  expect_last "$work/simsig.log" "received 1 frame: 1 good, 0 bad, 0 bytes skipped"
  [ -e "$work/car9" ] && fail "SIG$sig: link left behind"
done
( "${run[@]}" "$sim" --link "$work/car10" 2>"$work/sim10.err" | head -n 1 >/dev/null
  echo "${PIPESTATUS[0]}" >"$work/sim10.status" ) &
others+=($!)
wait_until test -L "$work/car10" || fail "simulator | head: no link"
# shellcheck disable=SC2086
"${run[@]}" "$send" --interval-ms 5 "$work/car10" $many >/dev/null 2>&1
wait_until test -s "$work/sim10.status" || fail "simulator | head: still running"
expect_status "simulator | head -1" "$(cat "$work/sim10.status")" 3
expect_line "$work/sim10.err" "qel-car-sim: write error on standard output: Broken pipe"
expect_match "$work/sim10.err" "^received [0-9]+ frames?: "
[ -e "$work/car10" ] && fail "simulator | head: link left behind"

exec 2>&3
finish "tools on signals and broken pipes"
