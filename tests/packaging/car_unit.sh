#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qel-car.service, the car's owner, with /etc/default/qel-car: systemd-analyze
# verify on a staged root that holds them, qel-send and systemd's own units;
# `systemctl enable` hangs it on the device unit of /dev/qel-car; and its
# ExecStart, with the defaults' options, run by the built qel-send on the
# simulator's line: the socket comes up with mode 0660, each declared source
# and the lock are taken, and SIGTERM ends it with the status the unit calls
# success.
#   car_unit.sh SRC QEL_SEND QEL_CAR_SIM
# Exits 77, skipped, without systemd-analyze, or (after the unit's checks)
# when this qel-send has no --listen.
set -uo pipefail
[ $# -eq 3 ] || { echo "usage: car_unit.sh SRC QEL_SEND QEL_CAR_SIM" >&2; exit 2; }
src=$1
send=$2
sim=$3
command -v systemd-analyze >/dev/null || { echo "SKIP: no systemd-analyze (apt-get install systemd)"; exit 77; }
work=$(mktemp -d)
sim_pid=
send_pid=
cleanup() {
  for pid in $send_pid $sim_pid; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The root as the packages install it.
stage=$work/root
mkdir -p "$stage/lib/systemd/system" "$stage/etc/default" "$stage/usr/bin"
for dir in /usr/lib/systemd/system /lib/systemd/system; do
  if [ -f "$dir/sysinit.target" ]; then
    cp -an "$dir/." "$stage/lib/systemd/system/"
    break
  fi
done
install -m 644 "$src/tools/boot/qel-car.service" "$stage/lib/systemd/system/qel-car.service"
install -m 644 "$src/tools/boot/qel-car.default" "$stage/etc/default/qel-car"
install -m 755 "$send" "$stage/usr/bin/qel-send"
unit=$stage/lib/systemd/system/qel-car.service

out=$(systemd-analyze verify --man=no --root="$stage" qel-car.service 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "systemd-analyze verify exited $status: $out"
[ -z "$out" ] || fail "systemd-analyze verify said: $out"

# Bound to the device, after it, and wanted by it once enabled: the rule
# only tags the device, so enabling is what starts the unit on a plug.
device_unit=$(systemd-escape -p --suffix=device /dev/qel-car)
for line in "BindsTo=$device_unit" "After=$device_unit" "WantedBy=$device_unit" \
    'RuntimeDirectory=qel-car' 'Restart=on-failure' 'EnvironmentFile=-/etc/default/qel-car'; do
  grep -qxF -- "$line" "$unit" || fail "the unit has no line '$line'"
done
if command -v systemctl >/dev/null; then
  systemctl --root="$stage" enable qel-car.service >/dev/null 2>&1 || fail "systemctl --root enable qel-car.service failed"
  [ -L "$stage/etc/systemd/system/$device_unit.wants/qel-car.service" ] ||
    fail "systemctl enable made no $device_unit.wants/qel-car.service"
fi

if "$send" --listen="$work/probe" 2>&1 | grep -q -- "option '--listen"; then
  echo "SKIP: the unit verified; its options not run: $send has no --listen"
  [ "$failures" -eq 0 ] && exit 77
  exit "$failures"
fi

# The ExecStart as systemd runs it: $CAR_OPTIONS split on blanks, the
# socket in a directory of ours, the simulator's line for /dev/qel-car.
exec_line=$(sed -n 's/^ExecStart=//p' "$unit")
read -ra words <<<"$exec_line"
# shellcheck disable=SC1091
CAR_OPTIONS=$(set -a && . "$stage/etc/default/qel-car" && printf '%s' "$CAR_OPTIONS")
read -ra options <<<"$CAR_OPTIONS"
mkdir -m 0755 "$work/run"
socket=$work/run/control
car=$work/qel-car
command=()
for word in "${words[@]}"; do
  case $word in
    '$CAR_OPTIONS') command+=("${options[@]}") ;;
    /usr/bin/qel-send) command+=("$send") ;;
    --listen=/run/qel-car/control) command+=("--listen=$socket") ;;
    /dev/qel-car) command+=("$car") ;;
    *) command+=("$word") ;;
  esac
done
[ "${words[-1]}" = /dev/qel-car ] || fail "ExecStart does not end with /dev/qel-car: $exec_line"
case " $exec_line " in *" --listen=/run/qel-car/control "*) ;; *) fail "ExecStart has no --listen=/run/qel-car/control: $exec_line" ;; esac

"$sim" --link="$car" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 600); do [ -e "$car" ] && break; sleep 0.05; done
[ -e "$car" ] || { fail "qel-car-sim made no $car: $(cat "$work/sim.out")"; exit "$failures"; }
"${command[@]}" >"$work/send.out" 2>"$work/send.err" &
send_pid=$!
for _ in $(seq 600); do
  [ -S "$socket" ] && break
  kill -0 "$send_pid" 2>/dev/null || break
  sleep 0.05
done
if [ ! -S "$socket" ]; then
  wait "$send_pid"
  fail "qel-send ${command[*]} made no socket (status $?): $(cat "$work/send.err")"
  send_pid=
  exit "$failures"
fi
mode=$(stat -c %a "$socket")
[ "$mode" = 660 ] || fail "the socket has mode $mode, not 660"

# Each source and the lock of the defaults is taken: a state line comes back.
if command -v python3 >/dev/null; then
  python3 - "$socket" <<'PY' || fail "the defaults' sources and lock were not all taken"
import json, socket, sys, time
for name in ("teleop", "planner", "estop"):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        deadline = time.monotonic() + 30
        while True:  # the socket's name comes before qel-send listens on it
            try:
                s.connect(sys.argv[1])
                break
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        s.sendall(f"source {name}\n".encode())
        line = s.makefile("rb").readline()
        got = json.loads(line)
        if "error" in got or got.get("source") != name:
            print(f"{name}: {line!r}")
            sys.exit(1)
        print(f"{name}: priority {got.get('priority')}, {got.get('you')}")
PY
fi

kill -TERM "$send_pid"
wait "$send_pid"
status=$?
send_pid=
success=$(sed -n 's/^SuccessExitStatus=//p' "$unit")
case " $success " in
  *" $status "*) ;;
  *) fail "stopped with SIGTERM, qel-send ended with status $status, which the unit does not count as success ($success)" ;;
esac

[ "$failures" -eq 0 ] && echo "qel-car.service: verified on a staged root, enabled on $device_unit, its ExecStart taken by qel-send; all passed"
exit "$failures"
