#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# By hand: line and branch coverage that a corpus gives the code under each
# fuzz target. Builds coverage-instrumented copies of the targets with
# clang, runs every input of CORPUS_ROOT/NAME once, and reports per file.
#   coverage.sh CORPUS_ROOT [OUT_DIR]    (CORPUS_ROOT: e.g. tests/fuzz/corpus)
set -euo pipefail
root=$1
out=${2:-$(mktemp -d)}
src=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$out"
flags=(-std=c++17 -O1 -g -fsanitize=fuzzer -fprofile-instr-generate -fcoverage-mapping
       -DQEL_VERSION='"coverage"' -I "$src/tools")
# The functions each target reaches; the rest of those files is not its job.
# (as parts of their mangled names).
declare -A reaches=(
  [frame_reader]='FrameReader|6decode|8describe|7summary'
  [send_line]='10parse_line|11parse_value|13parse_time_us|13parse_decimal|10shown_line|LineSplitter'
  [send_args]='15parse_send_args|12option_error|9find_rate|16bad_rate_message|11parse_speed|11parse_value|13parse_decimal|10shown_line|5usageE|6quoted'
)
declare -A sources=(
  [frame_reader]="tools/sim/frame_reader.cpp"
  [send_line]="tools/send/send_input.cpp tools/common/tool_common.cpp"
  [send_args]="tools/send/send_input.cpp tools/common/tool_common.cpp"
)
for name in frame_reader send_line send_args; do
  files=()
  for f in ${sources[$name]}; do files+=("$src/$f"); done
  clang++ "${flags[@]}" "$src/tests/fuzz/${name}_fuzz.cpp" "${files[@]}" -o "$out/$name"
  LLVM_PROFILE_FILE="$out/$name.profraw" "$out/$name" -runs=0 "$root/$name" >"$out/$name.log" 2>&1
  llvm-profdata merge -o "$out/$name.profdata" "$out/$name.profraw"
  echo "== $name: $(ls "$root/$name" | wc -l) inputs"
  # Lines covered in the functions the target reaches, one function a line.
  llvm-cov report -show-functions "$out/$name" -instr-profile="$out/$name.profdata" "${files[@]}" |
    grep -E "${reaches[$name]}" | grep -v _fuzz |
    awk '{ printf "  lines %4d, missed %3d (%7s)  %s\n", $(NF-5), $(NF-4), $(NF-3), $1; l += $(NF-5); m += $(NF-4) }
      END { printf "  reached functions: %d of %d lines covered (%.1f%%)\n", l - m, l, 100 * (l - m) / l }' |
    c++filt | sed -E 's/\(std::[^)]*\)|\[abi:cxx11\]//g'
  llvm-cov show "$out/$name" -instr-profile="$out/$name.profdata" "${files[@]}" -format=text >"$out/$name.show.txt"
done
