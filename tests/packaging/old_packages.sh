#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The packages as they were before debian/ (1.0.0-1, put together by the
# scripts in cmake/deb), for the upgrade test: the sources of the last
# commit that had those scripts, taken with git archive, built with their
# own CMake targets for this machine into OUT_DIR. Changes nothing else.
#   old_packages.sh OUT_DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: old_packages.sh OUT_DIR" >&2; exit 2; }
src=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
command -v git >/dev/null || { echo "old_packages.sh: git is missing" >&2; exit 2; }
# The commit that removed the scripts; the one before it still has them.
removed=$(git -C "$src" rev-list -1 HEAD -- cmake/deb/teleop-deb.sh)
[ -n "$removed" ] || { echo "old_packages.sh: no commit in this clone's history removed cmake/deb (a shallow clone?)" >&2; exit 2; }
old=$(git -C "$src" rev-parse --short "$removed^")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
git -C "$src" archive "$old" | tar -x -C "$work/src"
echo "== the packages of $old, with its own scripts"
{
  cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DQEL_BUILD_STATIC=ON -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF -DQEL_BUILD_DEMO=OFF &&
  cmake --build "$work/build" -j "${QEL_JOBS:-$(nproc)}" &&
  cmake --build "$work/build" --target qel_deb &&
  cmake --build "$work/build" --target qel_python_deb &&
  cmake --build "$work/build" --target qel_teleop_deb
} >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; echo "old_packages.sh: the build of $old failed" >&2; exit 1; }
rm -f "$out"/*.deb
cp "$work/build"/*.deb "$out/"
ls "$out"/*.deb | sed 's|.*/|   |'
