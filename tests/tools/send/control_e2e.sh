#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qel-send as the car's one owner: a line that takes nothing is down and no
# backlog goes (on standard input, and through the control socket with
# --reconnect), a driver that is lost or a lock that engages gives the car
# the stop and never another source, what each client is told, and the
# socket itself (its mode, refusals, a stale one replaced). The clients are
# socat; what the simulator received is the proof.
#   control_e2e.sh QEL_CAR_SIM QEL_SEND
set -uo pipefail
set -m
. "$(dirname "$0")/../tools_lib.sh"
# flow DEVICE off|on: stops or restarts the output of the terminal (tcflow
# TCOOFF / TCOON), as a receiver's XOFF or a wedged adapter does: whoever
# writes to it finds no room until it is restarted. Done by this machine's
# Python, so that it works whatever the build's target is.
flow() {
  python3 -c 'import os, sys, termios
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
termios.tcflow(fd, termios.TCOOFF if sys.argv[2] == "off" else termios.TCOON)' "$1" "$2"
}
if ! command -v socat >/dev/null; then
  echo "socat is not installed: skipped"
  exit 77
fi
exec 3>&2 2>"$work/job-notices"
trap "" PIPE # a client writing to a qel-send that ended gets EPIPE, not death
stop=9,9
ctl=$work/ctl

# connect VAR NAME: a client for source NAME, which says "source NAME";
# VAR gets the descriptor its lines go to; its state lines land in
# $work/NAME.out. Closing the descriptor ends the client.
connect() {
  local name=$2 fdvar
  rm -f "$work/$name.in"
  mkfifo "$work/$name.in"
  : >"$work/$name.out"
  socat -t 0.2 - "UNIX-CONNECT:$ctl" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.socat" &
  others+=($!)
  exec {fdvar}>"$work/$name.in"
  printf -v "$1" %s "$fdvar"
  echo "source $name" >&"$fdvar"
}
# has_state NAME TEXT...: some state line that NAME got holds every TEXT.
has_state() {
  local file=$work/$1.out line t ok
  shift
  while IFS= read -r line; do
    ok=1
    for t in "$@"; do [[ $line == *"$t"* ]] || { ok=0; break; }; done
    [ "$ok" = 1 ] && return 0
  done <"$file"
  return 1
}
has_pair() { received "$1" | grep -qxF -- "$2"; }
last_is() { [ "$(received "$1" | tail -n 1)" = "$2" ]; }
frame_count() { received "$1" | wc -l; }
# after_mark LOG N: the pairs after the first N, folded.
after_mark() { received "$1" | tail -n +"$(($2 + 1))" | uniq | tr '\n' '|'; }

# 1. A stalled line on standard input (no --listen): the flow stops while
#    commands keep coming; within the deadman's time the line is down,
#    qel-send ends with status 4, and when the flow starts again nothing
#    old goes. (Without the limit, qel-send would wait for ever, then send
#    every command that waited.)
start_sim "$work/stall.log" || exit 1
mkfifo "$work/stall.in"
"${run[@]}" "$send" --trace=none --stop=$stop --deadman=250 --repeat=50 "$device" - <"$work/stall.in" \
  2>"$work/stall.err" &
pid=$!
exec 4>"$work/stall.in"
for i in 1 2 3; do echo "$i $i" >&4; done
wait_until has_pair "$work/stall.log" "3 3" || fail "stall: no frames before the stall"
flow "$device" off || fail "cannot stop the flow of $device"
for i in $(seq 10 40); do echo "$i $i" >&4 2>/dev/null; sleep 0.01; done
ended() { ! kill -0 "$pid" 2>/dev/null; }
if ! wait_until ended; then
  fail "stall: qel-send still waits for a line that takes nothing"
  kill -KILL "$pid"
fi
wait "$pid"
expect_status "qel-send on a stalled line" $? 4
exec 4>&-
mark=$(frame_count "$work/stall.log")
flow "$device" on
sleep 0.3
[ "$(frame_count "$work/stall.log")" -eq "$mark" ] ||
  fail "stall: old frames went after the flow came back: $(after_mark "$work/stall.log" "$mark")"
expect_match "$work/stall.err" "^qel-send: $device: the line took nothing for 250 ms after [0-9]+ frames; it is down$"
expect_match "$work/stall.err" "; stop frame not sent \(the line is down\)$"
kill -TERM "$sim_pid"
stop_sim

# 2. Through the socket: sources teleop (100, 3 s) and planner (10, 5 s),
#    the lock estop (200).
start_sim "$work/car.log" || exit 1
# A client that keeps trying while qel-send starts finds nothing at PATH or
# a socket that takes its connection: never one that refuses it, nor one it
# may not use yet.
python3 - "$ctl" >"$work/early.out" <<'PY' &
import errno, socket, sys, time
path, seen, end = sys.argv[1], set(), time.monotonic() + 20
while time.monotonic() < end:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
    except OSError as e:
        if e.errno != errno.ENOENT:
            seen.add(errno.errorcode.get(e.errno, str(e.errno)))
        continue
    finally:
        s.close()
    print(" ".join(sorted(seen)) or "taken")
    break
PY
early=$!
"${run[@]}" "$send" --trace=none --stop=$stop --repeat=20 --source=teleop:100:3000 --source=planner:10:5000 \
  --lock=estop:200 --listen="$ctl" "$device" 2>"$work/send.err" &
pid=$!
wait_until test -S "$ctl" || fail "no socket at $ctl: $(cat "$work/send.err")"
wait "$early"
[ "$(cat "$work/early.out")" = taken ] || fail "an early client got: $(cat "$work/early.out")"
# The owner starts with the stop: the car's first frame is the stop frame.
wait_until has_pair "$work/car.log" "9 9" || fail "no stop frame at the start: $(shape "$work/car.log")"
[ "$(stat -c %a "$ctl")" = 660 ] || fail "the socket's mode is $(stat -c %a "$ctl"), not 660"
[ "$(stat -c %g "$ctl")" = "$(stat -L -c %g "$device")" ] || fail "the socket's group is not the device's"

# A connection that never names its source gives its place back (5 s).
mkfifo "$work/silent.in"
socat - "UNIX-CONNECT:$ctl" <"$work/silent.in" >"$work/silent.out" 2>/dev/null &
others+=($!)
exec {silent}>"$work/silent.in"

# lost: teleop drives over the planner, then its client dies without
# release. The stop goes, and the planner stays masked: the car is not
# handed to it until teleop comes back and releases.
connect planner planner
echo "1 1" >&"$planner"
wait_until has_pair "$work/car.log" "1 1" || fail "lost: the planner does not drive"
wait_until has_state planner '"sent": [1, 1], "driver": "planner", "stopped": null' '"you": "driving"' ||
  fail "lost: the planner is not told it drives: $(cat "$work/planner.out")"
connect teleop teleop
echo "5 5" >&"$teleop"
wait_until last_is "$work/car.log" "5 5" || fail "lost: teleop does not take over"
wait_until has_state planner '"driver": "teleop"' '"you": "masked", "masked_by": "teleop"' ||
  fail "lost: the planner is not told it is masked: $(tail -n 2 "$work/planner.out")"
eval "exec $teleop>&-"
wait_until has_state planner '"stopped": "lost"' '"held_for": "teleop"' '"masked_by": "teleop"' ||
  fail "lost: the planner is not told why: $(tail -n 2 "$work/planner.out")"
wait_until last_is "$work/car.log" "9 9" || fail "lost: no stop frame: $(shape "$work/car.log")"
for i in 1 2 3; do echo "2 2" >&"$planner"; sleep 0.05; done
sleep 0.2
has_pair "$work/car.log" "2 2" && fail "lost: the car went to the planner: $(shape "$work/car.log")"
expect_line "$work/send.err" "qel-send: teleop left without release: stop frame sent"
expect_match "$work/send.err" "^qel-send: control: source teleop connected \(pid [0-9]+, uid $(id -u), gid $(id -g)\)$"
expect_match "$work/send.err" "^qel-send: control: teleop left \(pid [0-9]+, uid [0-9]+, gid [0-9]+\)$"
connect teleop teleop
echo release >&"$teleop"
wait_until has_state planner '"stopped": "released"' '"you": "idle"' || fail "lost: no release: $(tail -n 2 "$work/planner.out")"
echo "3 3" >&"$planner"
wait_until has_pair "$work/car.log" "3 3" || fail "lost: the planner does not drive after the release"

# lock: estop engages, the stop goes at once, and every source below is
# masked; its client going away changes nothing; after the unlock nothing
# resumes until a new command.
connect estop estop
echo lock >&"$estop"
wait_until last_is "$work/car.log" "9 9" || fail "lock: no stop frame"
wait_until has_state planner '"stopped": "lock", "lock": "estop", "you": "masked", "masked_by": "estop"' ||
  fail "lock: the planner is not told: $(tail -n 2 "$work/planner.out")"
echo "6 6" >&"$teleop"
eval "exec $estop>&-"
sleep 0.3
echo "7 7" >&"$teleop"
sleep 0.3
has_pair "$work/car.log" "6 6" || has_pair "$work/car.log" "7 7" && fail "lock: a masked command went: $(shape "$work/car.log")"
wait_until has_state teleop '"lock": "estop", "you": "masked", "masked_by": "estop"' ||
  fail "lock: teleop is not told: $(tail -n 2 "$work/teleop.out")"
connect estop estop
echo unlock >&"$estop"
wait_until has_state estop '"lock": null, "you": "idle"' || fail "lock: no unlock: $(cat "$work/estop.out")"
sleep 0.2
last_is "$work/car.log" "9 9" || fail "lock: something resumed after the unlock: $(shape "$work/car.log")"
echo "8 8" >&"$teleop"
wait_until has_pair "$work/car.log" "8 8" || fail "lock: a command after the unlock does not drive"

# What a client gets wrong is answered on its line; the car goes on.
echo "fast left" >&"$teleop"
printf '%0300d\n' 0 >&"$teleop"
wait_until grep -qxF '{"error": "expected \"A B\" with A and B in 0..65535, or \"release\", got \"fast left\""}' \
  "$work/teleop.out" || fail "no error for a bad line: $(cat "$work/teleop.out")"
wait_until grep -qxF '{"error": "line too long: at most 256 bytes with the newline"}' "$work/teleop.out" ||
  fail "no error for a long line: $(tail -n 3 "$work/teleop.out")"
echo "10 10" >&"$teleop"
wait_until has_pair "$work/car.log" "10 10" || fail "the connection did not go on after bad lines"
# Refused connections get one error line and are closed.
refused() { # NAME WANT
  local got
  got=$(printf 'source %s\n' "$1" | timeout 10 socat -t 5 - "UNIX-CONNECT:$ctl")
  [ "$got" = "$2" ] || fail "connecting as $1: got '$got', not '$2'"
}
refused nobody '{"error": "no source or lock named \"nobody\" is declared"}'
refused planner '{"error": "\"planner\" is already connected"}'

wait_until grep -qxF '{"error": "no \"source NAME\" line within 5 s"}' "$work/silent.out" ||
  fail "a silent connection: $(cat "$work/silent.out")"
eval "exec $silent>&-"

# Another qel-send on the same PATH is refused while this one runs.
"${run[@]}" "$send" --stop=$stop --listen="$ctl" "$device" 2>"$work/second.err" </dev/null
expect_status "a second qel-send on a live socket" $? 1
expect_line "$work/second.err" "qel-send: cannot listen on $ctl: a running program listens there (another qel-send?)"

kill -TERM "$pid"
wait "$pid"
expect_status "qel-send --listen stopped by SIGTERM" $? 143
wait_until last_is "$work/car.log" "9 9" || fail "no stop frame at the end: $(shape "$work/car.log")"
[ -e "$ctl" ] && fail "the socket is left after the end"
for v in planner teleop; do eval "exec ${!v}>&-"; done
kill -TERM "$sim_pid"
stop_sim

# 3. The PATH: anything that is not a stale socket is refused; a socket
#    left by a qel-send that is gone is replaced.
start_sim "$work/path.log" || exit 1
echo keep >"$ctl"
"${run[@]}" "$send" --stop=$stop --listen="$ctl" "$device" 2>"$work/path.err" </dev/null
expect_status "--listen on a file" $? 1
expect_line "$work/path.err" "qel-send: cannot listen on $ctl: it exists and is not a socket; refusing to replace it"
[ "$(cat "$ctl")" = keep ] || fail "the file at PATH was touched"
rm -f "$ctl"
"${run[@]}" "$send" --trace=none --stop=$stop --listen="$ctl" "$device" 2>/dev/null &
gone=$!
wait_until test -S "$ctl" || fail "no socket to leave behind"
kill -KILL "$gone"
wait "$gone" 2>/dev/null
group_args=()
if [ "$(id -u)" -eq 0 ]; then group_args=(--listen-group=daemon); fi
"${run[@]}" "$send" --trace=none --stop=$stop "${group_args[@]}" --listen="$ctl" "$device" 2>"$work/path.err" &
pid=$!
wait_until grep -q "replacing" "$work/path.err" || fail "a stale socket: $(cat "$work/path.err")"
expect_line "$work/path.err" "qel-send: $ctl: replacing a socket left by a program that is gone"
wait_until test -S "$ctl"
if [ "$(id -u)" -eq 0 ]; then
  [ "$(stat -c %G "$ctl")" = daemon ] || fail "--listen-group=daemon: the group is $(stat -c %G "$ctl")"
fi
kill -TERM "$pid"
wait "$pid"
kill -TERM "$sim_pid"
stop_sim

# 4. A stall through the socket, with --reconnect: every client hears that
#    the line is down; the command that came meanwhile and grew old never
#    goes; when the flow starts again the car gets the stop frame.
start_sim "$work/sstall.log" || exit 1
"${run[@]}" "$send" --trace=none --stop=$stop --reconnect --source=teleop:100:300 --listen="$ctl" "$device" \
  2>"$work/sstall.err" &
pid=$!
wait_until test -S "$ctl" || fail "stall: no socket"
connect teleop teleop
echo "4 4" >&"$teleop"
wait_until has_pair "$work/sstall.log" "4 4" || fail "stall: teleop does not drive"
flow "$device" off
echo "5 5" >&"$teleop"
wait_until has_state teleop '"line": "down"' '"stopped": "line down"' ||
  fail "stall: the client is not told the line is down: $(tail -n 2 "$work/teleop.out")"
wait_until grep -q "the line took nothing for 300 ms; it is down" "$work/sstall.err" || fail "stall: no note"
sleep 0.5 # teleop's command grows older than its timeout
mark=$(frame_count "$work/sstall.log")
flow "$device" on
wait_until has_state teleop '"line": "up"' '"sent": [9, 9]' ||
  fail "stall: the client is not told the line is back: $(tail -n 2 "$work/teleop.out")"
wait_until last_is "$work/sstall.log" "9 9" || fail "stall: no stop frame after the stall"
[ "$(after_mark "$work/sstall.log" "$mark")" = "9 9|" ] ||
  fail "stall: after the flow came back: $(after_mark "$work/sstall.log" "$mark")"
eval "exec $teleop>&-"
kill -TERM "$pid"
wait "$pid"
expect_status "qel-send --reconnect after a stall" $? 143
kill -TERM "$sim_pid"
stop_sim

finish "the car's owner"
