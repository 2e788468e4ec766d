#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fetch the board's arm64 ingredients from Debian's archive: the generic
# kernel (its Image and the six USB serial modules) and busybox-static.
#   fetch.sh CACHE_DIR
# apt runs on a private state under CACHE_DIR, so the machine's dpkg
# architectures and package lists are never touched. What it extracts stays
# in CACHE_DIR; a second run with everything in place downloads nothing.
set -euo pipefail
cache=$1
modules=(usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio)

have_all() {
  [ -s "$cache/vmlinuz" ] && [ -s "$cache/busybox" ] || return 1
  local m
  for m in "${modules[@]}"; do [ -s "$cache/modules/$m.ko" ] || return 1; done
}
if have_all; then
  echo "board: arm64 kernel and busybox already in $cache"
  exit 0
fi

apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$cache/debs" "$cache/modules"
: >"$apt_dir/status"
apt_opts=(
  -q -o Dir::State="$apt_dir" -o Dir::State::Lists="$apt_dir/lists"
  -o Dir::State::status="$apt_dir/status" -o Dir::Cache="$apt_dir"
  -o APT::Architecture=arm64 -o APT::Architectures=arm64
  -o Acquire::Languages=none
)
# As root, apt hands downloads to its _apt user, which cannot write here.
[ "$(id -u)" -eq 0 ] && apt_opts+=(-o APT::Sandbox::User=root)

apt-get "${apt_opts[@]}" update >"$cache/apt-update.log" 2>&1 || {
  cat "$cache/apt-update.log" >&2
  echo "board: apt-get update for arm64 failed (log above)" >&2
  exit 1
}

# The meta-package names the current kernel; that is the one to fetch.
kernel=$(apt-cache "${apt_opts[@]}" depends linux-image-arm64 |
  sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-arm64\)$/\1/p' | head -n 1)
if [ -z "$kernel" ]; then
  echo "board: linux-image-arm64 names no kernel package" >&2
  exit 1
fi
echo "board: fetching $kernel and busybox-static (arm64)"
rm -f "$cache"/debs/*.deb
(cd "$cache/debs" && apt-get "${apt_opts[@]}" download "$kernel" busybox-static)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
patterns=('./boot/vmlinuz-*')
for m in "${modules[@]}"; do patterns+=("*/$m.ko"); done
dpkg-deb --fsys-tarfile "$cache"/debs/"$kernel"_*.deb | tar -x -C "$work" --wildcards "${patterns[@]}"
dpkg-deb --fsys-tarfile "$cache"/debs/busybox-static_*.deb | tar -x -C "$work" ./bin/busybox

for m in "${modules[@]}"; do
  found=$(find "$work/lib/modules" -name "$m.ko" | head -n 1)
  [ -n "$found" ] || { echo "board: $kernel has no $m.ko" >&2; exit 1; }
  cp "$found" "$cache/modules/$m.ko"
done
cp "$work"/boot/vmlinuz-* "$cache/vmlinuz"
cp "$work/bin/busybox" "$cache/busybox"
echo "$kernel" >"$cache/kernel-package"
# Only the extracted files are kept; the archives and lists are not needed again.
rm -rf "$cache/debs" "$apt_dir"
have_all
echo "board: $kernel ready in $cache"
