#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qel-send driving a car: only the lines someone wrote become commands, the
# stop frame goes last on every way out, the deadman, the keepalive, the
# recording played in a loop, reconnecting after a hang-up, and refusing a
# terminal in use. What the simulator received is the proof; no check
# depends on how fast the machine is.
#   send_driving_e2e.sh QEL_CAR_SIM QEL_SEND
set -uo pipefail
set -m # background programs get SIGINT like foreground ones
. "$(dirname "$0")/../tools_lib.sh"
exec 3>&2 2>"$work/job-notices" # bash's job notices are noise here

stop=9,9 # the stop frame of every run; its trace line is "a=9 b=9"

# last_three LOG PAIR: the last three frames are all PAIR.
last_three() { [ "$(received "$1" | tail -n 3 | tr '\n' '|')" = "$2|$2|$2|" ]; }
# lines_at_least FILE TEXT N: TEXT is on N lines of FILE or more.
lines_at_least() { [ "$(grep -cF -- "$2" "$1")" -ge "$3" ]; }

# sim_until_stop LOG: waits for the stop frame, then ends the simulator.
sim_until_stop() {
  wait_until ends_with_stop "$1" || fail "no stop frame at the end: $(shape "$1")"
  kill -TERM "$sim_pid"
  stop_sim
}

# 1. On standard input a line is exactly "A B": "TIME A B" is malformed,
#    nothing is sent for it, and the status is 3. A trailing CR, blank
#    lines and comments are fine, on standard input and in recordings.
start_sim "$work/in.log" || exit 1
printf '1 2 3\n# warm-up\r\n\n  # indented comment\n4 5\r\n\r\n6 7 8\n0 1\n' |
  "${run[@]}" "$send" --stop=$stop "$device" - >/dev/null 2>"$work/in.err"
expect_status "qel-send - with timed lines" $? 3
sim_until_stop "$work/in.log"
[ "$(shape "$work/in.log")" = "4 5|0 1|9 9|" ] || fail "stdin sent: $(shape "$work/in.log")"
expect_line "$work/in.err" 'qel-send: line 1: expected "A B" with A and B in 0..65535, got "1 2 3"'
expect_line "$work/in.err" 'qel-send: line 7: expected "A B" with A and B in 0..65535, got "6 7 8"'
[ "$(grep -c ': line ' "$work/in.err")" -eq 2 ] || fail "stdin: $(cat "$work/in.err")"
expect_match "$work/in.err" "^qel-send: sent 2 frames to $device in [0-9.]+ s; stop frame sent$"

# A negative value is named, as on the command line.
start_sim "$work/neg.log" || exit 1
printf '1 2\n3 4\n-5 7\n8 -9\n' | "${run[@]}" "$send" "$device" - >/dev/null 2>"$work/neg.err"
expect_status "qel-send - with negative values" $? 3
kill -TERM "$sim_pid"
stop_sim
expect_line "$work/neg.err" "qel-send: line 3: A is negative (-5); values are 0..65535"
expect_line "$work/neg.err" "qel-send: line 4: B is negative (-9); values are 0..65535"

# A recording whose time goes back, or that holds no frame, sends nothing:
# status 1, and the message names the line or says why.
printf '0.100000 1 2\n0.200000 3 4\n0.150000 5 6\n' >"$work/back.log"
"${run[@]}" "$send" --replay "$work/back.log" /nonexistent >"$work/back.out" 2>"$work/back.err"
expect_status "qel-send --replay, a time going back" $? 1
expect_line "$work/back.err" "qel-send: $work/back.log: line 3: the time goes back (0.150000 s after 0.200000 s); a recording's times only go forward"
printf '# nothing yet\n\n' | "${run[@]}" "$send" --replay - /nonexistent >"$work/empty.out" 2>"$work/empty.err"
expect_status "qel-send --replay of an empty recording" $? 1
expect_line "$work/empty.err" "qel-send: standard input: no frames in the recording; nothing to replay"
[ -s "$work/back.out" ] || [ -s "$work/empty.out" ] && fail "a refused recording printed: $(cat "$work/back.out" "$work/empty.out")"

# A planner that does not flush: its lines come in a burst after a silence
# longer than the deadman, which qel-send points out once. Each burst is one
# write (coreutils' printf, which buffers a pipe's output: bash's own writes
# line by line, and a busy machine may show qel-send each line alone).
start_sim "$work/burst.log" || exit 1
{ sleep 0.4; env printf '1 1\n2 2\n3 3\n'; sleep 0.4; env printf '4 4\n5 5\n'; } |
  "${run[@]}" "$send" --stop=$stop --deadman=200 "$device" - >/dev/null 2>"$work/burst.err"
expect_status "qel-send, a burst after a silence" $? 0
sim_until_stop "$work/burst.log"
# Which of the two bursts is seen first as one depends on how soon qel-send
# is up on a busy machine; the note comes once, for one of them.
expect_match "$work/burst.err" "^qel-send: [23] commands came at once after [0-9.]+ s without input; the planner upstream must flush each line \(python3 -u, stdbuf -oL\)$"
[ "$(grep -c "came at once" "$work/burst.err")" -eq 1 ] || fail "the burst note came more than once: $(cat "$work/burst.err")"

printf '# made on a PC\r\n0.000000 11 12\r\n\r\n0.010000 13 14\r\n' >"$work/crlf.log"
start_sim "$work/crlf-sim.log" || exit 1
"${run[@]}" "$send" --stop=$stop --replay "$work/crlf.log" "$device" >/dev/null 2>"$work/crlf.err"
expect_status "qel-send --replay of a CRLF file" $? 0
sim_until_stop "$work/crlf-sim.log"
[ "$(shape "$work/crlf-sim.log")" = "11 12|13 14|9 9|" ] || fail "CRLF replay sent: $(shape "$work/crlf-sim.log")"

# 2. The stop frame goes last on every way out while the line takes frames,
#    and the exit status is what it was without it.
mkfifo "$work/fifo"
# way_out NAME WANT_STATUS WANT_SHAPE: after the run that the caller started
# in the background as $pid, with its stderr in $work/way.err.
way_out() {
  wait "$pid"
  expect_status "$1" $? "$2"
  sim_until_stop "$work/way.log"
  [ "$(shape "$work/way.log")" = "$3" ] || fail "$1: sent $(shape "$work/way.log"), not $3"
  expect_match "$work/way.err" "; stop frame sent$"
}
start_sim "$work/way.log" || exit 1
"${run[@]}" "$send" --stop=$stop "$device" 1 1 2 2 >/dev/null 2>"$work/way.err" &
pid=$!
way_out "end of the arguments" 0 "1 1|2 2|9 9|"
for case in INT:130 TERM:143 HUP:129; do
  sig=${case%%:*} want=${case##*:}
  start_sim "$work/way.log" || exit 1
  "${run[@]}" "$send" --stop=$stop "$device" - <"$work/fifo" >/dev/null 2>"$work/way.err" &
  pid=$!
  exec 4>"$work/fifo"
  echo "1 1" >&4
  wait_until has_frames "$work/way.log" 1 || fail "SIG$sig: no frame"
  kill -"$sig" "$pid"
  way_out "SIG$sig while reading" "$want" "1 1|9 9|"
  exec 4>&-
  expect_match "$work/way.err" "\(stopped by SIG$sig\); stop frame sent$"
done
start_sim "$work/way.log" || exit 1
"${run[@]}" "$send" --stop=$stop "$device" - <"$work" >/dev/null 2>"$work/way.err" &
pid=$!
way_out "a read error" 5 "9 9|"
expect_line "$work/way.err" "qel-send: cannot read standard input after 0 lines: Is a directory"
start_sim "$work/way.log" || exit 1
printf 'left\n1 1\n' | "${run[@]}" "$send" --stop=$stop "$device" - >/dev/null 2>"$work/way.err" &
pid=$!
way_out "malformed lines" 3 "1 1|9 9|"
# A reader that went away: the status is 5, and the stop frame still goes.
start_sim "$work/way.log" || exit 1
# shellcheck disable=SC2046
"${run[@]}" "$send" --stop=$stop -i 5 "$device" $(pairs 100) 2>"$work/way.err" | head -n 2 >/dev/null
expect_status "a reader that went away" "${PIPESTATUS[0]}" 5
sim_until_stop "$work/way.log"
shape "$work/way.log" | grep -qxE '([0-9]+ [0-9]+\|)*9 9\|' || fail "a reader that went away: sent $(shape "$work/way.log")"
expect_match "$work/way.err" "^qel-send: write error on standard output( after [0-9]+ of 100 frames)?: Broken pipe$"
# In the summary, or on its own line when the reader went before the first frame.
expect_match "$work/way.err" "(; |^qel-send: )stop frame sent$"
# A line that hung up takes nothing more: the summary says the stop frame
# did not go, and the status stays 4.
start_sim "$work/hup.log" --frames 2 || exit 1
"${run[@]}" "$send" --stop=$stop -i 20 "$device" $(pairs 50) >/dev/null 2>"$work/hup.err"
expect_status "qel-send --stop on a line that hung up" $? 4
stop_sim
expect_match "$work/hup.err" "; stop frame not sent \(the line is down\)$"

# 3. The deadman sends the stop frame once when commands stop coming, and
#    the next command resumes the run; with --repeat, the stop frame is what
#    repeats until then. (A busy machine may let the deadman fire before
#    the first command too, or again before the end: the shapes allow it.)
start_sim "$work/dead.log" || exit 1
"${run[@]}" "$send" --stop=$stop --deadman=100 "$device" - <"$work/fifo" >/dev/null 2>"$work/dead.err" &
pid=$!
exec 4>"$work/fifo" # the input ends when this closes
echo "1 1" >&4
wait_until grep -q "no command for 100 ms: stop frame sent" "$work/dead.err" || fail "the deadman did not fire"
wait_until ends_with_stop "$work/dead.log" || fail "deadman: $(shape "$work/dead.log")"
echo "2 2" >&4
has_pair() { received "$1" | grep -qxF -- "$2"; }
wait_until has_pair "$work/dead.log" "2 2" || fail "no command after the deadman"
exec 4>&-
wait "$pid"
expect_status "qel-send --deadman" $? 0
sim_until_stop "$work/dead.log"
shape "$work/dead.log" | grep -qxE '(9 9\|)?1 1\|9 9\|2 2\|9 9\|' || fail "deadman sent: $(shape "$work/dead.log")"
[ "$(count_of "$work/dead.log" "9 9")" -le 4 ] || fail "the deadman fired more than once a silence: $(received "$work/dead.log" | tr '\n' '|')"
expect_match "$work/dead.err" "^qel-send: sent 2 frames to $device in [0-9.]+ s, [0-9]+ deadman stops?; stop frame sent$"

start_sim "$work/rep.log" || exit 1
"${run[@]}" "$send" --stop=$stop --deadman=300 --repeat=50 "$device" - <"$work/fifo" >/dev/null 2>"$work/rep.err" &
pid=$!
exec 4>"$work/fifo"
echo "1 1" >&4
wait_until grep -q "no command for 300 ms" "$work/rep.err" || fail "--repeat: the deadman did not fire"
wait_until last_three "$work/rep.log" "9 9" ||
  fail "--repeat: the stop frame does not repeat: $(shape "$work/rep.log")"
echo "2 2" >&4
wait_until last_three "$work/rep.log" "2 2" ||
  fail "--repeat: the command does not repeat: $(shape "$work/rep.log")"
exec 4>&-
wait "$pid"
expect_status "qel-send --repeat --deadman" $? 0
sim_until_stop "$work/rep.log"
shape "$work/rep.log" | grep -qxE '(9 9\|)?1 1\|9 9\|2 2\|(9 9\|)?' || fail "--repeat sent: $(shape "$work/rep.log")"
expect_match "$work/rep.err" "^qel-send: sent 2 frames to $device in [0-9.]+ s, [0-9]+ repeats, [0-9]+ deadman stops?; stop frame sent$"

# 4. The keepalive at 50 Hz. Its slots are the schedule's, held by its unit
#    test on a fake clock; here the rate is only printed as a figure, and
#    the check is that the frame repeats at all.
start_sim "$work/rate.log" -t z || exit 1
(echo "5 5"; sleep 3) | "${run[@]}" "$send" --repeat=50 "$device" - >/dev/null 2>"$work/rate.err"
expect_status "qel-send --repeat=50" $? 0
wait_until grep -q "repeats$" "$work/rate.err"
sleep 0.2 # the last frames reach the simulator
kill -TERM "$sim_pid"
stop_sim
n=$(count_of "$work/rate.log" "5 5")
rate=$(sed -nE 's/^\(([0-9.]+)\) frame .*/\1/p' "$work/rate.log" |
  awk 'NR == 1 { first = $1 } { last = $1 } END { if (NR > 1) printf "%.2f", (NR - 1) / (last - first); else print 0 }')
read -r repeats seconds < <(sed -nE 's/^qel-send: sent 1 frame to .* in ([0-9.]+) s, ([0-9]+) repeats$/\2 \1/p' "$work/rate.err")
echo "figure: --repeat=50: $n frames received, $rate frames/s at the simulator; $repeats repeats in $seconds s sent"
[ "$n" -ge 2 ] || fail "--repeat=50: the frame did not repeat ($n frames received)"

# With --replay, the latest recorded frame repeats until the next is due.
printf '0.000000 1 1\n1.000000 2 2\n' >"$work/two.log"
start_sim "$work/rrep.log" || exit 1
"${run[@]}" "$send" --stop=$stop --repeat=50 --replay "$work/two.log" "$device" >/dev/null 2>"$work/rrep.err"
expect_status "qel-send --repeat --replay" $? 0
sim_until_stop "$work/rrep.log"
[ "$(shape "$work/rrep.log")" = "1 1|2 2|9 9|" ] || fail "--repeat --replay sent: $(shape "$work/rrep.log")"
[ "$(count_of "$work/rrep.log" "1 1")" -ge 3 ] || fail "--repeat --replay: the first frame did not repeat"

# 5. --loop plays the recording again and again, the stop frame on the way out.
printf '0.000000 1 1\n0.005000 2 2\n0.010000 3 3\n' >"$work/three.log"
start_sim "$work/loop.log" || exit 1
"${run[@]}" "$send" --stop=$stop --loop --replay "$work/three.log" "$device" >/dev/null 2>"$work/loop.err" &
pid=$!
wait_until has_frames "$work/loop.log" 7 || fail "--loop: $(shape "$work/loop.log")"
kill -TERM "$pid"
wait "$pid"
expect_status "qel-send --loop on SIGTERM" $? 143
sim_until_stop "$work/loop.log"
received "$work/loop.log" | tr '\n' '|' | grep -qxE '(1 1\|2 2\|3 3\|){2,}(1 1\|(2 2\|)?)?9 9\|' ||
  fail "--loop sent: $(received "$work/loop.log" | tr '\n' '|')"
expect_match "$work/loop.err" "^qel-send: sent [0-9]+ frames to $device in [0-9.]+ s \(stopped by SIGTERM\); stop frame sent$"

# 6. --reconnect: the simulator goes and a new one comes back under the same
#    link, twice. Commands read during an outage are not queued: the line
#    resumes with the latest. One descriptor on a pty is held at the end.
#    Ctrl-C during a third outage ends the run.
car=$work/car
start_sim "$work/rc0.log" --link "$car" || exit 1
# (--deadman's long time keeps the latest command fresh however slowly a
# busy machine brings the simulator back.)
"${run[@]}" "$send" --stop=$stop --repeat=50 --deadman=60000 --reconnect "$car" - <"$work/fifo" >/dev/null 2>"$work/rc.err" &
pid=$!
exec 4>"$work/fifo"
echo "1 1" >&4
wait_until has_frames "$work/rc0.log" 3 || fail "reconnect: no frames before the outage"
pty_descriptors() { find "/proc/$pid/fd" -lname '/dev/pts/*' 2>/dev/null | wc -l; }
for outage in 1 2; do
  kill -TERM "$sim_pid"
  stop_sim
  wait_until lines_at_least "$work/rc.err" "the line hung up; waiting for it to come back" "$outage" ||
    fail "outage $outage: not noticed"
  # Two commands and a malformed line, read while the line is away; the
  # message on that line shows the two were read before it comes back.
  printf '%d %d\n%d %d\nx%d\n' "$outage" 100 "$outage" 200 "$outage" >&4
  wait_until grep -q "got \"x$outage\"" "$work/rc.err" || fail "outage $outage: the input was not read"
  start_sim "$work/rc$outage.log" --link "$car" || exit 1
  wait_until has_frames "$work/rc$outage.log" 3 || fail "outage $outage: no frames after it"
  first=$(received "$work/rc$outage.log" | head -n 1)
  [ "$first" = "$outage 200" ] || fail "outage $outage: resumed with '$first', not the latest command"
  [ "$(count_of "$work/rc$outage.log" "$outage 100")" -eq 0 ] || fail "outage $outage: a stale command was queued"
  [ "$(pty_descriptors)" -eq 1 ] || fail "outage $outage: $(pty_descriptors) pty descriptors held"
done
kill -TERM "$sim_pid"
stop_sim
wait_until lines_at_least "$work/rc.err" "waiting for it to come back" 3 || fail "outage 3: not noticed"
kill -INT "$pid"
wait "$pid"
expect_status "qel-send --reconnect, SIGINT while waiting" $? 130
exec 4>&-
grep -E 'back after|outage' "$work/rc.err" | sed 's/^/figure: /'
expect_match "$work/rc.err" "^qel-send: $car: back after [0-9.]+ s$"
expect_match "$work/rc.err" "\(stopped by SIGINT\), [0-9]+ repeats, 0 deadman stops; stop frame not sent \(the line is down\)$"
for n in 1 2; do expect_match "$work/rc.err" "^qel-send: outage $n: $car was away for [0-9.]+ s$"; done
expect_match "$work/rc.err" "^qel-send: outage 3: $car was away for [0-9.]+ s, until the end$"

# Pairs given as arguments that fall due during an outage: when the line is
# back the latest goes (the last one sent, if none fell due), then the rest
# in order, and the stop frame last.
start_sim "$work/ra0.log" --link "$work/car2" --frames 2 || exit 1
# shellcheck disable=SC2046
"${run[@]}" "$send" --stop=$stop --reconnect -i 100 "$work/car2" $(pairs 30) >/dev/null 2>"$work/ra.err" &
pid=$!
stop_sim
wait_until grep -q "waiting for it to come back" "$work/ra.err" || fail "arguments: the outage was not noticed"
start_sim "$work/ra1.log" --link "$work/car2" || exit 1
wait "$pid"
expect_status "qel-send --reconnect with arguments" $? 0
sim_until_stop "$work/ra1.log"
received "$work/ra1.log" | awk -v first=2 '
  $0 == "9 9" { stopped = 1; next }
  stopped || $1 * 7 % 65536 != $2 || (NR > 1 && $1 != last + 1) || $1 < first { bad = 1 }
  { last = $1 }
  END { exit bad || last != 30 || !stopped }' ||
  fail "arguments across an outage: $(received "$work/ra0.log" | tr '\n' '|') then $(received "$work/ra1.log" | tr '\n' '|')"

# 6b. No run without input, and never a stale command. Input that ends
#     while the line is down ends the run, with status 4 and the stop frame
#     not sent.
start_sim "$work/ie0.log" --link "$work/car3" || exit 1
"${run[@]}" "$send" --stop=$stop --reconnect "$work/car3" - <"$work/fifo" >/dev/null 2>"$work/ie.err" &
pid=$!
exec 4>"$work/fifo"
echo "300 1500" >&4
wait_until has_frames "$work/ie0.log" 1 || fail "input ending in an outage: no frame"
kill -TERM "$sim_pid"
stop_sim
wait_until grep -q "waiting for it to come back" "$work/ie.err" || fail "input ending in an outage: no outage"
echo "300 1600" >&4
exec 4>&-
gone() { ! kill -0 "$pid" 2>/dev/null; }
wait_until gone || { fail "input ended in an outage, and qel-send still runs"; kill -KILL "$pid"; }
wait "$pid"
expect_status "qel-send, input ending in an outage" $? 4
expect_line "$work/ie.err" "qel-send: $work/car3: the input ended while the line was down, after 1 frame"
expect_match "$work/ie.err" "^qel-send: sent 1 frame to $work/car3 in [0-9.]+ s; stop frame not sent \(the line is down\)$"

#     A command older than 1 s when the line comes back is not resumed: the
#     stop frame goes, and with --repeat repeats, until a new command.
start_sim "$work/st0.log" --link "$work/car4" || exit 1
"${run[@]}" "$send" --stop=$stop --repeat=50 --reconnect "$work/car4" - <"$work/fifo" >/dev/null 2>"$work/st.err" &
pid=$!
exec 4>"$work/fifo"
echo "1 1" >&4
wait_until has_frames "$work/st0.log" 1 || fail "stale command: no frame"
kill -TERM "$sim_pid"
stop_sim
wait_until grep -q "waiting for it to come back" "$work/st.err" || fail "stale command: no outage"
sleep 1.2 # the latest command grows older than 1 s
start_sim "$work/st1.log" --link "$work/car4" 4>&- || exit 1 # (not a writer of the input)
wait_until last_three "$work/st1.log" "9 9" || fail "stale command: the stop does not repeat: $(shape "$work/st1.log")"
[ "$(received "$work/st1.log" | head -n 1)" = "9 9" ] || fail "stale command resumed: $(shape "$work/st1.log")"
[ "$(count_of "$work/st1.log" "1 1")" -eq 0 ] || fail "stale command sent: $(shape "$work/st1.log")"
expect_match "$work/st.err" "^qel-send: $work/car4: the latest command is [0-9.]+ s old; not resumed \(the stop frame goes instead\), waiting for a new command$"
echo "2 2" >&4
wait_until last_three "$work/st1.log" "2 2" || fail "stale command: no new command after it: $(shape "$work/st1.log")"
exec 4>&-
wait "$pid"
expect_status "qel-send after a stale command" $? 0
sim_until_stop "$work/st1.log"
[ "$(shape "$work/st1.log")" = "9 9|2 2|9 9|" ] || fail "after a stale command: $(shape "$work/st1.log")"

#     A link left by a simulator that was killed is not driven, even when
#     it leads to another program's pty; a new simulator takes it over.
start_sim "$work/own0.log" --link "$work/car5" || exit 1
kill -KILL "$sim_pid"
stop_sim
[ -L "$work/car5" ] && [ -f "$work/car5.lock" ] || fail "SIGKILL: no leftover link and lock"
start_sim "$work/own1.log" || exit 1 # an unrelated simulator, without --link
unrelated=$sim_pid
others+=("$unrelated")
# As if the killed simulator's pty number were the unrelated one's now:
ln -sfn "$device" "$work/car5"
echo "$device" >"$work/car5.lock"
"${run[@]}" "$send" -q "$work/car5" 300 1500 2>"$work/own.err"
expect_status "qel-send on a leftover link" $? 1
expect_line "$work/own.err" "qel-send: $work/car5 is a link left by a qel-car-sim that is gone ($work/car5.lock is not held); refusing to drive it"
# With --reconnect it waits for a simulator to take the link over, and
# writes nothing meanwhile.
"${run[@]}" "$send" --reconnect "$work/car5" 300 1500 >/dev/null 2>"$work/own-rc.err" &
pid=$!
wait_until grep -q "waiting for a simulator to take it over" "$work/own-rc.err" || fail "leftover link, --reconnect: $(cat "$work/own-rc.err")"
sleep 0.3 # a few looks at the link
kill -TERM "$pid"
wait "$pid"
expect_status "qel-send --reconnect on a leftover link" $? 143
expect_match "$work/own-rc.err" "^qel-send: sent 0 of 1 frame to $work/car5 in [0-9.]+ s \(stopped by SIGTERM\); $work/car5 never appeared$"
start_sim "$work/own2.log" --link "$work/car5" || exit 1
"${run[@]}" "$send" -q "$work/car5" 7 7 2>"$work/own2.err"
expect_status "qel-send on a link taken over" $? 0
wait_until has_frames "$work/own2.log" 1 || fail "link taken over: no frame"
kill -TERM "$sim_pid"
stop_sim
{ [ -e "$work/car5" ] || [ -e "$work/car5.lock" ]; } && fail "the simulator left its link or lock behind"
kill -TERM "$unrelated"
wait "$unrelated"
[ "$(received "$work/own1.log" | wc -l)" -eq 0 ] || fail "the unrelated simulator got $(shape "$work/own1.log")"

#     With --reconnect, a device that does not exist yet is waited for.
"${run[@]}" "$send" --stop=$stop --reconnect "$work/later" - <"$work/fifo" >/dev/null 2>"$work/later.err" &
pid=$!
exec 4>"$work/fifo"
wait_until grep -q "does not exist yet; waiting for it to appear" "$work/later.err" || fail "a device not there yet: $(cat "$work/later.err")"
start_sim "$work/later.log" --link "$work/later" 4>&- || exit 1
echo "4 4" >&4
wait_until has_frames "$work/later.log" 1 || fail "a device not there yet: no frame once it appeared"
exec 4>&-
wait "$pid"
expect_status "qel-send --reconnect on a device that appears" $? 0
sim_until_stop "$work/later.log"
[ "$(shape "$work/later.log")" = "4 4|9 9|" ] || fail "a device that appears: sent $(shape "$work/later.log")"
expect_match "$work/later.err" "^qel-send: $work/later: appeared after [0-9.]+ s$"
expect_match "$work/later.err" "^qel-send: sent 1 frame to $work/later in [0-9.]+ s; waited [0-9.]+ s for $work/later to appear; stop frame sent$"
# Without --reconnect a missing device is an error at once.
"${run[@]}" "$send" "$work/nowhere" 1 1 >/dev/null 2>"$work/nowhere.err"
expect_status "qel-send on a missing device" $? 1

# 8. --trace: changes traces a frame only when A or B changes, and every
#    stop frame; none traces nothing and keeps the summary; every frame
#    still goes down the line. --quiet drops the notes as well.
traces() { sed -n '/^the send buff is:$/{n;p}' "$1" | tr '\n' '|'; }
start_sim "$work/tr.log" || exit 1
printf '1 1\n1 1\n2 2\n2 2\n1 1\n' | "${run[@]}" "$send" --trace=changes --stop=$stop "$device" - >"$work/tr.out" 2>"$work/tr.err"
expect_status "qel-send --trace=changes" $? 0
sim_until_stop "$work/tr.log"
[ "$(received "$work/tr.log" | tr '\n' '|')" = "1 1|1 1|2 2|2 2|1 1|9 9|" ] || fail "--trace=changes sent $(received "$work/tr.log" | tr '\n' '|')"
[ "$(traces "$work/tr.out")" = "00 aa 01 00 01 00 02 55 |00 aa 02 00 02 00 04 55 |00 aa 01 00 01 00 02 55 |00 aa 09 00 09 00 12 55 |" ] ||
  fail "--trace=changes traced: $(traces "$work/tr.out")"
expect_line "$work/tr.out" "set done!" # the start-up lines stay
expect_match "$work/tr.err" "^qel-send: sent 5 frames to $device in [0-9.]+ s; stop frame sent$"
start_sim "$work/trd.log" || exit 1
"${run[@]}" "$send" --trace=changes --stop=$stop --deadman=100 --repeat=50 "$device" - <"$work/fifo" >"$work/trd.out" 2>"$work/trd.err" &
pid=$!
exec 4>"$work/fifo"
echo "3 3" >&4
wait_until grep -q "no command for 100 ms" "$work/trd.err" || fail "--trace=changes: no deadman note"
wait_until last_three "$work/trd.log" "9 9" || fail "--trace=changes: the stop does not repeat"
exec 4>&-
wait "$pid"
expect_status "qel-send --trace=changes --repeat" $? 0
sim_until_stop "$work/trd.log"
[ "$(traces "$work/trd.out")" = "00 aa 03 00 03 00 06 55 |00 aa 09 00 09 00 12 55 |00 aa 09 00 09 00 12 55 |" ] ||
  fail "--trace=changes with repeats traced: $(traces "$work/trd.out")"
start_sim "$work/trn.log" || exit 1
"${run[@]}" "$send" --trace=none --stop=$stop "$device" 1 1 2 2 >"$work/trn.out" 2>"$work/trn.err"
expect_status "qel-send --trace=none" $? 0
sim_until_stop "$work/trn.log"
[ -s "$work/trn.out" ] && fail "--trace=none printed: $(head -n 3 "$work/trn.out")"
expect_match "$work/trn.err" "^qel-send: sent 2 frames to $device in [0-9.]+ s; stop frame sent$"
start_sim "$work/trq.log" || exit 1
{ echo "1 1"; sleep 0.3; } | "${run[@]}" "$send" -q --stop=$stop --deadman=100 "$device" - >"$work/trq.out" 2>"$work/trq.err"
expect_status "qel-send -q --deadman" $? 0
sim_until_stop "$work/trq.log"
[ "$(received "$work/trq.log" | head -n 2 | tr '\n' '|')" = "1 1|9 9|" ] || fail "-q --deadman sent $(shape "$work/trq.log")"
[ -s "$work/trq.out" ] || [ -s "$work/trq.err" ] && fail "-q printed: $(cat "$work/trq.out" "$work/trq.err")"

# 7. A terminal that a session is using is never set raw or written to,
#    unless --force says so.
start_sim "$work/tty.log" || exit 1
stty -F "$device" sane # as a terminal in use would be set
set +m # so that setsid runs the shell's child itself, and $! is the session
setsid -c sleep 300 <"$device" >/dev/null 2>&1 &
holder=$!
set -m
others+=("$holder")
# session_on: the holder has a controlling terminal (field 7 of its stat).
session_on() { [ "$(awk '{ print $7 }' "/proc/$holder/stat" 2>/dev/null)" -gt 0 ] 2>/dev/null; }
wait_until session_on || fail "no session on $device"
"${run[@]}" "$send" "$device" 1 2 >"$work/tty.out" 2>"$work/tty.err"
expect_status "qel-send on a terminal in use" $? 1
expect_line "$work/tty.err" "qel-send: $device is the terminal of a running session; refusing to drive it (--force to override)"
[ -s "$work/tty.out" ] && fail "qel-send started a terminal in use: $(cat "$work/tty.out")"
stty -F "$device" -a | grep -qw icanon || fail "the terminal in use was changed: $(stty -F "$device" -a)"
"${run[@]}" "$send" --force "$device" 3 4 >/dev/null 2>&1
expect_status "qel-send --force on a terminal in use" $? 0
wait_until has_frames "$work/tty.log" 1
kill "$holder"
kill -TERM "$sim_pid"
stop_sim
[ "$(shape "$work/tty.log")" = "3 4|" ] || fail "terminal in use: the simulator got $(shape "$work/tty.log")"
# A session that has closed every descriptor of its terminal still has it.
start_sim "$work/ttc.log" || exit 1
set +m
setsid -c sh -c 'exec 0<&-; exec sleep 300' <"$device" >/dev/null 2>&1 &
holder=$!
set -m
others+=("$holder")
wait_until session_on || fail "no session on $device"
"${run[@]}" "$send" "$device" 1 2 >/dev/null 2>"$work/ttc.err"
expect_status "qel-send on a terminal whose session holds no descriptor of it" $? 1
expect_line "$work/ttc.err" "qel-send: $device is the terminal of a running session; refusing to drive it (--force to override)"
kill "$holder"
kill -TERM "$sim_pid"
stop_sim
[ -n "$(shape "$work/ttc.log")" ] && fail "a terminal in use was driven: $(shape "$work/ttc.log")"

# 8. A session on a pty of another devpts instance (a container's) with the
#    same number is not a session on this terminal: the pty there has the
#    same device number, 136:N, but another file system. Whether the session
#    holds its pty or has closed it, in mounts of its own.
# other_session TOP N HOLD: ptys 0..N of the instance at TOP, and a session
# on the last of them, holding them all; HOLD=0 closes the session's own
# descriptor of its terminal, and leaves a child of the session a zombie
# (which keeps the terminal's number in its stat until it is reaped).
other_session='
import fcntl, os, struct, sys
top, count, hold = sys.argv[1], int(sys.argv[2]) + 1, sys.argv[3] == "1"
masters = [os.open(top + "/ptmx", os.O_RDWR | os.O_NOCTTY) for _ in range(count)]
for m in masters:
    fcntl.ioctl(m, 0x40045431, struct.pack("i", 0))  # TIOCSPTLCK: unlock
    os.set_inheritable(m, True)
os.dup2(os.open(top + "/" + str(count - 1), os.O_RDWR | os.O_NOCTTY), 0)
then = "exec sleep 300" if hold else "exec 0<&-; (exit 0) & exec sleep 300"
os.execvp("setsid", ["setsid", "-c", "sh", "-c", then])
'
if [ "$(id -u)" -eq 0 ]; then nested=(unshare --mount --propagation private); else nested=(unshare --user --map-root-user --mount --propagation private); fi
for hold in 1 0; do
  start_sim "$work/oth$hold.log" || exit 1
  number=$((0x$(stat -L -c %T "$device")))
  other=$(mktemp -d)
  set +m
  "${nested[@]}" sh -c 'mount -t devpts -o newinstance,ptmxmode=0666 devpts "$1" && exec /usr/bin/python3 -c "$2" "$1" "$3" "$4"' \
    sh "$other" "$other_session" "$number" "$hold" >/dev/null 2>"$work/other.err" &
  holder=$!
  set -m
  others+=("$holder")
  if wait_until session_on; then
    "${run[@]}" "$send" --stop=$stop "$device" 5 6 >/dev/null 2>"$work/oth$hold.err"
    expect_status "qel-send beside a session on another instance's pty $number (holding it: $hold)" $? 0
    sim_until_stop "$work/oth$hold.log"
    [ "$(shape "$work/oth$hold.log")" = "5 6|9 9|" ] ||
      fail "another instance's session (holding it: $hold): $(shape "$work/oth$hold.log"), $(cat "$work/oth$hold.err")"
  else
    echo "note: no devpts instance for another session here ($(cat "$work/other.err")); that case is left out"
    kill -TERM "$sim_pid"
    stop_sim
  fi
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  rmdir "$other" 2>/dev/null
done

exec 2>&3
finish "qel-send driving"
