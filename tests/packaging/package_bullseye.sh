#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# The release packages on Debian 11, inside its root (tools/release/bullseye_run.sh
# runs this there, on a throwaway layer):
# - the amd64 packages installed with dpkg -i; the packaged qel-send and
#   qel-car-sim exchange frames; C consumers built with gcc 10 through
#   pkg-config (shared and --static) and C and C++ ones through CMake 3.18's
#   find_package (shared and the static target) drive a pseudo-terminal;
#   then the packages are purged;
# - the Python package's tests on Python 3.9, where the source tree has it;
# - the arm64 and armhf packages under qemu-user against Debian 11's own
#   arm64 and armhf glibc (tests/packaging/package_cross.sh).
#   package_bullseye.sh DEB_DIR
set -uo pipefail
[ $# -eq 1 ] || { echo "usage: package_bullseye.sh DEB_DIR" >&2; exit 2; }
debs_dir=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
[ -f /etc/debian_version ] && [ "$(cut -d. -f1 /etc/debian_version)" = 11 ] ||
  { echo "package_bullseye.sh: runs in the Debian 11 root (tools/release/bullseye_run.sh)" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "package_bullseye.sh: needs root, for dpkg -i" >&2; exit 2; }
work=$(mktemp -d)
chmod 755 "$work"
sim_pid=
trap 'kill_sim 2>/dev/null; rm -rf "$work"' EXIT

# shellcheck source=steps.sh
. "$src/tests/packaging/steps.sh"

echo "== Debian $(cat /etc/debian_version), $(ldd --version | head -n 1), $(gcc --version | head -n 1), $(cmake --version | head -n 1)"
packages=(libqel-driver1 libqel-driver-dev qel-driver-tools)
debs=()
for p in "${packages[@]}"; do
  f=$(find "$debs_dir" -maxdepth 1 -name "${p}_*_amd64.deb" | sort | tail -n 1)
  [ -n "$f" ] || { echo "FAIL: no ${p}_*_amd64.deb in $debs_dir"; exit 1; }
  debs+=("$f")
done
# The Python package, when it has been built beside the others.
python_deb=$(find "$debs_dir" -maxdepth 1 -name "python3-qel-driver_*_all.deb" | sort | tail -n 1)
[ -n "$python_deb" ] && { debs+=("$python_deb"); packages+=(python3-qel-driver); }
teleop_deb=$(find "$debs_dir" -maxdepth 1 -name "qel-teleop_*_all.deb" | sort | tail -n 1)
[ -n "$python_deb" ] && [ -n "$teleop_deb" ] && { debs+=("$teleop_deb"); packages=(qel-teleop "${packages[@]}"); }

echo "== dpkg -i ${debs[*]##*/}"
step "$work/dpkg.log" dpkg -i "${debs[@]}" || exit 1

unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH
# The packaged libraries define the eleven names and no others.
for lib in /usr/lib/x86_64-linux-gnu/libqel_driver.so.1 /usr/lib/x86_64-linux-gnu/libqel_driver.a; do
  step "$work/interface.log" cmake -DLIBRARY="$lib" -DNM=nm -DREADELF=readelf -DEXPORTS_ONLY=ON \
    -P "$src/tests/packaging/check_interface.cmake" && sed -n 's/^-- exports: /  exports of '"${lib##*/}"': /p' "$work/interface.log"
done
# The tools from /usr/bin: three frames from qel-send, decoded by qel-car-sim.
[ "$(command -v qel-send)" = /usr/bin/qel-send ] || fail "qel-send is at '$(command -v qel-send)'"
sim=/usr/bin/qel-car-sim
run=()
# shellcheck source=../../tools/sim/sim_session.sh
. "$src/tools/sim/sim_session.sh"
exchange_three_frames "$work" qel-send

# C through pkg-config: the shared library, then the static one.
consumers=()
cflags="-std=c99 -Wall -Wextra -Werror"
if step "$work/c_build.log" sh -c "gcc $cflags '$src/tests/packaging/consumer/consumer.c' \$(pkg-config --cflags --libs qel_driver) -o '$work/c_consumer'"; then
  LC_ALL=C readelf -d "$work/c_consumer" | grep -qE 'R(UN)?PATH' && fail "the C consumer has a search path"
  if step "$work/c.out" "$work/c_consumer"; then
    grep -qxF "c consumer: ok" "$work/c.out" || fail "C consumer: $(cat "$work/c.out")"
  fi
fi
step "$work/pty_build.log" sh -c "gcc $cflags '$src/tests/packaging/consumer/pty_consumer.c' \$(pkg-config --cflags --libs qel_driver) -o '$work/pkgconfig_pty'" &&
  consumers+=(pkgconfig_pty)
step "$work/pty_static_build.log" sh -c "gcc $cflags -static '$src/tests/packaging/consumer/pty_consumer.c' \$(pkg-config --static --cflags --libs qel_driver) -o '$work/pkgconfig_pty_static'" &&
  consumers+=(pkgconfig_pty_static)

# C and C++ through find_package, with the shared and the static target.
if step "$work/cmake_configure.log" cmake -S "$src/tests/packaging/consumer" -B "$work/cmake" -DCMAKE_BUILD_TYPE=Release &&
   step "$work/cmake_build.log" cmake --build "$work/cmake"; then
  grep -q "qel_driver_DIR:PATH=/usr/lib/x86_64-linux-gnu/cmake/qel_driver" "$work/cmake/CMakeCache.txt" ||
    fail "find_package did not use the packaged CMake files: $(grep qel_driver_DIR "$work/cmake/CMakeCache.txt")"
  if step "$work/cxx.out" "$work/cmake/consumer"; then
    grep -qxF "c++ consumer: ok" "$work/cxx.out" || fail "C++ consumer: $(cat "$work/cxx.out")"
  fi
  [ -x "$work/cmake/pty_consumer_static" ] || fail "find_package gave no static target (qel_driver::qel_driver_static)"
  for c in pty_consumer pty_consumer_static; do
    cp "$work/cmake/$c" "$work/cmake_$c" 2>/dev/null && consumers+=("cmake_$c")
  done
fi
# Each drives a pseudo-terminal. The static ones carry the library and need
# no C++ runtime: a C program links the archive with the C compiler alone.
for c in "${consumers[@]}"; do
  needed=$(LC_ALL=C readelf -d "$work/$c" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
  case $c in
    *static) [[ $needed == *libqel_driver* || $needed == *libstdc++* ]] && fail "$c needs $needed" ;;
    *) [[ $needed == *libqel_driver.so.1* ]] || fail "$c does not use the shared library (NEEDED: $needed)" ;;
  esac
  if step "$work/$c.out" "$work/$c"; then
    grep -qxF "pty consumer: ok" "$work/$c.out" || fail "$c: $(cat "$work/$c.out")"
  fi
done
echo "  consumers that drove a pty: ${consumers[*]}"

# The Python package on this root's Python 3.9: its suite from the source
# tree over the installed library and simulator, and the installed package
# from /usr/lib/python3/dist-packages driving three frames, its byte code
# compiled at install.
if [ -d "$src/python" ]; then
  echo "== the Python package on $(python3 -c 'import sys; print("Python", sys.version.split()[0])')"
  if step "$work/pytest.log" env QEL_CAR_SIM=/usr/bin/qel-car-sim "$src/tests/tools/python_tests.sh" pytest "$src" /usr/bin/python3; then
    tail -n 1 "$work/pytest.log" | sed 's/^/  /'
  fi
  if [ -n "$python_deb" ]; then
    installed_python_drives_three_frames "$work"
    [ -n "$teleop_deb" ] && installed_teleop_serves_its_page "$work"
  else
    fail "python/ is here but no python3-qel-driver_*_all.deb is in $debs_dir"
  fi
else
  echo "  no python/ in the source tree: no Python tests"
fi

echo "== dpkg --purge ${packages[*]}"
step "$work/purge.log" dpkg --purge "${packages[@]}"
ls /usr/lib/x86_64-linux-gnu/libqel_driver* /usr/bin/qel-send 2>/dev/null && fail "files left after the purge"

for arch in arm64 armhf; do
  echo "== $arch under qemu-user"
  "$src/tests/packaging/package_cross.sh" "$arch" "$debs_dir" || failures=$((failures + 1))
done

[ "$failures" -eq 0 ] && echo "Debian 11: amd64 installed and used, arm64 and armhf run under qemu-user; all passed"
exit "$failures"
