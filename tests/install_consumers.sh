#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs two
# consumers against the installed files only: C99 through pkg-config and
# C++ through find_package.
#   install_consumers.sh BUILD_DIR SOURCE_DIR C_COMPILER [TOOLCHAIN_FILE]
# QEL_RUN, if set, prefixes the consumers (an emulator for cross builds).
set -euo pipefail
build=$1
src=$2
cc=$3
toolchain=${4:-}
run=(${QEL_RUN:-})
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

for f in include/qel_racecar_driver.h bin/qel-send bin/qel-car-sim; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
pc=$(find "$prefix" -name qel_driver.pc)
libdir=$(dirname "$(dirname "$pc")")
for f in libqel_driver.so libqel_driver.so.1 libqel_driver.so.1.0.0; do
  [ -e "$libdir/$f" ] || { echo "not installed: $libdir/$f"; exit 1; }
done
[ "$(readlink "$libdir/libqel_driver.so")" = libqel_driver.so.1 ] || { echo "bad .so link"; exit 1; }
[ "$(readlink "$libdir/libqel_driver.so.1")" = libqel_driver.so.1.0.0 ] || { echo "bad .so.1 link"; exit 1; }

# C through pkg-config.
export PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_LIBDIR=$PKG_CONFIG_PATH
[ "$(pkg-config --modversion qel_driver)" = 1.0.0 ] || { echo "pkg-config version"; exit 1; }
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic "$src/tests/consumer/consumer.c" \
  $(pkg-config --cflags --libs qel_driver) -Wl,-rpath,"$(pkg-config --variable=libdir qel_driver)" \
  -o "$work/c_consumer"
"${run[@]}" "$work/c_consumer" >"$work/c.out"
grep -qx "c consumer: ok" "$work/c.out" || { cat "$work/c.out"; exit 1; }
grep -qx "can't not open the Serial port! " "$work/c.out" || { cat "$work/c.out"; exit 1; }

# C++ through find_package.
args=(-S "$src/tests/consumer" -B "$work/cxx" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release)
[ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH="$prefix")
cmake "${args[@]}" >/dev/null
cmake --build "$work/cxx" >/dev/null
"${run[@]}" "$work/cxx/consumer" >"$work/cxx.out"
grep -qx "c++ consumer: ok" "$work/cxx.out" || { cat "$work/cxx.out"; exit 1; }

# The installed sender finds the installed library on its own.
"${run[@]}" "$prefix/bin/qel-send" --help >/dev/null

echo "installed package: C via pkg-config and C++ via find_package both ok"
