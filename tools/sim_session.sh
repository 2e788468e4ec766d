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
  "${run[@]}" "$sim" "$@" >"$log" 2>&1 &
  sim_pid=$!
  device=
  for _ in $(seq 400); do
    device=$(sed -n 's/^listening on //p' "$log")
    [ -n "$device" ] && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.025
  done
  echo "the simulator did not start: $(cat "$log")" >&2
  return 1
}

# start_quiet_sim LOG LINK ARGS...: as start_sim, waiting for the link.
start_quiet_sim() {
  local log=$1 link=$2
  shift 2
  "${run[@]}" "$sim" --link "$link" "$@" >"$log" 2>&1 &
  sim_pid=$!
  device=$link
  for _ in $(seq 400); do
    [ -L "$link" ] && return 0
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
