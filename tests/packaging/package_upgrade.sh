#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The upgrade from the packages the hand-made scripts built (1.0.0-1,
# tests/packaging/old_packages.sh makes them) to the ones from debian/, as a
# user makes it with apt, on this machine:
# - the old set installed, and qel-teleop.service wanted by the car's device
#   through a link of the machine's own in /etc (what systemctl add-wants
#   makes once the device is known);
# - the new set installed over it: dpkg --audit finds nothing, every package
#   is at the new version, the tools, the Python package and qel-teleop
#   work, the wants link is kept, and qel-car.service, new in
#   qel-driver-tools, is there but not enabled;
# - systemctl enable qel-car, then the new set installed again (the
#   maintainer scripts' upgrade path): both units are still wanted;
# - the set purged: no files, no dpkg records, no enablement links left.
#   package_upgrade.sh OLD_DIR NEW_DIR [--install-on-this-machine]
# It changes the machine, so it runs only as root and only in CI (CI=true)
# unless asked with --install-on-this-machine.
set -uo pipefail
usage="usage: package_upgrade.sh OLD_DIR NEW_DIR [--install-on-this-machine]"
[ $# -ge 2 ] && [ $# -le 3 ] || { echo "$usage" >&2; exit 2; }
old_dir=$1
new_dir=$2
asked=no
if [ $# -eq 3 ]; then
  [ "$3" = --install-on-this-machine ] || { echo "$usage" >&2; exit 2; }
  asked=yes
fi
src=$(cd "$(dirname "$0")/../.." && pwd)
packages=(libqel-driver1 libqel-driver-dev qel-driver-tools python3-qel-driver qel-teleop)
arch=$(dpkg --print-architecture)
wants='/etc/systemd/system/dev-qel\x2dcar.device.wants'

# shellcheck source=steps.sh
. "$src/tests/packaging/steps.sh"
# shellcheck source=on_this_machine.sh
. "$src/tests/packaging/on_this_machine.sh"
guard_machine package_upgrade.sh "$usage" "$asked"
work=$(mktemp -d)
chmod 755 "$work"
cleanup() {
  rm -f "$wants/qel-teleop.service"
  purge_leftovers
  rm -rf "$work"
}
refuse_installed package_upgrade.sh
[ -e "$wants/qel-teleop.service" ] && { echo "package_upgrade.sh: $wants/qel-teleop.service is already there" >&2; rm -rf "$work"; exit 2; }
trap cleanup EXIT

# set_debs DIR NAME: the set in DIR, copied into $work/NAME, in $debs.
set_debs() { copy_debs "$1" "$work/$2"; }
apt_install() { # LOG ARG...
  local log=$1
  shift
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@" >"$log" 2>&1 && return 0
  cat "$log"
  echo "FAIL: apt-get install $*"
  exit 1
}
nothing_broken() { # WHEN
  local audit
  audit=$(dpkg --audit 2>&1)
  [ -z "$audit" ] || fail "$1: dpkg --audit: $audit"
}
is_enabled() { # UNIT WHEN: wanted by the car's device
  [ -L "$wants/$1" ] || fail "$2: $1 is no longer wanted by dev-qel\\x2dcar.device ($(ls "$wants" 2>&1 | tr '\n' ' '))"
}

set_debs "$old_dir" old
old_version=$(dpkg-deb -f "${debs[0]}" Version)
echo "== the old set, $old_version: apt-get install ${debs[*]##*/}"
apt_install "$work/old.log" "${debs[@]}"
mkdir -p "$wants"
ln -s /lib/systemd/system/qel-teleop.service "$wants/qel-teleop.service"
is_enabled qel-teleop.service "before the upgrade"

set_debs "$new_dir" new
new_version=$(dpkg-deb -f "${debs[0]}" Version)
dpkg --compare-versions "$new_version" gt "$old_version" ||
  fail "the new version $new_version does not sort above $old_version: apt would not upgrade"
echo "== the upgrade to $new_version: apt-get install ${debs[*]##*/}"
apt_install "$work/new.log" "${debs[@]}"
nothing_broken "after the upgrade"
for p in "${packages[@]}"; do
  v=$(dpkg-query -W -f='${Version}' "$p")
  [ "$v" = "$new_version" ] || fail "$p is at $v after the upgrade"
done
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH QEL_DRIVER_LIBRARY PYTHONPATH
sim=/usr/bin/qel-car-sim
run=()
# shellcheck source=../../tools/sim/sim_session.sh
. "$src/tools/sim/sim_session.sh"
exchange_three_frames "$work" qel-send
installed_python_drives_three_frames "$work"
installed_teleop_serves_its_page "$work"
is_enabled qel-teleop.service "after the upgrade"
[ -f /lib/systemd/system/qel-car.service ] || fail "no /lib/systemd/system/qel-car.service after the upgrade"
state=$(systemctl is-enabled qel-car.service 2>&1)
[ "$state" = disabled ] || fail "after the upgrade, qel-car.service is $state, not disabled"

echo "== systemctl enable qel-car, then the set again (apt-get install --reinstall)"
step "$work/enable.log" systemctl enable qel-car.service
is_enabled qel-car.service "once enabled"
apt_install "$work/again.log" --reinstall "${debs[@]}"
nothing_broken "after the second install"
is_enabled qel-car.service "after the second install"
is_enabled qel-teleop.service "after the second install"
state=$(systemctl is-enabled qel-car.service 2>&1)
[ "$state" = enabled ] || fail "after the second install, qel-car.service is $state"

# The wants link for qel-teleop.service is the user's own, made by hand:
# removed by hand, as a user would.
rm -f "$wants/qel-teleop.service"
for p in "${packages[@]}"; do
  dpkg-query -L "$p" >>"$work/files" || fail "$p not installed"
done
purged_clean "$work/files"
[ -e "$wants/qel-car.service" ] || [ -L "$wants/qel-car.service" ] && fail "the purge left $wants/qel-car.service"

[ "$failures" -eq 0 ] && echo "upgrade: $old_version to $new_version with apt, nothing broken, the tools work, enabled units stay enabled, purged clean; all passed"
exit "$failures"
