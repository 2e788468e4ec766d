#!/usr/bin/env bash
# qel-car-sim's own options end to end: exact --frames, time stamps, a
# --log recording replayed by qel-send, links, and --device on a serial
# line the test makes (two ptys wired together by the null-modem helper).
#   car_sim_e2e.sh QEL_CAR_SIM QEL_SEND NULL_MODEM
set -uo pipefail
. "$(dirname "$0")/tools_lib.sh"

frame() { # A B: the frame's bytes as printf escapes
  local a=$1 b=$2
  local check=$(((a & 255) + (a >> 8) + (b & 255) + (b >> 8)))
  printf '\\x00\\xaa\\x%02x\\x%02x\\x%02x\\x%02x\\x%02x\\x55' $((a & 255)) $((a >> 8)) $((b & 255)) $((b >> 8)) $((check & 255))
}

# 1. --frames N stops after exactly N frames, even when more came in the
#    same read; what follows is neither decoded nor counted.
start_sim "$work/sim1.log" --frames 3 || exit 1
burst=""
for i in 1 2 3 4 5 6 7 8 9 10; do burst+=$(frame "$i" "$i"); done
# shellcheck disable=SC2059
printf "$burst" >"$device"
stop_sim
expect_status "simulator --frames 3" "$sim_status" 0
[ "$(grep -c '^frame ' "$work/sim1.log")" -eq 3 ] || fail "--frames 3 printed: $(cat "$work/sim1.log")"
expect_last "$work/sim1.log" "received 3 frames: 3 good, 0 bad, 0 bytes skipped"

# 2. Time stamps: absolute (wall clock, microseconds), delta, since the start.
for kind in a d z; do
  start_sim "$work/stamp-$kind.log" -t "$kind" --frames 2 || exit 1
  "${run[@]}" "$send" --interval-ms 100 "$device" 1 1 2 2 >/dev/null 2>&1
  stop_sim
  sed -nE 's/^\(([0-9]+\.[0-9]{6})\) frame [12]: a=[12] b=[12] check=0[24] ok$/\1/p' "$work/stamp-$kind.log" >"$work/stamps"
  [ "$(wc -l <"$work/stamps")" -eq 2 ] && [ "$(grep -c '^frame' "$work/stamp-$kind.log")" -eq 0 ] ||
    fail "-t $kind lines: $(cat "$work/stamp-$kind.log")"
  first=$(head -n 1 "$work/stamps") second=$(tail -n 1 "$work/stamps")
  case $kind in
  a) awk -v t="$first" -v now="$(date +%s)" 'BEGIN { exit !(t > now - 30 && t <= now + 1) }' ||
       fail "-t a: $first is not about now ($(date +%s))" ;;
  d) [ "$first" = 0.000000 ] || fail "-t d: first stamp $first"
     awk -v d="$second" 'BEGIN { exit !(d >= 0.09 && d < 0.5) }' || fail "-t d: gap $second, not about 0.1" ;;
  z) awk -v a="$first" -v b="$second" 'BEGIN { exit !(a > 0 && b - a >= 0.09 && b - a < 0.5) }' ||
       fail "-t z: stamps $first then $second" ;;
  esac
done

# 3. Record with --log, replay with qel-send --replay: the same pairs, the
#    same gaps within 5 ms; --speed 2 halves them.
start_sim "$work/rec.log" --log "$work/run.log" --frames 6 || exit 1
{ echo "10 20"; sleep 0.05; echo "30 40"; sleep 0.2; echo "50 60"; sleep 0.01
  echo "70 80"; sleep 0.12; echo "90 100"; echo "65535 0"; } |
  "${run[@]}" "$send" "$device" - >/dev/null 2>&1
stop_sim
[ "$(wc -l <"$work/run.log")" -eq 6 ] || fail "--log: $(cat "$work/run.log")"
grep -qvE '^[0-9]+\.[0-9]{6} [0-9]+ [0-9]+$' "$work/run.log" && fail "--log format: $(cat "$work/run.log")"
# compare_logs A B SCALE: same pairs; each gap of B within 5 ms of A's / SCALE.
# Under an emulator (cross builds) both programs run far slower and single
# gaps stray by a few ms more, so the bound there is 15 ms.
tolerance=0.005
[ ${#run[@]} -gt 0 ] && tolerance=0.015
compare_logs() {
  paste -d ' ' "$1" "$2" | awk -v scale="$3" -v tol="$tolerance" '
    { if ($2 != $5 || $3 != $6) { print "pair " NR ": " $2 " " $3 " vs " $5 " " $6; bad = 1 }
      if (NR > 1) { want = ($1 - t1) / scale; got = $4 - t2
                    if (got - want > tol || want - got > tol) { printf "gap %d: %.6f vs %.6f\n", NR, want, got; bad = 1 } }
      t1 = $1; t2 = $4 }
    END { if (NR != 6) { print NR " lines"; bad = 1 }; exit bad }'
}
start_sim "$work/replay.log" --log "$work/replayed.log" --frames 6 || exit 1
"${run[@]}" "$send" --replay "$work/run.log" "$device" >/dev/null 2>"$work/replay.err"
expect_status "qel-send --replay" $? 0
stop_sim
expect_match "$work/replay.err" "^qel-send: sent 6 frames to $device in "
out=$(compare_logs "$work/run.log" "$work/replayed.log" 1) || fail "replay differs: $out"
start_sim "$work/replay2.log" --log "$work/replayed2.log" --frames 6 || exit 1
"${run[@]}" "$send" --replay=- --speed 2 "$device" <"$work/run.log" >/dev/null 2>&1
stop_sim
out=$(compare_logs "$work/run.log" "$work/replayed2.log" 2) || fail "replay at --speed 2 differs: $out"
# qel-send - reads the log too, ignoring the times.
start_sim "$work/fromlog.log" --frames 6 || exit 1
"${run[@]}" "$send" "$device" - <"$work/run.log" >/dev/null 2>&1
stop_sim
expect_line "$work/fromlog.log" "frame 6: a=65535 b=0 check=fe ok"
# A malformed recording is reported before anything is sent... and the rest goes.
printf '0.1 1 2\n1 2\n0.2 3 4\n' >"$work/bad.log"
start_sim "$work/badlog.log" --frames 2 || exit 1
"${run[@]}" "$send" --replay "$work/bad.log" "$device" >/dev/null 2>"$work/badlog.err"
expect_status "qel-send --replay with a malformed line" $? 3
stop_sim
expect_line "$work/badlog.err" "qel-send: $work/bad.log: line 2: expected \"TIME A B\" with A and B in 0..65535, got \"1 2\""
expect_last "$work/badlog.log" "received 2 frames: 2 good, 0 bad, 0 bytes skipped"

# 4. Links: a stale one (its pty gone) is replaced; a live one, or a path
#    that is not a link, is an error and left alone.
link=$work/car
start_sim "$work/l1.log" --link "$link" || exit 1
kill -KILL "$sim_pid"
stop_sim 2>/dev/null # no notice of the kill
[ -L "$link" ] || fail "SIGKILL should have left the link"
# The killed simulator's pty number may be handed to another process at any
# moment, so the stale link the test goes on with names one that the kernel
# never gives out: a number above its limit on ptys.
stale=/dev/pts/$(($(cat /proc/sys/kernel/pty/max 2>/dev/null || echo 1048576) + 1))
[ ! -e "$stale" ] || fail "$stale exists"
ln -sfn "$stale" "$link"
start_sim "$work/l2.log" --link "$link" --frames 1 || exit 1
[ "$(readlink "$link")" = "$device" ] || fail "stale link not replaced: $(readlink "$link") vs $device"
"${run[@]}" "$sim" --link "$link" >"$work/l3.log" 2>&1
expect_status "a second simulator on a live link" $? 3
expect_line "$work/l3.log" "qel-car-sim: cannot link $link: it points at $device, which is in use"
"${run[@]}" "$send" "$link" 1 2 >/dev/null 2>&1
stop_sim
expect_status "simulator after a replaced link" "$sim_status" 0
touch "$work/file"
"${run[@]}" "$sim" --link "$work/file" >"$work/l4.log" 2>&1
expect_status "simulator on a file as link" $? 3
expect_line "$work/l4.log" "qel-car-sim: cannot link $work/file: it exists and is not a symbolic link"
[ -f "$work/file" ] && [ ! -L "$work/file" ] || fail "the file was touched"

# 5. --device on a serial line the test makes: qel-send on one end of the
#    cable, the simulator on the other, both at 9600.
"${run[@]}" "$helper" >"$work/cable" 2>&1 &
others+=($!)
wait_until test -s "$work/cable" || fail "no null modem: $(cat "$work/cable")"
read -r end_a end_b <"$work/cable"
start_sim "$work/dev.log" --device "$end_b" --rate 9600 --frames 3 || exit 1
[ "$device" = "$end_b" ] || fail "--device listens on '$device'"
[ "$(stty -F "$end_b" speed)" = 9600 ] || fail "--rate 9600 left $end_b at $(stty -F "$end_b" speed)"
"${run[@]}" "$send" --rate 9600 "$end_a" 300 200 1 2 3 4 >/dev/null 2>&1
expect_status "qel-send on the cable" $? 0
stop_sim
expect_status "simulator --device" "$sim_status" 0
expect_line "$work/dev.log" "frame 1: a=300 b=200 check=f5 ok"
expect_last "$work/dev.log" "received 3 frames: 3 good, 0 bad, 0 bytes skipped"
"${run[@]}" "$sim" --device /dev/null >"$work/dev2.log" 2>&1
expect_status "simulator --device /dev/null" $? 3
expect_line "$work/dev2.log" "qel-car-sim: cannot use /dev/null: not a terminal"
"${run[@]}" "$sim" --device /dev/qel-none >"$work/dev3.log" 2>&1
expect_status "simulator --device on a missing path" $? 3
expect_line "$work/dev3.log" "qel-car-sim: cannot open /dev/qel-none: No such file or directory"

# 6. Bad arguments: one message, a pointer to --help, exit 2.
check_usage() { # MESSAGE ARGS...
  local want=$1
  shift
  "${run[@]}" "$sim" "$@" >"$work/usage.out" 2>"$work/usage.err"
  local status=$?
  if [ "$status" -ne 2 ] || [ -s "$work/usage.out" ] ||
     [ "$(cat "$work/usage.err")" != "$(printf 'qel-car-sim: %s\nTry '"'"'qel-car-sim --help'"'"' for more information.' "$want")" ]; then
    fail "qel-car-sim $*: status $status, stdout '$(cat "$work/usage.out")', stderr '$(cat "$work/usage.err")'"
  fi
}
check_usage "--rate '57600' is not a rate of the line; use one of 2400, 4800, 9600, 38400, 115200, 460800" --rate 57600
check_usage "--frames needs a count of 1 or more, got '0'" --frames 0
check_usage "--frames needs a count of 1 or more, got '3x'" -n 3x
check_usage "--idle-ms needs a whole number of milliseconds, got '-1'" --idle-ms=-1
check_usage "--timestamps is a (absolute), d (delta) or z (since the start), got 'x'" -t x
check_usage "option --link needs a value" --link
check_usage "option --quiet takes no value" --quiet=1
check_usage "invalid option '--fast'" --fast
check_usage "unexpected argument 'extra'" extra
check_usage "--link names a new pseudo-terminal; it does not go with --device" --device /dev/null --link "$work/x"

finish "qel-car-sim end to end"
