#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Lintian on the packages: no errors, and no warnings beyond the ones the
# packaging docs explain. A Multi-Arch: same package carries the same bytes, in
# every architecture, in each file outside its multiarch directories.
#   package_lint.sh DEB...
set -uo pipefail
[ $# -ge 1 ] || { echo "usage: package_lint.sh DEB..." >&2; exit 2; }
command -v lintian >/dev/null || { echo "package_lint.sh: lintian is missing (apt-get install lintian)" >&2; exit 2; }
# Tag: why it stays (see "Debian packages" in docs/packaging.md).
accepted_warnings=(
  # qel-car.service is WantedBy= its device, dev-qel\x2dcar.device, so that
  # systemctl enable qel-car starts it whenever the car is plugged in.
  systemd-service-file-refers-to-unusual-wantedby-target
)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for deb in "$@"; do
  echo "== lintian $(basename "$deb")"
  out=$(lintian --display-info --pedantic "$deb" 2>&1 | grep -v '^running with root privileges')
  [ -n "$out" ] && echo "$out"
  grep -q '^E: ' <<<"$out" && fail "$(basename "$deb"): lintian reports errors"
  while read -r tag; do
    [[ " ${accepted_warnings[*]} " == *" $tag "* ]] || fail "$(basename "$deb"): lintian warning not accepted: $tag"
  done < <(sed -n 's/^W: [^ ]*: \([^ ]*\).*/\1/p' <<<"$out" | sort -u)
done

# Multi-Arch: same: the architecture-independent paths match across builds.
declare -A sums
for deb in "$@"; do
  [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || continue
  package=$(dpkg-deb -f "$deb" Package)
  arch=$(dpkg-deb -f "$deb" Architecture)
  shared=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./md5sums | grep -v -- '-linux-gnu[^/]*/' | sort)
  if [ -n "${sums[$package]:-}" ] && [ "${sums[$package]}" != "$shared" ]; then
    fail "$package ($arch): files shared between architectures differ:"
    diff <(echo "${sums[$package]}") <(echo "$shared")
  fi
  sums[$package]=$shared
done

[ "$failures" -eq 0 ] && echo "lintian: $# packages, no errors, only the accepted warnings"
exit "$failures"
