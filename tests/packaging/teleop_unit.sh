#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qel-teleop.service as the qel-teleop package installs it: systemd-analyze
# verify on a staged root that holds the package, the owner's unit and
# systemd's own units, so that its programs are found; and its place beside
# qel-car.service.
#   teleop_unit.sh SRC
# Exits 77, skipped, without systemd-analyze or dpkg-deb.
set -uo pipefail
src=$1
for program in systemd-analyze dpkg-deb; do
  command -v "$program" >/dev/null || { echo "SKIP: no $program (apt-get install systemd dpkg)"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

version=$(sed -n '1s/^qel-driver (\(.*\)).*/\1/p' "$src/cmake/deb/changelog")
deb=$("$src/cmake/deb/teleop-deb.sh" "$work" "$version") || { echo "FAIL: teleop-deb.sh"; exit 1; }
stage=$work/root
mkdir -p "$stage"
dpkg-deb -x "$deb" "$stage"
# The owner's unit, as qel-driver-tools installs it, and systemd's own units
# (the targets every service is ordered against).
install -m 644 "$src/tools/boot/qel-car.service" "$stage/lib/systemd/system/qel-car.service"
for dir in /usr/lib/systemd/system /lib/systemd/system; do
  if [ -f "$dir/sysinit.target" ]; then
    cp -an "$dir/." "$stage/lib/systemd/system/"
    break
  fi
done

unit=$stage/lib/systemd/system/qel-teleop.service
out=$(systemd-analyze verify --man=no --root="$stage" qel-teleop.service 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "systemd-analyze verify exited $status: $out"
[ -z "$out" ] || fail "systemd-analyze verify said: $out"

# A client of the car's owner, started with it once enabled, ordered after it
# but not bound to it (it connects again on its own), restarted after a
# crash, its options from the defaults file, its output in the journal.
for line in 'After=qel-car.service network.target' 'WantedBy=qel-car.service' 'Restart=on-failure' \
    'EnvironmentFile=-/etc/default/qel-teleop' 'ExecStart=/usr/bin/qel-teleop --to=/run/qel-car/control $TELEOP_OPTIONS' \
    'SuccessExitStatus=143' 'StandardOutput=journal' 'StandardError=journal'; do
  grep -qxF -- "$line" "$unit" || fail "the unit has no line '$line'"
done
grep -q '^BindsTo=' "$unit" && fail "the unit is bound to something: $(grep '^BindsTo=' "$unit")"
grep -q 'SEND_OPTIONS\|qel-send ' "$stage/etc/default/qel-teleop" && fail "/etc/default/qel-teleop still has qel-send's options"
[ -e "$stage/usr/lib/qel-teleop" ] && fail "the old pipeline script is still shipped"
[ -f "$stage/etc/default/qel-teleop" ] || fail "no /etc/default/qel-teleop"
dpkg-deb -I "$deb" conffiles | grep -qx /etc/default/qel-teleop || fail "/etc/default/qel-teleop is not a conffile"

[ "$failures" -eq 0 ] && echo "qel-teleop.service: verified on a staged root, a client of qel-car.service; all passed"
exit "$failures"
