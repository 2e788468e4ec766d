#!/usr/bin/env bash
# qel-send's bad arguments: each gets one line on stderr, exit status 2, and
# nothing is sent (the port is never even opened).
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
  if [ "$status" -ne 2 ] || [ -s "$out" ] || [ "$(wc -l <"$err")" -ne 1 ] ||
     ! grep -q '^qel-send: .*usage: ' "$err"; then
    echo "FAIL: $what: status $status, stdout '$(cat "$out")', stderr '$(cat "$err")'"
    failures=$((failures + 1))
  fi
}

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
check "unknown option" --speed 9600 "$dev" 1 2
check "extra after -" "$dev" - 1

[ "$failures" -eq 0 ] && echo "qel-send arguments: all passed"
exit "$failures"
