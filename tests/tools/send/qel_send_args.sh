#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qel-send's bad arguments: each gets one message and a pointer to --help on
# stderr, exit status 2, and nothing is sent (the port is never even opened).
#   qel_send_args.sh QEL_SEND
set -uo pipefail
send=$1
run=(${QEL_RUN:-})
failures=0
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

# A device that would open, so that only argument checks can stop a send.
dev=/dev/null

check() { # description, then the arguments
  local what=$1
  shift
  "${run[@]}" "$send" "$@" >"$out" 2>"$err"
  local status=$?
  if [ "$status" -ne 2 ] || [ -s "$out" ] || [ "$(wc -l <"$err")" -ne 2 ] ||
     ! head -n 1 "$err" | grep -q '^qel-send: ' ||
     [ "$(tail -n 1 "$err")" != "Try 'qel-send --help' for more information." ]; then
    echo "FAIL: $what: status $status, stdout '$(cat "$out")', stderr '$(cat "$err")'"
    failures=$((failures + 1))
  fi
}

# The control socket's declarations.
check "--listen without --stop" --listen=/tmp/qel-no-socket "$dev"
check "--source without --listen" --stop=0,0 --source=a:1:100 "$dev" -
check "--lock without --listen" --stop=0,0 --lock=e:200 "$dev" -
check "--listen-group without --listen" --stop=0,0 --listen-group=dialout "$dev" -
check "two sources, one priority" --stop=0,0 --listen=/tmp/qel-no-socket --source=a:5:100 --source=b:5:100 "$dev"
check "a source at stdin's priority" --stop=0,0 --listen=/tmp/qel-no-socket --source=a:0:100 "$dev" -
check "a name twice" --stop=0,0 --listen=/tmp/qel-no-socket --source=a:5:100 --lock=a:200 "$dev"
check "priority above 255" --stop=0,0 --listen=/tmp/qel-no-socket --source=a:256:100 "$dev"
check "no timeout" --stop=0,0 --listen=/tmp/qel-no-socket --source=a:5 "$dev"
check "a zero timeout" --stop=0,0 --listen=/tmp/qel-no-socket --source=a:5:0 "$dev"
check "a bad name" --stop=0,0 --listen=/tmp/qel-no-socket "--source=a b:5:100" "$dev"
check "stdin as a lock" --stop=0,0 --listen=/tmp/qel-no-socket --lock=stdin:5 "$dev" -
check "stdin declared but not read" --stop=0,0 --listen=/tmp/qel-no-socket --source=stdin:5:100 "$dev"
check "--listen with pairs" --stop=0,0 --listen=/tmp/qel-no-socket "$dev" 1 2
check "--listen with --replay" --stop=0,0 --listen=/tmp/qel-no-socket --replay=/dev/null "$dev"
check "an empty --listen" --stop=0,0 --listen= "$dev"
check "no arguments"
check "device only" "$dev"
check "odd count" "$dev" 1 2 3
check "non-numeric A" "$dev" fast 2
check "non-numeric B" "$dev" 1 left
check "A above 65535" "$dev" 65536 0
check "B negative" "$dev" 0 -1
check "sign" "$dev" +5 0
check "hex" "$dev" 0x10 0
check "trailing junk" "$dev" 12abc 0
check "empty value" "$dev" "" 0
check "rate missing" --rate
check "rate non-numeric" --rate fast "$dev" 1 2
check "rate zero" --rate 0 "$dev" 1 2
check "interval non-numeric" --interval-ms soon "$dev" 1 2
check "unknown option" --fast 9600 "$dev" 1 2
check "extra after -" "$dev" - 1
check "speed without replay" --speed 2 "$dev" 1 2
check "replay with pairs" --replay /dev/null "$dev" 1 2
check "replay with interval" --replay /dev/null -i 5 "$dev"
check "standard input with interval" -i 5 "$dev" -
check "standard input with --interval-ms=0" --interval-ms=0 "$dev" -
check "stop not a pair" --stop 0 "$dev" 1 2
check "deadman without stop" --deadman 100 "$dev" -
check "deadman with pairs" --stop 0,0 --deadman 100 "$dev" 1 2
check "repeat zero" --repeat 0 "$dev" -
check "loop without replay" --loop "$dev" -
# A negative value is named as the field it is, not taken for an option.
check "negative B" "$dev" 300 -200
[ "$(head -n 1 "$err")" = "qel-send: B is negative (-200); values are 0..65535" ] || {
  echo "FAIL: negative B: $(head -n 1 "$err")"
  failures=$((failures + 1))
}
check "negative A" "$dev" -5 7
[ "$(head -n 1 "$err")" = "qel-send: A is negative (-5); values are 0..65535" ] || {
  echo "FAIL: negative A: $(head -n 1 "$err")"
  failures=$((failures + 1))
}
check "trace level" --trace=some "$dev" 1 2
check "udev-rule with more" --udev-rule "$dev" 1 2
# Each rate the library does not have is refused, with the list.
for rate in 57600 19200 230400 1200 115201; do
  check "rate $rate" --rate "$rate" "$dev" 1 2
  grep -qF "use one of 2400, 4800, 9600, 38400, 115200, 460800" "$err" || {
    echo "FAIL: rate $rate: the rates are not listed: $(cat "$err")"
    failures=$((failures + 1))
  }
done

[ "$failures" -eq 0 ] && echo "qel-send arguments: all passed"
exit "$failures"
