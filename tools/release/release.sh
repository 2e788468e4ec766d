#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# The release: the Debian packages for amd64, arm64 and armhf, built from
# this source tree inside a Debian 11 (bullseye) root with its own CMake
# 3.18, gcc 10 and cross compilers, so that they need no glibc newer than
# 2.17 and load on Debian 11 and its kind. Then every ELF file in them is
# checked for it (tests/packaging/glibc_floor.sh).
#
#   tools/release.sh [--no-floor-check] [OUT_DIR]   (default build/release; needs root)
#
# --no-floor-check leaves the check to the caller (CI runs it later, so
# that every other check of the packages runs too).
#
# The root is made once with debootstrap and kept in /var/cache/qel-driver
# (tools/release/bullseye_root.sh); each build runs on a throwaway layer over it.
# OUT_DIR gets the .deb files (three per architecture, and python3-qel-driver,
# Architecture: all, once), and the build trees under OUT_DIR/build.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
arches=(amd64 arm64 armhf)

# Inside the root: configure, build and package each architecture.
if [ "${1:-}" = --in-root ]; then
  jobs=${QEL_JOBS:-$(nproc)}
  for arch in "${arches[@]}"; do
    case $arch in
      amd64) toolchain=() ;;
      arm64) toolchain=(-DCMAKE_TOOLCHAIN_FILE=/src/cmake/aarch64-linux-gnu.cmake) ;;
      armhf) toolchain=(-DCMAKE_TOOLCHAIN_FILE=/src/cmake/arm-linux-gnueabihf.cmake) ;;
    esac
    build=/out/build/$arch
    rm -rf "$build"
    mkdir -p "$build"
    echo "== $arch: configure, build, package ($(cmake --version | head -n 1), $jobs jobs)"
    cmake -S /src -B "$build" "${toolchain[@]}" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DQEL_WERROR=ON \
      -DQEL_BUILD_STATIC=ON -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF -DQEL_BUILD_DEMO=OFF \
      >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
    cmake --build "$build" -j "$jobs" >"$build.build.log" 2>&1 || { cat "$build.build.log"; exit 1; }
    cmake --build "$build" --target qel_deb >"$build.package.log" 2>&1 || { cat "$build.package.log"; exit 1; }
    grep -E '^-- .*\.deb: ' "$build.package.log" | sed 's/^-- /   /' || true
    # The Python package is the same for every architecture: made once.
    if [ "$arch" = amd64 ] && [ -d /src/python ]; then
      cmake --build "$build" --target qel_python_deb >"$build.python.log" 2>&1 || { cat "$build.python.log"; exit 1; }
      cmake --build "$build" --target qel_teleop_deb >"$build.teleop.log" 2>&1 || { cat "$build.teleop.log"; exit 1; }
    fi
    for deb in "$build"/*_"$arch".deb "$build"/*_all.deb; do
      [ -e "$deb" ] || continue
      cp "$deb" /out/
      echo "   $(basename "$deb")"
    done
  done
  exit 0
fi

floor_check=yes
if [ "${1:-}" = --no-floor-check ]; then floor_check=no; shift; fi
[ $# -le 1 ] || { echo "usage: tools/release.sh [--no-floor-check] [OUT_DIR]" >&2; exit 2; }
out=${1:-$src/build/release}
[ "$(id -u)" -eq 0 ] || { echo "tools/release.sh: needs root (debootstrap, chroot)" >&2; exit 1; }
mkdir -p "$out"
rm -f "$out"/*.deb
"$src/tools/release/bullseye_run.sh" "$out" bash /src/tools/release/release.sh --in-root
[ "$floor_check" = no ] || "$src/tests/packaging/glibc_floor.sh" "$out"/*.deb
echo "release: $(ls "$out"/*.deb | wc -l) packages in $out"
