# Sourced by the demo and the end-to-end test: runs qel-car-sim in the
# background and learns the path it listens on.
# Expects $sim (the simulator) and the array $run (an emulator prefix, or
# empty). Sets $sim_pid, $device and, after stop_sim, $sim_status.

sim_pid=
device=

# start_sim LOG ARGS...: starts the simulator; fails if it prints no path.
start_sim() {
  local log=$1
  shift
  "${run[@]}" "$sim" "$@" >"$log" 2>&1 &
  sim_pid=$!
  device=
  for _ in $(seq 200); do
    device=$(sed -n 's/^listening on //p' "$log")
    [ -n "$device" ] && return 0
    sleep 0.05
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
