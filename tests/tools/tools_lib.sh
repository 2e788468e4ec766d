# SPDX-License-Identifier: MIT
# Shared by the tools' end-to-end scripts, which are called as
#   SCRIPT QEL_CAR_SIM QEL_SEND [HELPER]
# QEL_RUN, if set, prefixes every program (an emulator for cross builds).
sim=$1
send=$2
helper=${3:-}
run=(${QEL_RUN:-})
# shellcheck source=../../tools/sim/sim_session.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../tools/sim/sim_session.sh"
work=$(mktemp -d)
failures=0
others=() # background programs besides the simulator

cleanup() {
  kill_sim
  # Only those still running: a number whose program has ended may belong
  # to another process by now, on a busy machine with few process numbers.
  local live
  live=$(jobs -p)
  for pid in "${others[@]}"; do
    if grep -qx "$pid" <<<"$live"; then kill "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

expect_line() { # FILE LINE
  grep -qxF -- "$2" "$1" || fail "missing line '$2' in $1: $(cat "$1")"
}

expect_match() { # FILE REGEX
  grep -qE -- "$2" "$1" || fail "no line matching '$2' in $1: $(cat "$1")"
}

expect_status() { # WHAT GOT WANT
  [ "$2" -eq "$3" ] || fail "$1: exit status $2, not $3"
}

expect_last() { # FILE LINE: the file's last line
  [ "$(tail -n 1 "$1")" = "$2" ] || fail "last line of $1 is '$(tail -n 1 "$1")', not '$2'"
}

# wait_until CMD...: true once CMD succeeds, within about 30 s.
wait_until() {
  for _ in $(seq 1200); do
    "$@" && return 0
    sleep 0.025
  done
  return 1
}

# has_lines FILE N: FILE has at least N lines matching the trace's title.
has_traces() { [ "$(grep -c '^the send buff is:$' "$1")" -ge "$2" ]; }

# pairs N: N pairs "i i*7 mod 65536" as arguments.
pairs() { seq "$1" | awk '{ printf "%d %d ", $1 % 65536, ($1 * 7) % 65536 }'; }

# received LOG: the pairs the simulator decoded, "A B" a line.
received() { sed -nE 's/^(\([^)]*\) )?frame [0-9]+: a=([0-9]+) b=([0-9]+) check=.. ok$/\2 \3/p' "$1"; }
# shape LOG: the pairs with runs of the same pair folded, "1 1|9 9|2 2|".
shape() { received "$1" | uniq | tr '\n' '|'; }
count_of() { received "$1" | grep -cxF -- "$2"; } # LOG PAIR
has_frames() { [ "$(received "$1" | wc -l)" -ge "$2" ]; } # LOG N
# ends_with_stop LOG: the stop frame (9 9 in these tests) has arrived and
# is the last so far.
ends_with_stop() { [ "$(received "$1" | tail -n 1)" = "9 9" ]; }

finish() {
  [ "$failures" -eq 0 ] && echo "$1: all passed"
  exit "$failures"
}
