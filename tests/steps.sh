# SPDX-License-Identifier: MIT
# Sourced by the package tests: counted failures, and steps whose output is
# shown only when they fail.

failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# step LOG COMMAND...: runs COMMAND with its output in LOG; shows it on failure.
step() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 && return 0
  fail "$* exited $?:"
  cat "$log"
  return 1
}
