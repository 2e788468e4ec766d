#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A build configured with an absolute library dir outside its prefix
# installs a .pc file and a qel-send that point at that dir, and the
# consumers build and run against it.
#   install_absolute_dirs.sh SOURCE_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
src=$1
cc=$2
cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/usr
libdir=$work/elsewhere/lib

log=$work/build.log
if ! { cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
         -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR="$libdir" \
         -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF -DQEL_BUILD_DEMO=OFF &&
       cmake --build "$work/build" -j 2; } >"$log" 2>&1; then
  echo "FAIL: configuring or building with CMAKE_INSTALL_LIBDIR=$libdir"
  cat "$log"
  exit 1
fi

QEL_LIBDIR=$libdir "$(dirname "$0")/install_consumers.sh" \
  "$work/build" "$src" "$cc" "" "$prefix"

pc=$libdir/pkgconfig/qel_driver.pc
grep -qxF "libdir=$libdir" "$pc" || { echo "FAIL: libdir in $pc:"; cat "$pc"; exit 1; }
grep -qxF "includedir=\${prefix}/include" "$pc" || { echo "FAIL: includedir in $pc:"; cat "$pc"; exit 1; }
grep -qxF "prefix=$prefix" "$pc" || { echo "FAIL: prefix in $pc:"; cat "$pc"; exit 1; }
echo "absolute library dir: .pc file, RUNPATH and consumers ok"
