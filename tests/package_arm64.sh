#!/usr/bin/env bash
# The arm64 packages, unpacked with dpkg-deb -x into a root tree that has
# the cross toolchain's glibc and nothing else, run under qemu-user: the
# packaged tools exchange frames, and consumers built against the packaged
# development files run with no search path. Changes nothing outside a
# temporary directory.
#   package_arm64.sh DEB_DIR
set -uo pipefail
debs_dir=$1
src=$(cd "$(dirname "$0")/.." && pwd)
sysroot=/usr/aarch64-linux-gnu
qemu=qemu-aarch64-static
for tool in "$qemu" aarch64-linux-gnu-gcc dpkg-deb pkg-config; do
  command -v "$tool" >/dev/null || { echo "package_arm64.sh: $tool is missing" >&2; exit 2; }
done
work=$(mktemp -d)
root=$work/root
sim_pid=
trap 'kill_sim 2>/dev/null; rm -rf "$work"' EXIT

# shellcheck source=steps.sh
. "$src/tests/steps.sh"

mkdir -p "$root/lib/aarch64-linux-gnu"
for p in libqel-driver1 libqel-driver-dev qel-driver-tools; do
  deb=$(find "$debs_dir" -maxdepth 1 -name "${p}_*_arm64.deb" | sort | tail -n 1)
  [ -n "$deb" ] || { echo "FAIL: no ${p}_*_arm64.deb in $debs_dir"; exit 1; }
  [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || fail "$deb: Architecture $(dpkg-deb -f "$deb" Architecture)"
  dpkg-deb -x "$deb" "$root"
done
# The board's own part: its loader and C library.
ln -s "$sysroot/lib/ld-linux-aarch64.so.1" "$root/lib/ld-linux-aarch64.so.1"
for lib in "$sysroot"/lib/lib*.so.[0-9]*; do
  ln -s "$lib" "$root/lib/aarch64-linux-gnu/$(basename "$lib")"
done
run=("$qemu" -L "$root")

# The loader finds the packaged library in the system's own directory.
LD_TRACE_LOADED_OBJECTS=1 "${run[@]}" "$root/usr/bin/qel-send" >"$work/ldd.out" 2>&1
grep -q "libqel_driver.so.1 => /usr/lib/aarch64-linux-gnu/libqel_driver.so.1 " "$work/ldd.out" ||
  fail "qel-send does not load the packaged library: $(cat "$work/ldd.out")"

# The packaged tools: three frames from qel-send, decoded by qel-car-sim.
sim=$root/usr/bin/qel-car-sim
# shellcheck source=../tools/sim_session.sh
. "$src/tools/sim_session.sh"
exchange_three_frames "$work" "${run[@]}" "$root/usr/bin/qel-send"

# C through the packaged .pc file, C++ through the packaged CMake files.
export PKG_CONFIG_LIBDIR=$root/usr/lib/aarch64-linux-gnu/pkgconfig
unset PKG_CONFIG_PATH
if step "$work/c_build.log" sh -c "aarch64-linux-gnu-gcc -std=c99 -Wall -Werror '$src/tests/consumer/consumer.c' \$(pkg-config --cflags --libs qel_driver) -o '$work/c_consumer'"; then
  LC_ALL=C readelf -d "$work/c_consumer" | grep -qE 'R(UN)?PATH' && fail "the C consumer has a search path"
  if step "$work/c.out" "${run[@]}" "$work/c_consumer"; then
    grep -qxF "c consumer: ok" "$work/c.out" || fail "C consumer: $(cat "$work/c.out")"
  fi
fi
if step "$work/cxx_configure.log" cmake -S "$src/tests/consumer" -B "$work/cxx" -DCMAKE_BUILD_TYPE=Release \
     -DCMAKE_TOOLCHAIN_FILE="$src/cmake/aarch64-linux-gnu.cmake" -DCMAKE_FIND_ROOT_PATH="$root" &&
   step "$work/cxx_build.log" cmake --build "$work/cxx"; then
  if step "$work/cxx.out" "${run[@]}" "$work/cxx/consumer"; then
    grep -qxF "c++ consumer: ok" "$work/cxx.out" || fail "C++ consumer: $(cat "$work/cxx.out")"
  fi
fi

# What the packaged binaries ask of an older board.
for f in "$root"/usr/lib/aarch64-linux-gnu/libqel_driver.so.1 "$root"/usr/bin/qel-send "$root"/usr/bin/qel-car-sim; do
  step "$work/needs.log" cmake -DFILE="$f" -DREADELF=aarch64-linux-gnu-readelf "-DALLOWED_NEEDED=libqel_driver[.]so[.]1" \
    -DGLIBC_FLOOR=2.17 -P "$src/tests/check_runtime_needs.cmake" && sed 's/^-- /  /' "$work/needs.log"
done

[ "$failures" -eq 0 ] && echo "arm64 packages: unpacked, run under qemu-user; all passed"
exit "$failures"
