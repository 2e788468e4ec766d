#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the packages in DEB_DIR into this machine with apt, as a user
# would, uses them, then purges them and checks that nothing of them is left.
#   package_install.sh DEB_DIR [--install-on-this-machine]
# It changes the machine, so it runs only as root and only in CI (CI=true)
# unless asked with --install-on-this-machine.
set -uo pipefail
usage="usage: package_install.sh DEB_DIR [--install-on-this-machine]"
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "$usage" >&2; exit 2; }
debs_dir=$1
asked=no
if [ $# -eq 2 ]; then
  [ "$2" = --install-on-this-machine ] || { echo "$usage" >&2; exit 2; }
  asked=yes
fi
src=$(cd "$(dirname "$0")/../.." && pwd)
packages=(libqel-driver1 libqel-driver-dev qel-driver-tools python3-qel-driver qel-teleop)
arch=$(dpkg --print-architecture)

# shellcheck source=steps.sh
. "$src/tests/packaging/steps.sh"
# shellcheck source=on_this_machine.sh
. "$src/tests/packaging/on_this_machine.sh"
guard_machine package_install.sh "$usage" "$asked"
work=$(mktemp -d)
chmod 755 "$work"
cleanup() {
  purge_leftovers
  rm -rf "$work"
}
refuse_installed package_install.sh
trap cleanup EXIT

copy_debs "$debs_dir" "$work"

echo "== apt-get install ${debs[*]##*/}"
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${debs[@]}" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: apt-get install"
  exit 1
fi
for p in "${packages[@]}"; do
  dpkg-query -L "$p" >>"$work/files" || fail "$p not installed"
done

# Built and run with nothing but what the packages put in the system's own
# places: no search paths, no LD_LIBRARY_PATH, no prefix.
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH QEL_DRIVER_LIBRARY PYTHONPATH
if step "$work/c_build.log" sh -c "cc -std=c99 -Wall -Werror '$src/tests/packaging/consumer/consumer.c' \$(pkg-config --cflags --libs qel_driver) -o '$work/c_consumer'"; then
  LC_ALL=C readelf -d "$work/c_consumer" | grep -qE 'R(UN)?PATH' && fail "the C consumer has a search path"
  if step "$work/c.out" "$work/c_consumer"; then
    grep -qxF "c consumer: ok" "$work/c.out" || fail "C consumer: $(cat "$work/c.out")"
  fi
fi
if step "$work/cxx_configure.log" cmake -S "$src/tests/packaging/consumer" -B "$work/cxx" -DCMAKE_BUILD_TYPE=Release &&
   step "$work/cxx_build.log" cmake --build "$work/cxx"; then
  grep -q "qel_driver_DIR:PATH=/usr/lib/.*/cmake/qel_driver" "$work/cxx/CMakeCache.txt" ||
    fail "find_package did not use the packaged CMake files: $(grep qel_driver_DIR "$work/cxx/CMakeCache.txt")"
  if step "$work/cxx.out" "$work/cxx/consumer"; then
    grep -qxF "c++ consumer: ok" "$work/cxx.out" || fail "C++ consumer: $(cat "$work/cxx.out")"
  fi
fi

# The tools from /usr/bin: three frames from qel-send, decoded by qel-car-sim.
[ "$(command -v qel-send)" = /usr/bin/qel-send ] || fail "qel-send is at '$(command -v qel-send)'"
sim=/usr/bin/qel-car-sim
run=()
# shellcheck source=../../tools/sim/sim_session.sh
. "$src/tools/sim/sim_session.sh"
exchange_three_frames "$work" qel-send

# The Python package from /usr/lib/python3/dist-packages, over the packaged
# library found by its SONAME, drives the same three frames, its byte code
# compiled at install.
installed_python_drives_three_frames "$work"
installed_teleop_serves_its_page "$work"

# The manual pages.
for page in "1 qel-send" "1 qel-car-sim" "1 qel-teleop" "3 qel_driver"; do
  read -r section name <<<"$page"
  where=$(man -w "$section" "$name" 2>&1)
  [ "$where" = "/usr/share/man/man$section/$name.$section.gz" ] || fail "man -w $section $name: $where"
done
man qel-send 2>/dev/null | grep -q "^NAME" || fail "man qel-send shows no page"
# The units and their options, the options as conffiles. Installed,
# neither unit is enabled: qel-car.service waits for systemctl enable.
for unit in qel-teleop:qel-teleop qel-car:qel-driver-tools; do
  IFS=: read -r name package <<<"$unit"
  [ -f "/lib/systemd/system/$name.service" ] || fail "no /lib/systemd/system/$name.service"
  [ -f "/etc/default/$name" ] || fail "no /etc/default/$name"
  dpkg-query -W -f='${Conffiles}\n' "$package" | grep -q "^ /etc/default/$name " ||
    fail "/etc/default/$name is not a conffile of $package"
done
state=$(systemctl is-enabled qel-car.service 2>&1)
[ "$state" = disabled ] || fail "installed, qel-car.service is $state, not disabled"
[ -n "$(find /etc/systemd/system -name 'qel-*' 2>/dev/null)" ] &&
  fail "the install enabled a unit: $(find /etc/systemd/system -name 'qel-*')"
# The udev rule's example, beside the tools' docs.
[ -f /usr/share/doc/qel-driver-tools/examples/70-qel-car.rules ] ||
  fail "no /usr/share/doc/qel-driver-tools/examples/70-qel-car.rules"

# What the installed binaries ask of an older board.
for f in /usr/lib/*/libqel_driver.so.1 /usr/bin/qel-send /usr/bin/qel-car-sim; do
  step "$work/needs.log" cmake -DFILE="$f" -DREADELF=readelf "-DALLOWED_NEEDED=libqel_driver[.]so[.]1" \
    -DGLIBC_FLOOR=2.17 -P "$src/tests/packaging/check_runtime_needs.cmake" && sed 's/^-- /  /' "$work/needs.log"
done

# Purged, nothing of the packages is left: no files, no dpkg records.
purged_clean "$work/files"
python_site=/usr/lib/python3/dist-packages/qel_driver
[ -e "$python_site" ] && fail "left behind: $python_site ($(find "$python_site" | tr '\n' ' '))"

[ "$failures" -eq 0 ] && echo "packages: installed with apt, used, purged without a trace; all passed"
exit "$failures"
