#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Pack the board's Python layer, a second initramfs archive that the kernel
# unpacks over the first one: Debian's arm64 Python 3 and python3-evdev (as
# fetch.sh unpacked them), the qel_driver package from the source tree, the
# gamepad case's guest script, and the glibc libraries they need, taken from
# the cross toolchain like the first archive's.
#   pack-python.sh OUT CACHE_DIR SYSROOT_LIB READELF PYTHON_SOURCE GUEST_SCRIPT
# The standard library is compiled ahead with the build machine's Python of
# the same version, when there is one: the emulated board would spend seconds
# compiling it at each start.
set -euo pipefail
out=$1 cache=$2 sysroot_lib=$3 readelf=$4 python_source=$5 guest_script=$6

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cp -a "$cache/python/." "$root/"
python=$(cat "$cache/python-package")
site=$root/usr/lib/python3/dist-packages
mkdir -p "$site" "$root/opt/qel/test" "$root/lib"
(cd "$python_source" && find qel_driver -name __pycache__ -prune -o -type f ! -name '*.pyc' -print) |
  while IFS= read -r f; do install -D -m 644 "$python_source/$f" "$site/$f"; done
install -m 755 "$guest_script" "$root/opt/qel/test/gamepad_guest.py"

# glibc for the interpreter and its modules. A module whose library is not
# in the image (ssl, sqlite, curses, ...: fetch.sh leaves those out) goes,
# so that importing it fails plainly instead of half-way.
found() { [ -n "$(find "$root" -name "$1" -print -quit)" ]; }
while :; do
  added=0
  while IFS= read -r -d '' f; do
    for lib in $("$readelf" -d "$f" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      found "$lib" && continue
      if [ -e "$sysroot_lib/$lib" ]; then
        cp -L "$sysroot_lib/$lib" "$root/lib/$lib"
        added=1
      elif [[ $f == */lib-dynload/* ]]; then
        echo "board: leaving out $(basename "$f") (it needs $lib)"
        rm -f "$f"
        added=1
        break
      else
        echo "pack-python.sh: $lib, needed by ${f#"$root"}, is neither in the image nor in $sysroot_lib" >&2
        exit 1
      fi
    done
  done < <(find "$root" -type f \( -name '*.so*' -o -path '*/bin/*' \) -print0)
  [ "$added" -eq 0 ] && break
done

host_python=$(command -v "/usr/bin/$python" || true)
if [ -n "$host_python" ]; then
  "$host_python" -m compileall -q -j 0 --invalidation-mode unchecked-hash -s "$root" -p / \
    "$root/usr/lib/$python" "$site" >/dev/null
else
  echo "board: no /usr/bin/$python here: the board compiles Python's modules as it imports them"
fi

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$out.tmp"
mv "$out.tmp" "$out"
echo "board: Python layer $out ($(du -k "$out" | cut -f1) KiB)"
