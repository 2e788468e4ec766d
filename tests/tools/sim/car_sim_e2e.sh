#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qel-car-sim's own options end to end: exact --frames, frames missing,
# time stamps, a
# --log recording replayed by qel-send, links, and --device on a serial
# line the test makes (two ptys wired together by the null-modem helper).
#   car_sim_e2e.sh QEL_CAR_SIM QEL_SEND NULL_MODEM
set -uo pipefail
. "$(dirname "$0")/../tools_lib.sh"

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

# --frames N with fewer frames is a failure that says how many came: at
# an idle timeout (-i 0 stops at once) and on a signal, whose status wins.
"${run[@]}" "$sim" --frames 3 -i 0 >"$work/short0.log" 2>&1
expect_status "simulator --frames 3 -i 0" $? 1
expect_line "$work/short0.log" "qel-car-sim: expected 3 frames, got 0"
start_sim "$work/short.log" --frames 3 || exit 1
printf "$(frame 1 1)$(frame 2 2)" >"$device"
wait_until grep -q '^frame 2:' "$work/short.log" || fail "frames not decoded: $(cat "$work/short.log")"
kill -TERM "$sim_pid"
stop_sim
expect_status "simulator --frames 3 on SIGTERM after 2" "$sim_status" 143
expect_line "$work/short.log" "qel-car-sim: expected 3 frames, got 2"

# 2. Time stamps: absolute (wall clock, microseconds; A with the local date
#    and offset), delta, since the start. Only their form and order are
#    checked: how far apart frames arrive depends on the machine.
for kind in a A d z; do
  before=$(date +%s)
  TZ=UTC0 start_sim "$work/stamp-$kind.log" -t "$kind" --frames 2 || exit 1
  "${run[@]}" "$send" --interval-ms 100 "$device" 1 1 2 2 >/dev/null 2>&1
  stop_sim
  after=$(date +%s)
  form='[0-9]+\.[0-9]{6}'
  [ "$kind" = A ] && form='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}\+00:00'
  sed -nE "s/^\(($form)\) frame [12]: a=[12] b=[12] check=0[24] ok\$/\1/p" "$work/stamp-$kind.log" >"$work/stamps"
  [ "$(wc -l <"$work/stamps")" -eq 2 ] && [ "$(grep -c '^frame' "$work/stamp-$kind.log")" -eq 0 ] ||
    fail "-t $kind lines: $(cat "$work/stamp-$kind.log")"
  first=$(head -n 1 "$work/stamps") second=$(tail -n 1 "$work/stamps")
  case $kind in
  a) awk -v t="$first" -v b="$before" -v e="$after" 'BEGIN { exit !(t >= b && t <= e + 1) }' ||
       fail "-t a: $first is not between $before and $after" ;;
  A) day=${first%%T*}
     [ "$day" = "$(date -u -d "@$before" +%F)" ] || [ "$day" = "$(date -u -d "@$after" +%F)" ] ||
       fail "-t A: $first is not today in UTC" ;;
  d) [ "$first" = 0.000000 ] || fail "-t d: first stamp $first" ;;
  z) awk -v a="$first" -v b="$second" 'BEGIN { exit !(a >= 0 && b >= a) }' || fail "-t z: stamps $first then $second" ;;
  esac
done

# 3. Record with --log, replay with qel-send --replay: the same pairs. How
#    close each gap comes is printed as a figure; the replay's times are
#    the schedule's, held by its unit test on a fake clock.
start_sim "$work/rec.log" --log "$work/run.log" --frames 6 || exit 1
{ echo "10 20"; sleep 0.05; echo "30 40"; sleep 0.2; echo "50 60"; sleep 0.01
  echo "70 80"; sleep 0.12; echo "90 100"; echo "65535 0"; } |
  "${run[@]}" "$send" "$device" - >/dev/null 2>&1
stop_sim
[ "$(wc -l <"$work/run.log")" -eq 6 ] || fail "--log: $(cat "$work/run.log")"
grep -qvE '^[0-9]+\.[0-9]{6} [0-9]+ [0-9]+$' "$work/run.log" && fail "--log format: $(cat "$work/run.log")"
# An existing recording is not overwritten, unless --force says so.
cp "$work/run.log" "$work/kept.log"
"${run[@]}" "$sim" --log "$work/run.log" -i 0 >"$work/again.out" 2>&1
expect_status "qel-car-sim --log on an existing file" $? 3
expect_line "$work/again.out" "qel-car-sim: $work/run.log exists; refusing to overwrite it (--force to replace it)"
cmp -s "$work/run.log" "$work/kept.log" || fail "--log changed an existing file"
"${run[@]}" "$sim" --log "$work/kept.log" --force -i 0 >/dev/null 2>&1
expect_status "qel-car-sim --log --force" $? 0
[ -s "$work/kept.log" ] && fail "--log --force did not replace the file: $(cat "$work/kept.log")"
# compare_logs A B SCALE: the same pairs; prints the largest difference
# between a gap of B and A's gap / SCALE.
compare_logs() {
  paste -d ' ' "$1" "$2" | awk -v scale="$3" '
    { if ($2 != $5 || $3 != $6) { print "pair " NR ": " $2 " " $3 " vs " $5 " " $6; bad = 1 }
      if (NR > 1) { d = ($4 - t2) - ($1 - t1) / scale; if (d < 0) d = -d; if (d > worst) worst = d }
      t1 = $1; t2 = $4 }
    END { if (NR != 6) { print NR " lines"; bad = 1 }
          if (!bad) printf "figure: replay gaps within %.1f ms of the recording (speed %s)\n", worst * 1000, scale
          exit bad }'
}
start_sim "$work/replay.log" --log "$work/replayed.log" --frames 6 || exit 1
"${run[@]}" "$send" --replay "$work/run.log" "$device" >/dev/null 2>"$work/replay.err"
expect_status "qel-send --replay" $? 0
stop_sim
expect_match "$work/replay.err" "^qel-send: sent 6 frames to $device in "
out=$(compare_logs "$work/run.log" "$work/replayed.log" 1) && echo "$out" || fail "replay differs: $out"
start_sim "$work/replay2.log" --log "$work/replayed2.log" --frames 6 || exit 1
"${run[@]}" "$send" --replay=- --speed 2 "$device" <"$work/run.log" >/dev/null 2>"$work/replay2.err"
stop_sim
out=$(compare_logs "$work/run.log" "$work/replayed2.log" 2) && echo "$out" || fail "replay at --speed 2 differs: $out"
# qel-send - takes only "A B": a recording's lines are reported, none is
# sent, and the status is 3. The frame sent next is the first to arrive.
start_sim "$work/fromlog.log" --frames 1 || exit 1
"${run[@]}" "$send" "$device" - <"$work/run.log" >/dev/null 2>"$work/fromlog.err"
expect_status "qel-send - with a recording" $? 3
[ "$(grep -c 'expected "A B"' "$work/fromlog.err")" -eq 6 ] || fail "qel-send - with a recording: $(cat "$work/fromlog.err")"
"${run[@]}" "$send" "$device" 4 4 >/dev/null 2>&1
stop_sim
expect_line "$work/fromlog.log" "frame 1: a=4 b=4 check=08 ok"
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
expect_line "$work/l3.log" "qel-car-sim: cannot link $link: another qel-car-sim holds $link.lock"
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
check_usage "--timestamps is a (absolute), A (absolute with the date), d (delta) or z (since the start), got 'x'" -t x
check_usage "option --link needs a value" --link
check_usage "option --quiet takes no value" --quiet=1
check_usage "invalid option '--fast'" --fast
check_usage "unexpected argument 'extra'" extra
check_usage "--link names a new pseudo-terminal; it does not go with --device" --device /dev/null --link "$work/x"

finish "qel-car-sim end to end"
