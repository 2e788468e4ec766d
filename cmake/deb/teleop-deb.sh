#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package qel-teleop (Architecture: all): the hand control
# in python/qel_driver/teleop, /usr/bin/qel-teleop, its man page, and the
# systemd unit qel-teleop.service with /etc/default/qel-teleop. Needs
# dpkg-deb, gzip and coreutils, nothing of the build tree:
#   cmake/deb/teleop-deb.sh OUTDIR VERSION
# VERSION is the Debian version (1.0.0-1), as for python-deb.sh. Prints the
# path of the package it made.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: teleop-deb.sh OUTDIR VERSION" >&2; exit 2; }
out=$1
version=$2
die() { echo "teleop-deb.sh: $*" >&2; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
files=$here/teleop
boot=$src/tools/boot
package=qel-teleop
# shellcheck source=all-package.sh
. "$here/all-package.sh"
deb_release "$version"

deb_tree
site=$tree/usr/lib/python3/dist-packages/qel_driver/teleop
doc=$tree/usr/share/doc/$package
install -d "$site/static" "$doc" "$tree/usr/bin" "$tree/usr/share/man/man1" \
  "$tree/lib/systemd/system" "$tree/etc/default" "$tree/DEBIAN"
install -m 644 "$src"/python/qel_driver/teleop/*.py "$site/"
install -m 644 "$src"/python/qel_driver/teleop/static/* "$site/static/"
install -m 755 "$files/qel-teleop" "$tree/usr/bin/qel-teleop"
install -m 644 "$boot/qel-teleop.service" "$tree/lib/systemd/system/qel-teleop.service"
install -m 644 "$boot/qel-teleop.default" "$tree/etc/default/qel-teleop"
gzip -9nc "$src/man/qel-teleop.1" >"$tree/usr/share/man/man1/qel-teleop.1.gz"
chmod 644 "$tree/usr/share/man/man1/qel-teleop.1.gz"
install -m 644 "$files/copyright" "$doc/copyright"
gzip -9nc "$changelog" >"$doc/changelog.Debian.gz"
chmod 644 "$doc/changelog.Debian.gz"
echo /etc/default/qel-teleop >"$tree/DEBIAN/conffiles"

# Byte code made at install and removed before removal, as for
# python3-qel-driver; systemd told of the new unit. The unit starts with
# qel-car.service once enabled (systemctl enable qel-teleop), never here.
cat >"$tree/DEBIAN/postinst" <<SCRIPT
#!/bin/sh
set -e
if [ "\$1" = configure ] && command -v py3compile >/dev/null 2>&1; then
	py3compile -p $package
fi
if [ -d /run/systemd/system ]; then
	systemctl --system daemon-reload >/dev/null || true
fi
SCRIPT
cat >"$tree/DEBIAN/prerm" <<SCRIPT
#!/bin/sh
set -e
if [ -d /run/systemd/system ] && [ "\$1" = remove ]; then
	deb-systemd-invoke stop qel-teleop.service >/dev/null || true
fi
if command -v py3clean >/dev/null 2>&1; then
	py3clean -p $package
fi
rm -rf /usr/lib/python3/dist-packages/qel_driver/teleop/__pycache__
SCRIPT
cat >"$tree/DEBIAN/postrm" <<SCRIPT
#!/bin/sh
set -e
if [ -d /run/systemd/system ]; then
	systemctl --system daemon-reload >/dev/null || true
fi
SCRIPT
chmod 755 "$tree/DEBIAN/postinst" "$tree/DEBIAN/prerm" "$tree/DEBIAN/postrm"

(cd "$tree" && find usr lib -type f -print0 | sort -z | xargs -0 md5sum) >"$tree/DEBIAN/md5sums"
chmod 644 "$tree/DEBIAN/md5sums" "$tree/DEBIAN/conffiles"
installed_size=$(cd "$tree" && find usr lib etc -type f -printf '%s\n' | awk '{k += int(($1 + 1023) / 1024)} END {print k}')
installed_size=$((installed_size + $(cd "$tree" && find usr lib etc -type d | wc -l)))

cat >"$tree/DEBIAN/control" <<CONTROL
Package: $package
Source: qel-driver
Version: $version
Architecture: all
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: python3-qel-driver (= $version), python3 (>= 3.9), python3-aiohttp, python3-evdev
Recommends: qel-driver-tools
Section: utils
Priority: optional
Description: hand control for the QEL race car, from a gamepad or a browser
 qel-teleop drives the QEL race car by hand: from a gamepad through evdev,
 or from a phone's browser through a page it serves on the car's board. It
 writes the "A B" lines that qel-send reads, so that qel-send's deadman,
 keepalive and stop frame apply. An enable button or a held stick is the
 deadman; the mapping has dual rates, expo, trim and a dead zone.
 .
 The package has a systemd unit, qel-teleop.service, that runs qel-teleop
 as a source of the car's owner, qel-car.service (qel-send --listen).
CONTROL
chmod 644 "$tree/DEBIAN/control"

deb_build "$out"
