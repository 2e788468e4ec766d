#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fetch the board's arm64 ingredients from Debian's archive: the generic
# kernel (its Image, the six USB serial modules and the two input modules a
# virtual gamepad needs), busybox-static, and Python 3 with python3-evdev for
# the gamepad case (the interpreter, its standard library, evdev and the
# shared libraries they need beyond glibc, unpacked into CACHE_DIR/python).
#   fetch.sh CACHE_DIR
# apt runs on a private state under CACHE_DIR, so the machine's dpkg
# architectures and package lists are never touched. What it extracts stays
# in CACHE_DIR; a second run with everything in place downloads nothing.
set -euo pipefail
cache=$1
modules=(usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio evdev uinput)

have_kernel() {
  [ -s "$cache/vmlinuz" ] && [ -s "$cache/busybox" ] || return 1
  local m
  for m in "${modules[@]}"; do [ -s "$cache/modules/$m.ko" ] || return 1; done
}
have_python() {
  [ -s "$cache/python-package" ] && [ -d "$cache/python/usr/lib/python3/dist-packages/evdev" ]
}
if have_kernel && have_python; then
  echo "board: arm64 kernel, busybox and Python already in $cache"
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

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fetch_kernel() {
  # The meta-package names the current kernel; that is the one to fetch.
  local kernel
  kernel=$(apt-cache "${apt_opts[@]}" depends linux-image-arm64 |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-arm64\)$/\1/p' | head -n 1)
  if [ -z "$kernel" ]; then
    echo "board: linux-image-arm64 names no kernel package" >&2
    exit 1
  fi
  echo "board: fetching $kernel and busybox-static (arm64)"
  rm -rf "$cache/debs" "$work/kernel"
  mkdir -p "$cache/debs" "$work/kernel"
  (cd "$cache/debs" && apt-get "${apt_opts[@]}" download "$kernel" busybox-static)

  local patterns=('./boot/vmlinuz-*') m found
  for m in "${modules[@]}"; do patterns+=("*/$m.ko"); done
  dpkg-deb --fsys-tarfile "$cache"/debs/"$kernel"_*.deb | tar -x -C "$work/kernel" --wildcards "${patterns[@]}"
  dpkg-deb --fsys-tarfile "$cache"/debs/busybox-static_*.deb | tar -x -C "$work/kernel" ./bin/busybox

  for m in "${modules[@]}"; do
    found=$(find "$work/kernel/lib/modules" -name "$m.ko" | head -n 1)
    [ -n "$found" ] || { echo "board: $kernel has no $m.ko" >&2; exit 1; }
    cp "$found" "$cache/modules/$m.ko"
  done
  cp "$work"/kernel/boot/vmlinuz-* "$cache/vmlinuz"
  cp "$work/kernel/bin/busybox" "$cache/busybox"
  echo "$kernel" >"$cache/kernel-package"
  rm -rf "$cache/debs"
}

# The release's own Python 3 (the one python3 names), its standard library
# and python3-evdev, with the libraries beyond glibc that they load: libffi
# (ctypes), expat and zlib. The other optional modules' libraries (ssl,
# sqlite, curses, ...) stay out; the image leaves those modules out too.
fetch_python() {
  local python deps
  python=$(apt-cache "${apt_opts[@]}" depends python3 |
    sed -n 's/^ *Depends: \(python3\.[0-9][0-9]*\)$/\1/p' | head -n 1)
  if [ -z "$python" ]; then
    echo "board: python3 names no python3.X package" >&2
    exit 1
  fi
  deps=$(apt-cache "${apt_opts[@]}" depends "$python-minimal" "lib$python-stdlib" |
    sed -n 's/^ *Depends: \(libffi[0-9]*\|libexpat1\|zlib1g\)$/\1/p' | sort -u)
  echo "board: fetching $python, python3-evdev and ${deps//$'\n'/ } (arm64)"
  rm -rf "$cache/debs" "$cache/python"
  mkdir -p "$cache/debs" "$work/python"
  # shellcheck disable=SC2086 # one package name a word
  (cd "$cache/debs" && apt-get "${apt_opts[@]}" download "$python-minimal" "lib$python-minimal" \
    "lib$python-stdlib" python3-evdev $deps)
  local deb
  for deb in "$cache"/debs/*.deb; do dpkg-deb -x "$deb" "$work/python"; done
  # What a board needs to run programs: no documentation, tests or tools.
  rm -rf "$work/python/usr/share" "$work/python/usr/lib/binfmt.d" "$work/python/etc"
  local stdlib=$work/python/usr/lib/${python}
  rm -rf "$stdlib"/{test,idlelib,tkinter,turtledemo,ensurepip,lib2to3,pydoc_data,distutils,config-*}
  rm -f "$stdlib"/lib-dynload/_test*.so "$stdlib"/lib-dynload/xx*.so "$stdlib"/lib-dynload/_ctypes_test*.so
  ln -sf "$python" "$work/python/usr/bin/python3"
  mv "$work/python" "$cache/python"
  echo "$python" >"$cache/python-package"
  rm -rf "$cache/debs"
}

have_kernel || fetch_kernel
have_python || fetch_python
# Only the extracted files are kept; the archives and lists are not needed again.
rm -rf "$apt_dir"
have_kernel && have_python
echo "board: $(cat "$cache/kernel-package") and $(cat "$cache/python-package") ready in $cache"
