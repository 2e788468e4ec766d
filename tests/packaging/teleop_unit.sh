#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qel-teleop.service as `cmake --install` puts it under the prefix /usr
# (the qel_teleop component, which the qel-teleop package takes):
# systemd-analyze verify on a staged root that holds it and systemd's own
# units, so that its programs are found; and the binding to /dev/qel-car.
#   teleop_unit.sh SRC BUILD
# Exits 77, skipped, without systemd-analyze.
set -uo pipefail
src=$1
build=$2
for program in systemd-analyze; do
  command -v "$program" >/dev/null || { echo "SKIP: no $program (apt-get install systemd)"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

stage=$work/root
DESTDIR=$stage cmake --install "$build" --prefix /usr --component qel_teleop >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "FAIL: cmake --install --component qel_teleop"; exit 1; }
mkdir -p "$stage/lib/systemd/system"
mv "$stage/usr/lib/systemd/system/qel-teleop.service" "$stage/lib/systemd/system/"
defaults=$(find "$stage" -path '*/default/qel-teleop')
# systemd's own units (the targets every service is ordered against).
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

# Started by the device and bound to it, restarted after a crash, its
# options from the defaults file, its output in the journal.
for line in 'BindsTo=dev-qel\x2dcar.device' 'After=dev-qel\x2dcar.device network.target' \
    'Restart=on-failure' 'EnvironmentFile=-/etc/default/qel-teleop' \
    'ExecStart=/usr/lib/qel-teleop/qel-teleop-service' 'StandardOutput=journal' 'StandardError=journal'; do
  grep -qxF -- "$line" "$unit" || fail "the unit has no line '$line'"
done
[ "$(systemd-escape -p --suffix=device /dev/qel-car)" = 'dev-qel\x2dcar.device' ] ||
  fail "the device unit of /dev/qel-car is $(systemd-escape -p --suffix=device /dev/qel-car)"
[ -n "$defaults" ] || fail "no default/qel-teleop under SYSCONFDIR"

# The pipeline, with stand-ins for the two programs: the defaults' words
# reach them, a failing side fails the unit, and no word is globbed.
bin=$work/bin
mkdir -p "$bin"
printf '#!/bin/sh\necho "teleop $*" >>"%s"\necho "1500 1500"\nexit "${TELEOP_EXIT:-0}"\n' "$work/calls" >"$bin/qel-teleop"
printf '#!/bin/sh\necho "send $*" >>"%s"\ncat >/dev/null\necho trace\n' "$work/calls" >"$bin/qel-send"
chmod +x "$bin/qel-teleop" "$bin/qel-send"
sed "s|/usr/bin/|$bin/|g" "$stage/usr/lib/qel-teleop/qel-teleop-service" >"$work/service"
(cd "$work" && touch a.x && set -a && . "$defaults" &&
  TELEOP_OPTIONS="$TELEOP_OPTIONS *.x" bash "$work/service") >"$work/out"
expect_calls="teleop --web 0.0.0.0:8080 --a=1000:1500:2000 --b=1000:1500:2000 *.x
send --deadman=250 --repeat=50 --stop=1500,1500 --trace=changes /dev/qel-car -"
[ "$(sort "$work/calls")" = "$(sort <<<"$expect_calls")" ] || fail "the pipeline ran: $(cat "$work/calls")"
[ "$(cat "$work/out")" = trace ] || fail "qel-send's output did not reach the journal: $(cat "$work/out")"
(set -a && . "$defaults" && TELEOP_EXIT=1 bash "$work/service") >/dev/null
[ $? -eq 1 ] || fail "a failing qel-teleop does not fail the unit"

[ "$failures" -eq 0 ] && echo "qel-teleop.service: verified on a staged root, bound to /dev/qel-car; all passed"
exit "$failures"
