#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# The Debian 11 (bullseye) build root for the release packages: its own
# gcc 10, CMake 3.18, debhelper 13, dh-python and lintian, the cross
# toolchains for arm64 and armhf (crossbuild-essential-*, with the arm64 and
# armhf C libraries as foreign-architecture packages, so that dpkg-shlibdeps
# finds them) and Python 3.9.
# Made once with debootstrap from the mirror apt uses on this machine and
# kept outside the source tree, so later runs reuse it:
#
#   tools/release/bullseye_root.sh            make the root (if missing), print its path
#   tools/release/bullseye_root.sh --path     print where the root is (or would be)
#
# QEL_ROOT_CACHE overrides the cache directory (default /var/cache/qel-driver).
# The root is rebuilt when the package list below changes. Needs root.
set -euo pipefail

cache="${QEL_ROOT_CACHE:-/var/cache/qel-driver}"
packages=(
  build-essential cmake make pkg-config file
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf
  crossbuild-essential-arm64 crossbuild-essential-armhf
  debhelper dh-python python3-all lintian
  libgtest-dev libgmock-dev
  python3 python3-pytest python3-venv python3-setuptools python3-wheel
  python3-aiohttp python3-evdev
)
# Installed after debootstrap, once dpkg knows the foreign architectures.
foreign_arches=(arm64 armhf)
foreign_packages=(libc6-dev:arm64 libc6-dev:armhf)
# The lists name the root: a changed list gives a new root beside the old.
stamp="$(printf '%s\n' "${packages[@]}" "${foreign_packages[@]}" | sha256sum | cut -c1-12)"
root="$cache/bullseye-$(dpkg --print-architecture)-$stamp"

if [ "${1:-}" = --path ]; then echo "$root"; exit 0; fi
if [ -f "$root/.qel-root-complete" ]; then echo "$root"; exit 0; fi

if [ "$(id -u)" -ne 0 ]; then
  echo "bullseye_root.sh: making the root needs root (debootstrap)" >&2
  exit 1
fi
command -v debootstrap >/dev/null || {
  echo "bullseye_root.sh: debootstrap is not installed (apt-get install debootstrap)" >&2
  exit 1
}

# The first Debian archive apt is configured with, one-line or deb822 form.
mirror_from_apt() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    sed -n -e 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\).*/\2/p' \
           -e 's/^[[:space:]]*URIs:[[:space:]]*\([^[:space:]]\+\).*/\1/p' "$f"
  done | grep -E '/debian/?$' | head -n 1
}
mirror="${QEL_DEBIAN_MIRROR:-$(mirror_from_apt)}"
if [ -z "$mirror" ]; then
  echo "bullseye_root.sh: no Debian archive in apt's sources; set QEL_DEBIAN_MIRROR" >&2
  exit 1
fi

mkdir -p "$cache"
# One maker at a time; a second run waits and then finds the root made.
exec 9>"$cache/.lock"
flock 9
if [ -f "$root/.qel-root-complete" ]; then echo "$root"; exit 0; fi

work="$root.partial"
# What a failed debootstrap left: unmounted first (it mounts /proc and /sys
# inside its target), then removed without leaving the target's own file
# system.
remove_partial() {
  local m
  [ -e "$work" ] || return 0
  while read -r m; do
    umount -l "$m" 2>/dev/null || true
  done < <(awk -v w="$work" 'index($2, w "/") == 1 || $2 == w { print $2 }' /proc/self/mounts | sort -r)
  if awk -v w="$work" 'index($2, w "/") == 1 || $2 == w { found = 1 } END { exit !found }' /proc/self/mounts; then
    echo "bullseye_root.sh: $work still has mounts; remove it by hand" >&2
    exit 1
  fi
  rm -rf --one-file-system "$work"
}
remove_partial
echo "bullseye_root.sh: debootstrap bullseye from $mirror into $root" >&2
include="$(IFS=,; echo "${packages[*]}")"
if ! debootstrap --variant=minbase --include="$include" bullseye "$work" "$mirror" \
     >"$cache/debootstrap.log" 2>&1; then
  echo "bullseye_root.sh: debootstrap failed; the end of $cache/debootstrap.log:" >&2
  tail -n 30 "$cache/debootstrap.log" >&2
  [ -f "$work/debootstrap/debootstrap.log" ] && tail -n 30 "$work/debootstrap/debootstrap.log" >&2
  remove_partial
  exit 1
fi
# The cross C libraries as the arm64 and armhf packages themselves, from the
# same mirror (in a mount namespace of its own, so that /proc goes with it).
for a in "${foreign_arches[@]}"; do
  chroot "$work" dpkg --add-architecture "$a"
done
if ! unshare --mount --propagation private --fork -- sh -c '
    root=$1
    shift
    mount -t proc proc "$root/proc" &&
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
      apt-get update &&
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
      apt-get install -y --no-install-recommends "$@"' foreign "$work" "${foreign_packages[@]}" \
    >"$cache/foreign.log" 2>&1; then
  echo "bullseye_root.sh: installing ${foreign_packages[*]} failed; the end of $cache/foreign.log:" >&2
  tail -n 30 "$cache/foreign.log" >&2
  remove_partial
  exit 1
fi
rm -rf "$work/var/cache/apt/archives/"*.deb
touch "$work/.qel-root-complete"
mv "$work" "$root"
echo "$root"
