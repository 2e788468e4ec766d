#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# The Debian packages from debian/, with dpkg-buildpackage, on a copy of the
# source tree, so that the tree itself stays as it is (it may be read-only)
# and the results land in OUT_DIR rather than beside the tree:
#
#   tools/release/build_debs.sh OUT_DIR [DPKG_BUILDPACKAGE_ARG...]
#
# The arguments default to -b (every package, for this machine's
# architecture); -a arm64 -B cross-builds the architecture-dependent ones.
# OUT_DIR gets the .deb files, the .changes and the .buildinfo; the build
# tree stays in OUT_DIR/build/ARCH. No debug-symbol packages are made.
# QEL_JOBS sets the parallel jobs (default: nproc).
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: build_debs.sh OUT_DIR [DPKG_BUILDPACKAGE_ARG...]" >&2; exit 2; }
src=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
shift
[ $# -gt 0 ] || set -- -b
arch=$(dpkg-architecture -qDEB_BUILD_ARCH)
prev=
for a in "$@"; do
  if [ "$prev" = -a ]; then arch=$a; fi
  case $a in --host-arch=*) arch=${a#--host-arch=} ;; esac
  prev=$a
done
upstream=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
upstream=${upstream%-*}

# A copy of the sources alone: no build trees, no repository, nothing a
# previous package build left.
work=$out/build/$arch
tree=$work/qel-driver-$upstream
rm -rf "$work"
mkdir -p "$tree"
(cd "$src" && tar -cf - --exclude=./build --exclude=./.git --exclude='./obj-*' \
   --exclude=./debian/tmp --exclude=./debian/.debhelper \
   --exclude='./python/*.egg-info' --exclude='__pycache__' .) | tar -xf - -C "$tree"

export DEB_BUILD_OPTIONS="noddebs parallel=${QEL_JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}"
(cd "$tree" && dpkg-buildpackage -us -uc "$@") >"$work/dpkg-buildpackage.log" 2>&1 || {
  tail -n 60 "$work/dpkg-buildpackage.log"
  echo "build_debs.sh: dpkg-buildpackage $* failed; the whole log is $work/dpkg-buildpackage.log" >&2
  exit 1
}
changes=$(ls "$work"/qel-driver_*_"$arch".changes)
for f in $(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]\{32\} [0-9]* [^ ]* [^ ]* //p' "$changes") "$(basename "$changes")"; do
  mv "$work/$f" "$out/"
  echo "   $f"
done
