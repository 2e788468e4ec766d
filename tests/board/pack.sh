#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Pack the board's initramfs: busybox and our init, the USB serial modules,
# the cross-built library, qel-send and the guest program, and the aarch64
# glibc they need, taken from the cross toolchain.
#   pack.sh OUT CACHE_DIR SYSROOT_LIB READELF INIT GUEST LIBRARY SONAME QEL_SEND [OVERLAY]
# OVERLAY, if given, is a root tree copied over the image last (for example
# packages unpacked with dpkg-deb -x); the libraries its programs need are
# added too.
set -euo pipefail
out=$1 cache=$2 sysroot_lib=$3 readelf=$4 init=$5 guest=$6 library=$7 soname=$8 qel_send=$9
overlay=${10:-}

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,dev,proc,sys,tmp,lib/modules,opt/qel/lib,opt/qel/bin,opt/qel/test}
install -m 755 "$cache/busybox" "$root/bin/busybox"
install -m 755 "$init" "$root/init"
install -m 644 "$cache"/modules/*.ko "$root/lib/modules/"
install -m 755 "$library" "$root/opt/qel/lib/"
ln -sf "$(basename "$library")" "$root/opt/qel/lib/$soname"
install -m 755 "$qel_send" "$root/opt/qel/bin/qel-send"
install -m 755 "$guest" "$root/opt/qel/test/qel_board_guest"

if [ -n "$overlay" ]; then
  [ -d "$overlay" ] || { echo "pack.sh: overlay $overlay is not a directory" >&2; exit 1; }
  cp -a "$overlay/." "$root/"
fi

# Add what the programs in the tree need from glibc, until nothing is missing.
needed_by_tree() {
  find "$root" -type f ! -name '*.ko' ! -path "$root/bin/busybox" -print0 |
    while IFS= read -r -d '' f; do
      "$readelf" -d "$f" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
    done | sort -u
}
while :; do
  added=0
  for lib in $(needed_by_tree); do
    [ -n "$(find "$root" -name "$lib" -print -quit)" ] && continue
    [ -e "$sysroot_lib/$lib" ] || { echo "pack.sh: $lib not found in $sysroot_lib" >&2; exit 1; }
    cp -L "$sysroot_lib/$lib" "$root/lib/$lib"
    added=1
  done
  [ "$added" -eq 0 ] && break
done
cp -L "$sysroot_lib/ld-linux-aarch64.so.1" "$root/lib/"

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$out.tmp"
mv "$out.tmp" "$out"
echo "board: image $out ($(du -k "$out" | cut -f1) KiB)"
