#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The packages of an ARM architecture, unpacked with dpkg-deb -x into a
# root tree that has the cross toolchain's glibc and nothing else, run under
# qemu-user: the packaged tools exchange frames, and consumers built against
# the packaged development files (shared and static) run with no search path
# and drive a pseudo-terminal. Changes nothing outside a temporary directory.
# In the Debian 11 build root (tools/release/bullseye_run.sh) the glibc is Debian
# 11's and the consumers are built with its gcc 10 and CMake 3.18.
#   package_cross.sh ARCH DEB_DIR     (ARCH: arm64 or armhf)
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: package_cross.sh arm64|armhf DEB_DIR" >&2; exit 2; }
arch=$1
debs_dir=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
case $arch in
  arm64) triplet=aarch64-linux-gnu loader=ld-linux-aarch64.so.1 qemu=qemu-aarch64-static ;;
  armhf) triplet=arm-linux-gnueabihf loader=ld-linux-armhf.so.3 qemu=qemu-arm-static ;;
  *) echo "package_cross.sh: no such architecture here: $arch" >&2; exit 2 ;;
esac
toolchain=$src/cmake/$triplet.cmake
sysroot=/usr/$triplet
for tool in "$qemu" "$triplet-gcc" dpkg-deb pkg-config; do
  command -v "$tool" >/dev/null || { echo "package_cross.sh: $tool is missing" >&2; exit 2; }
done
work=$(mktemp -d)
root=$work/root
sim_pid=
trap 'kill_sim 2>/dev/null; rm -rf "$work"' EXIT

# shellcheck source=steps.sh
. "$src/tests/packaging/steps.sh"

mkdir -p "$root/lib/$triplet"
for p in libqel-driver1 libqel-driver-dev qel-driver-tools; do
  deb=$(find "$debs_dir" -maxdepth 1 -name "${p}_*_$arch.deb" | sort | tail -n 1)
  [ -n "$deb" ] || { echo "FAIL: no ${p}_*_$arch.deb in $debs_dir"; exit 1; }
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: Architecture $(dpkg-deb -f "$deb" Architecture)"
  dpkg-deb -x "$deb" "$root"
done
# The board's own part: its loader and C library.
ln -s "$sysroot/lib/$loader" "$root/lib/$loader"
for lib in "$sysroot"/lib/lib*.so.[0-9]*; do
  ln -s "$lib" "$root/lib/$triplet/$(basename "$lib")"
done
run=("$qemu" -L "$root")

# The loader finds the packaged library in the system's own directory.
LD_TRACE_LOADED_OBJECTS=1 "${run[@]}" "$root/usr/bin/qel-send" >"$work/ldd.out" 2>&1
grep -q "libqel_driver.so.1 => /usr/lib/$triplet/libqel_driver.so.1 " "$work/ldd.out" ||
  fail "qel-send does not load the packaged library: $(cat "$work/ldd.out")"

# The packaged tools: three frames from qel-send, decoded by qel-car-sim.
sim=$root/usr/bin/qel-car-sim
# shellcheck source=../../tools/sim/sim_session.sh
. "$src/tools/sim/sim_session.sh"
exchange_three_frames "$work" "${run[@]}" "$root/usr/bin/qel-send"

# The packaged libraries define the eleven names and no others.
for lib in "$root/usr/lib/$triplet/libqel_driver.so.1" "$root/usr/lib/$triplet/libqel_driver.a"; do
  step "$work/interface.log" cmake -DLIBRARY="$lib" -DNM="$triplet-nm" -DREADELF=readelf -DEXPORTS_ONLY=ON \
    -P "$src/tests/packaging/check_interface.cmake" && sed -n 's/^-- exports: /  exports of '"${lib##*/}"': /p' "$work/interface.log"
done

# C through the packaged .pc file, shared and static; C and C++ through the
# packaged CMake files.
export PKG_CONFIG_LIBDIR=$root/usr/lib/$triplet/pkgconfig
export PKG_CONFIG_SYSROOT_DIR=
unset PKG_CONFIG_PATH
if step "$work/c_build.log" sh -c "$triplet-gcc -std=c99 -Wall -Werror '$src/tests/packaging/consumer/consumer.c' \$(pkg-config --cflags --libs qel_driver) -o '$work/c_consumer'"; then
  LC_ALL=C readelf -d "$work/c_consumer" | grep -qE 'R(UN)?PATH' && fail "the C consumer has a search path"
  if step "$work/c.out" "${run[@]}" "$work/c_consumer"; then
    grep -qxF "c consumer: ok" "$work/c.out" || fail "C consumer: $(cat "$work/c.out")"
  fi
fi
consumers=(pty_consumer)
if step "$work/pty_build.log" sh -c "$triplet-gcc -std=c99 -Wall -Werror '$src/tests/packaging/consumer/pty_consumer.c' \$(pkg-config --cflags --libs qel_driver) -o '$work/pty_consumer'" &&
   step "$work/pty_static_build.log" sh -c "$triplet-gcc -std=c99 -Wall -Werror -static '$src/tests/packaging/consumer/pty_consumer.c' \$(pkg-config --static --cflags --libs qel_driver) -o '$work/pty_consumer_static'"; then
  consumers+=(pty_consumer_static)
fi
if step "$work/cxx_configure.log" cmake -S "$src/tests/packaging/consumer" -B "$work/cxx" -DCMAKE_BUILD_TYPE=Release \
     -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH="$root" &&
   step "$work/cxx_build.log" cmake --build "$work/cxx"; then
  if step "$work/cxx.out" "${run[@]}" "$work/cxx/consumer"; then
    grep -qxF "c++ consumer: ok" "$work/cxx.out" || fail "C++ consumer: $(cat "$work/cxx.out")"
  fi
  [ -x "$work/cxx/pty_consumer_static" ] || fail "find_package gave no static target (qel_driver::qel_driver_static)"
  for c in pty_consumer pty_consumer_static; do
    cp "$work/cxx/$c" "$work/cmake_$c" 2>/dev/null && consumers+=("cmake_$c")
  done
fi
# Each drives a pseudo-terminal; the static ones carry the library inside.
for c in "${consumers[@]}"; do
  if [[ $c == *static ]]; then
    LC_ALL=C readelf -d "$work/$c" | grep -q 'libqel_driver' && fail "$c needs the shared library"
  fi
  if step "$work/$c.out" "${run[@]}" "$work/$c"; then
    grep -qxF "pty consumer: ok" "$work/$c.out" || fail "$c: $(cat "$work/$c.out")"
  fi
done
echo "  consumers that drove a pty: ${consumers[*]}"

# Which glibc the packaged files need is tests/packaging/glibc_floor.sh's to check.

[ "$failures" -eq 0 ] && echo "$arch packages: unpacked, run under qemu-user against $sysroot's glibc; all passed"
exit "$failures"
