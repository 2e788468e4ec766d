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
if [ "${CI:-}" != true ] && [ "$asked" != yes ]; then
  echo "package_upgrade.sh: refusing to install packages into this machine outside CI;" \
    "pass --install-on-this-machine to do it anyway" >&2
  exit 2
fi
[ "$(id -u)" -eq 0 ] || { echo "package_upgrade.sh: needs root, to install with apt" >&2; exit 2; }

src=$(cd "$(dirname "$0")/../.." && pwd)
packages=(libqel-driver1 libqel-driver-dev qel-driver-tools python3-qel-driver qel-teleop)
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
chmod 755 "$work"
wants='/etc/systemd/system/dev-qel\x2dcar.device.wants'

# shellcheck source=steps.sh
. "$src/tests/packaging/steps.sh"

installed() { # PACKAGE: dpkg knows it (installed, half-installed or config left)
  local status
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null) || return 1
  [ -n "${status// /}" ] && [ "${status:0:2}" != un ]
}
purge() {
  DEBIAN_FRONTEND=noninteractive apt-get purge -y "${packages[@]}" >"$work/purge.log" 2>&1
}
cleanup() {
  rm -f "$wants/qel-teleop.service"
  for p in "${packages[@]}"; do
    if installed "$p"; then purge || cat "$work/purge.log"; break; fi
  done
  rm -rf "$work"
}
for p in "${packages[@]}"; do
  if installed "$p"; then
    echo "package_upgrade.sh: $p is already installed here; purge it first" >&2
    rm -rf "$work"
    exit 2
  fi
done
[ -e "$wants/qel-teleop.service" ] && { echo "package_upgrade.sh: $wants/qel-teleop.service is already there" >&2; rm -rf "$work"; exit 2; }
trap cleanup EXIT

# set_debs DIR NAME: copies the set in DIR where apt's own user can read
# it, into $work/NAME, and lists them in $debs.
set_debs() {
  debs=()
  mkdir -p "$work/$2"
  local p f
  for p in "${packages[@]}"; do
    f=$(find "$1" -maxdepth 1 \( -name "${p}_*_${arch}.deb" -o -name "${p}_*_all.deb" \) | sort | tail -n 1)
    [ -n "$f" ] || { echo "FAIL: no ${p}_*_${arch}.deb or ${p}_*_all.deb in $1"; exit 1; }
    install -m 644 "$f" "$work/$2/"
    debs+=("$work/$2/$(basename "$f")")
  done
}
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
echo "== apt-get purge ${packages[*]}"
purge || { cat "$work/purge.log"; fail "apt-get purge"; }
for p in "${packages[@]}"; do
  installed "$p" && fail "$p still known to dpkg after the purge"
done
[ -e "$wants/qel-car.service" ] || [ -L "$wants/qel-car.service" ] && fail "the purge left $wants/qel-car.service"
while read -r path; do
  [ "$path" = /. ] && continue
  [ -e "$path" ] || [ -L "$path" ] || continue
  [ -d "$path" ] && [ ! -L "$path" ] && [ -n "$(dpkg-query -S "$path" 2>/dev/null)" ] && continue
  [ -L "$path" ] && [ -d "$path" ] && [ "${path%/*}" = "" ] && continue
  fail "left behind: $path"
done <"$work/files"

[ "$failures" -eq 0 ] && echo "upgrade: $old_version to $new_version with apt, nothing broken, the tools work, enabled units stay enabled, purged clean; all passed"
exit "$failures"
