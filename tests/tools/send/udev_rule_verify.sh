#!/bin/sh
# SPDX-License-Identifier: MIT
# udevadm's own check of a rules file, where udevadm has one (systemd 253 and
# later); elsewhere the test is skipped and udev_rule_test's parse stands in.
#   udev_rule_verify.sh RULES
if ! command -v udevadm >/dev/null 2>&1 || ! udevadm verify --help >/dev/null 2>&1; then
  echo "SKIP: no 'udevadm verify' here"
  exit 77
fi
exec udevadm verify --resolve-names=never "$1"
