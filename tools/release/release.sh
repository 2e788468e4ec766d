#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# The release: the Debian packages for amd64, arm64 and armhf, built from
# this source tree's debian/ with dpkg-buildpackage inside a Debian 11
# (bullseye) root with its own debhelper, CMake 3.18, gcc 10 and cross
# toolchains, so that they need no glibc newer than 2.17 and load on Debian
# 11 and its kind. Then every ELF file in them is checked for it
# (tests/packaging/glibc_floor.sh).
#
#   tools/release.sh [--no-floor-check] [OUT_DIR]   (default build/release; needs root)
#
# --no-floor-check leaves the check to the caller (CI runs it later, so
# that every other check of the packages runs too).
#
# The root is made once with debootstrap and kept in /var/cache/qel-driver
# (tools/release/bullseye_root.sh); each build runs on a throwaway layer over it.
# OUT_DIR gets the .deb files (three per architecture, and python3-qel-driver
# and qel-teleop, Architecture: all, once), a .changes and a .buildinfo per
# architecture, and the build trees under OUT_DIR/build.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)

# Inside the root: amd64 with the Architecture: all packages, and the
# architecture-dependent packages of arm64 and armhf, cross-built; the three
# side by side, since much of a package build is one process at a time.
if [ "${1:-}" = --in-root ]; then
  echo "== $(dpkg-buildpackage --version | head -n 1), $(cmake --version | head -n 1), ${QEL_JOBS:-$(nproc)} jobs"
  builds=("amd64 -b" "arm64 -a arm64 -B" "armhf -a armhf -B")
  pids=()
  mkdir -p /out/build
  for build in "${builds[@]}"; do
    read -r arch args <<<"$build"
    # shellcheck disable=SC2086 # the arguments are words
    ( start=$(date +%s)
      /src/tools/release/build_debs.sh /out $args
      echo "   ($(( $(date +%s) - start )) s)" ) >"/out/build/$arch.release.log" 2>&1 &
    pids+=($!)
  done
  status=0
  for i in "${!builds[@]}"; do
    read -r arch args <<<"${builds[$i]}"
    wait "${pids[$i]}" || status=1
    echo "== $arch: dpkg-buildpackage -us -uc $args"
    cat "/out/build/$arch.release.log"
  done
  exit "$status"
fi

floor_check=yes
if [ "${1:-}" = --no-floor-check ]; then floor_check=no; shift; fi
[ $# -le 1 ] || { echo "usage: tools/release.sh [--no-floor-check] [OUT_DIR]" >&2; exit 2; }
out=${1:-$src/build/release}
[ "$(id -u)" -eq 0 ] || { echo "tools/release.sh: needs root (debootstrap, chroot)" >&2; exit 1; }
mkdir -p "$out"
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
"$src/tools/release/bullseye_run.sh" "$out" bash /src/tools/release/release.sh --in-root
[ "$floor_check" = no ] || "$src/tests/packaging/glibc_floor.sh" "$out"/*.deb
echo "release: $(ls "$out"/*.deb | wc -l) packages in $out"
