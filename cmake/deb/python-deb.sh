#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package python3-qel-driver (Architecture: all): the
# Python package in python/qel_driver, in /usr/lib/python3/dist-packages,
# over libqel-driver1. Needs dpkg-deb, gzip and coreutils, nothing of the
# build tree, so any build (or build root) can call it:
#   cmake/deb/python-deb.sh OUTDIR VERSION
# VERSION is the Debian version (1.0.0-1): the newest entry of
# cmake/deb/changelog must be for it, and python/setup.cfg must carry its
# upstream part. Prints the path of the package it made.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: python-deb.sh OUTDIR VERSION" >&2; exit 2; }
out=$1
version=$2
die() { echo "python-deb.sh: $*" >&2; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
package=python3-qel-driver
# shellcheck source=all-package.sh
. "$here/all-package.sh"
deb_release "$version"
setup_version=$(sed -n 's/^version = //p' "$src/python/setup.cfg")
[ "$setup_version" = "$upstream" ] || die "python/setup.cfg says version $setup_version, not $upstream"
summary=$(sed -n 's/^description = //p' "$src/python/setup.cfg")

deb_tree
site=$tree/usr/lib/python3/dist-packages
doc=$tree/usr/share/doc/$package
install -d "$site/qel_driver" "$site/qel_driver-$upstream.dist-info" "$doc" "$tree/DEBIAN"
install -m 644 "$src"/python/qel_driver/*.py "$src/python/qel_driver/py.typed" "$site/qel_driver/"

# The metadata pip and importlib.metadata read. With no RECORD, pip leaves
# the files to dpkg, and INSTALLER tells who put them there.
{
  echo "Metadata-Version: 2.1"
  echo "Name: qel-driver"
  echo "Version: $upstream"
  echo "Summary: $summary"
  echo "License: MIT"
  echo "Requires-Python: >=3.9"
  sed -n 's/^    \(.* :: .*\)$/Classifier: \1/p' "$src/python/setup.cfg"
} >"$site/qel_driver-$upstream.dist-info/METADATA"
echo debian >"$site/qel_driver-$upstream.dist-info/INSTALLER"

install -m 644 "$here/python-copyright" "$doc/copyright"
gzip -9nc "$changelog" >"$doc/changelog.Debian.gz"
chmod 644 "$doc/changelog.Debian.gz"

# Byte code is made for the installed Pythons at install time and removed
# before removal, as Debian does for every Python package: a __pycache__
# left behind would keep the package's directory after a purge.
cat >"$tree/DEBIAN/postinst" <<SCRIPT
#!/bin/sh
set -e
if [ "\$1" = configure ] && command -v py3compile >/dev/null 2>&1; then
	py3compile -p $package
fi
SCRIPT
cat >"$tree/DEBIAN/prerm" <<SCRIPT
#!/bin/sh
set -e
if command -v py3clean >/dev/null 2>&1; then
	py3clean -p $package
fi
rm -rf /usr/lib/python3/dist-packages/qel_driver/__pycache__
SCRIPT
chmod 755 "$tree/DEBIAN/postinst" "$tree/DEBIAN/prerm"

(cd "$tree" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$tree/DEBIAN/md5sums"
chmod 644 "$tree/DEBIAN/md5sums"

# Installed-Size as dpkg-gencontrol counts it: KiB per file, rounded up, and
# one for each directory.
installed_size=$(cd "$tree" && find usr -type f -printf '%s\n' | awk '{k += int(($1 + 1023) / 1024)} END {print k}')
installed_size=$((installed_size + $(cd "$tree" && find usr -type d | wc -l)))

cat >"$tree/DEBIAN/control" <<CONTROL
Package: $package
Source: qel-driver
Version: $version
Architecture: all
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: libqel-driver1 (>= $version), python3 (>= 3.9)
Section: python
Priority: optional
Description: Python interface to the QEL race car's serial-line driver
 qel_driver drives the QEL race car's controller from Python. A Car opens
 a serial port through libqel_driver, sets it to raw 8N1 at one of the
 driver's six rates, and sends the controller fixed 8-byte command frames,
 one write each, tracing every frame in hex on standard output. Several
 cars can be driven from one process, and from several threads.
 .
 The package is pure Python over ctypes, with type hints.
CONTROL
chmod 644 "$tree/DEBIAN/control"

deb_build "$out"
