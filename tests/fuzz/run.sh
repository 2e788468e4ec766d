#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs fuzz targets for SECONDS each, one after another, starting from the
# seed corpus in corpus/NAME (the corpus in the repo is not changed).
#   run.sh SECONDS TARGET...    e.g. run.sh 600 build/fuzz/tests/fuzz/qel_fuzz_*
# A crash, leak or broken check fails the run; its input is left in the
# current directory as crash-* for replaying with TARGET crash-FILE.
set -euo pipefail
seconds=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
status=0
for target in "$@"; do
  name=$(basename "$target")
  name=${name#qel_fuzz_}
  work=$(mktemp -d)
  cp "$here/corpus/$name"/* "$work/" 2>/dev/null || true
  echo "== $name: $seconds s"
  if "$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=1024 \
       "$work" >"$work.log" 2>&1; then
    grep -E '^#[0-9]+.*DONE|^stat::(number_of_executed_units|new_units_added)' "$work.log" || true
    echo "$name: $(ls "$work" | wc -l) inputs in the corpus, no failure"
  else
    tail -n 60 "$work.log"
    echo "$name: FAILED"
    status=1
  fi
  rm -rf "$work" "$work.log"
done
exit "$status"
