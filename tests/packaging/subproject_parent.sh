#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library as a subproject of tests/packaging/subproject: the parent configures
# with its own demo target and an empty build type, gets no tests, tools,
# benchmarks or -Werror of ours, never looks GoogleTest up, and builds and
# runs its program. With everything of ours switched on, every target we
# add still starts with qel.
#   subproject_parent.sh SOURCE_DIR C_COMPILER CXX_COMPILER
set -uo pipefail
src=$1
cc=$2
cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# configure DIR ARGS...: configures the parent; shows the output on failure.
configure() {
  local dir=$1
  shift
  if ! cmake -S "$src/tests/packaging/subproject" -B "$dir" -DQEL_SOURCE_DIR="$src" -DCMAKE_BUILD_TYPE= \
       -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_FLAGS=-Wall "$@" >"$dir.log" 2>&1; then
    fail "configure $*:"
    cat "$dir.log"
    return 1
  fi
}

cache_value() { # DIR NAME
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}

# Targets outside the parent's own: from the build system's target list.
foreign_targets() { # DIR
  cmake --build "$1" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p' |
    grep -vxE 'all|clean|depend|edit_cache|rebuild_cache|test|install|install/local|install/strip|list_install_components|demo|demo\.(o|i|s)|demo\.c\.(o|i|s)'
}

for pull in subdirectory fetchcontent; do
  dir=$work/$pull
  configure "$dir" -DQEL_PULL="$pull" || continue
  [ -z "$(cache_value "$dir" CMAKE_BUILD_TYPE)" ] || fail "$pull: build type set to $(cache_value "$dir" CMAKE_BUILD_TYPE)"
  grep -qiE '^(GTest|GTEST)_' "$dir/CMakeCache.txt" && fail "$pull: GoogleTest was looked up"
  others=$(foreign_targets "$dir" | grep -vxE 'qel_driver|qel_man_pages' | tr '\n' ' ')
  [ -z "$others" ] && [ "$(foreign_targets "$dir" | grep -cx qel_driver)" -eq 1 ] ||
    fail "$pull: targets besides the library: '$others'"
  if ! cmake --build "$dir" -j 2 >"$dir.build.log" 2>&1; then
    fail "$pull: build:"
    cat "$dir.build.log"
    continue
  fi
  grep -rlq --include=flags.make -e -Werror "$dir" && fail "$pull: -Werror in $(grep -rl --include=flags.make -e -Werror "$dir")"
  tests=$(cd "$dir" && ctest -N | sed -n 's/^ *Test *#[0-9]*: //p' | tr '\n' ' ')
  [ "$tests" = "parent_demo " ] || fail "$pull: tests in the parent: '$tests'"
  out=$("$dir/demo" 2>&1) || fail "$pull: demo exited $?: $out"
  grep -qxF "parent demo: ok" <<<"$out" || fail "$pull: demo printed: $out"
done

# Everything of ours on: the parent's demo target still coexists, and all
# ours start with qel (GoogleTest's own, when built from sources, aside).
dir=$work/everything
if configure "$dir" -DQEL_BUILD_TESTS=ON -DQEL_BUILD_TOOLS=ON -DQEL_BUILD_BENCH=ON -DQEL_BUILD_DEMO=ON; then
  unprefixed=$(foreign_targets "$dir" | grep -v '^qel' | grep -vxE 'gtest|gtest_main|gmock|gmock_main' | tr '\n' ' ')
  [ -z "$unprefixed" ] || fail "targets without the qel prefix: $unprefixed"
  foreign_targets "$dir" | grep -qx qel_demo || fail "no qel_demo target next to the parent's demo"
fi

[ "$failures" -eq 0 ] && echo "subproject: parent configures, builds and runs with the library; all passed"
exit "$failures"
