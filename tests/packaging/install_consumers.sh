#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix, then builds and runs two
# consumers against the installed files only: C99 through pkg-config and
# C++ through find_package.
#   install_consumers.sh BUILD_DIR SOURCE_DIR C_COMPILER [TOOLCHAIN_FILE [PREFIX]]
# PREFIX, if given, is where the build was configured to install (needed
# when its install dirs are absolute); otherwise a temporary one is used.
# QEL_RUN, if set, prefixes the consumers (an emulator for cross builds).
# QEL_LIBDIR, if set, is the library's install dir, for one outside PREFIX.
set -euo pipefail
build=$1
src=$2
cc=$3
toolchain=${4:-}
run=(${QEL_RUN:-})
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=${5:-$work/prefix}

fail() { echo "FAIL: $*"; exit 1; }

# step LOG COMMAND...: runs COMMAND with its output in LOG; if it fails,
# shows that output and stops.
step() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "FAIL: $*"
    cat "$log"
    exit 1
  fi
}

# expect_line FILE LINE: FILE has LINE, or it is shown.
expect_line() {
  grep -qxF -- "$2" "$1" || { echo "FAIL: no line '$2' in $1:"; cat "$1"; exit 1; }
}

step "$work/install.log" cmake --install "$build" --prefix "$prefix"

for f in bin/qel-send bin/qel-car-sim; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
pc=$(find "${QEL_LIBDIR:-$prefix}" -name qel_driver.pc)
[ -n "$pc" ] || fail "no qel_driver.pc under $prefix"

# C through pkg-config. The paths it gives are real directories.
export PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_LIBDIR=$PKG_CONFIG_PATH
[ "$(pkg-config --modversion qel_driver)" = 1.0.0 ] || fail "pkg-config version $(pkg-config --modversion qel_driver)"
libdir=$(pkg-config --variable=libdir qel_driver)
includedir=$(pkg-config --variable=includedir qel_driver)
[ -f "$includedir/qel_racecar_driver.h" ] || fail "pkg-config includedir '$includedir' has no header"
for f in libqel_driver.so libqel_driver.so.1 libqel_driver.so.1.0.0; do
  [ -e "$libdir/$f" ] || fail "pkg-config libdir '$libdir' has no $f"
done
[ "$(readlink "$libdir/libqel_driver.so")" = libqel_driver.so.1 ] || fail "bad .so link"
[ "$(readlink "$libdir/libqel_driver.so.1")" = libqel_driver.so.1.0.0 ] || fail "bad .so.1 link"
# shellcheck disable=SC2046
step "$work/c_build.log" "$cc" -std=c99 -Wall -Wextra -Werror -pedantic "$src/tests/packaging/consumer/consumer.c" \
  $(pkg-config --cflags --libs qel_driver) -Wl,-rpath,"$libdir" -o "$work/c_consumer"
step "$work/c.out" "${run[@]}" "$work/c_consumer"
expect_line "$work/c.out" "c consumer: ok"
expect_line "$work/c.out" "can't not open the Serial port! "

# C++ through find_package.
args=(-S "$src/tests/packaging/consumer" -B "$work/cxx" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release)
[ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH="$prefix")
[ -n "${QEL_LIBDIR:-}" ] && args+=(-Dqel_driver_DIR="$QEL_LIBDIR/cmake/qel_driver")
step "$work/cxx_configure.log" cmake "${args[@]}"
step "$work/cxx_build.log" cmake --build "$work/cxx"
step "$work/cxx.out" "${run[@]}" "$work/cxx/consumer"
expect_line "$work/cxx.out" "c++ consumer: ok"

# The static library, where the build has it: a C program linked with it
# through pkg-config --static and through the CMake package's static target
# drives a pty, and needs no shared library of ours.
if [ -f "$libdir/libqel_driver.a" ]; then
  step "$work/static_build.log" "$cc" -std=c99 -Wall -Wextra -Werror "$src/tests/packaging/consumer/pty_consumer.c" \
    $(pkg-config --static --cflags --libs qel_driver | sed 's/-lqel_driver/-l:libqel_driver.a/') -o "$work/pty_static"
  [ -x "$work/cxx/pty_consumer_static" ] || fail "the CMake package has no qel_driver::qel_driver_static"
  for c in "$work/pty_static" "$work/cxx/pty_consumer_static"; do
    LC_ALL=C readelf -d "$c" | grep -q "libqel_driver" && fail "$c needs the shared library"
    step "$work/static.out" "${run[@]}" "$c"
    expect_line "$work/static.out" "pty consumer: ok"
  done
fi

# The installed sender finds the installed library on its own: its search
# path, $ORIGIN put in, names the library's directory.
runpath=$(LC_ALL=C readelf -d "$prefix/bin/qel-send" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ -n "$runpath" ] || fail "qel-send has no RUNPATH"
runpath=${runpath//\$ORIGIN/$prefix/bin}
[ "$(realpath "$runpath")" = "$(realpath "$libdir")" ] || fail "qel-send's RUNPATH '$runpath' is not '$libdir'"
step "$work/send.out" "${run[@]}" "$prefix/bin/qel-send" --help

echo "installed package: C via pkg-config and C++ via find_package ok, the static library where built"
