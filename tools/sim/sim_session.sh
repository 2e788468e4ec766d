# SPDX-License-Identifier: MIT
# Sourced by the demo and the end-to-end tests: runs qel-car-sim in the
# background and learns the path it listens on.
# Expects $sim (the simulator) and the array $run (an emulator prefix, or
# empty). Sets $sim_pid, $device and, after stop_sim, $sim_status.

sim_pid=
device=

# start_sim LOG ARGS...: starts the simulator, its output in LOG; fails if
# it prints no path. With --quiet there is no path to print: give --link
# and use start_quiet_sim.
start_sim() {
  local log=$1
  shift
  # Emptied here, not only by the background redirection: until the new
  # simulator's shell has run, LOG may still hold an earlier run's path.
  : >"$log"
  "${run[@]}" "$sim" "$@" >"$log" 2>&1 &
  sim_pid=$!
  device=
  await_sim "$log" printed_path "$log"
}

# start_quiet_sim LOG LINK ARGS...: as start_sim, waiting for the link.
start_quiet_sim() {
  local log=$1 link=$2
  shift 2
  : >"$log"
  "${run[@]}" "$sim" --link "$link" "$@" >"$log" 2>&1 &
  sim_pid=$!
  device=$link
  await_sim "$log" test -L "$link"
}

# printed_path LOG: true once LOG has the "listening on" line; sets $device.
printed_path() {
  device=$(sed -n 's/^listening on //p' "$1")
  [ -n "$device" ]
}

# await_sim LOG CHECK...: true once CHECK succeeds, within about 30 s, while
# the simulator runs; otherwise shows LOG and fails.
await_sim() {
  local log=$1
  shift
  for _ in $(seq 1200); do
    "$@" && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.025
  done
  echo "the simulator did not start: $(cat "$log")" >&2
  return 1
}

# stop_sim: waits for the simulator to end; sets $sim_status.
stop_sim() {
  sim_status=0
  wait "$sim_pid" || sim_status=$?
  sim_pid=
}

# kill_sim: for traps; ends a simulator still running.
kill_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
  fi
}

# exchange_three_frames WORK SEND...: the simulator takes three frames that
# SEND... (qel-send, with any prefix) sends it, and both ends are checked.
# Reports through the caller's fail and step functions.
exchange_three_frames() {
  local work=$1
  shift
  if ! start_sim "$work/sim.log" --frames 3 --idle-ms 10000; then
    fail "qel-car-sim did not start"
    return
  fi
  step "$work/send.log" "$@" "$device" 300 200 0 0 65535 65535
  stop_sim
  [ "$sim_status" -eq 0 ] || fail "qel-car-sim exited $sim_status"
  [ "$(tail -n 1 "$work/sim.log")" = "received 3 frames: 3 good, 0 bad, 0 bytes skipped" ] ||
    fail "qel-car-sim got: $(cat "$work/sim.log")"
  grep -qxF "frame 1: a=300 b=200 check=f5 ok" "$work/sim.log" || fail "first frame: $(cat "$work/sim.log")"
  grep -qxF "frame 3: a=65535 b=65535 check=fc ok" "$work/sim.log" || fail "last frame: $(cat "$work/sim.log")"
  grep -qxF "00 aa 2c 01 c8 00 f5 55 " "$work/send.log" || fail "qel-send's trace: $(cat "$work/send.log")"
}
