#!/bin/sh
# SPDX-License-Identifier: MIT
# The release, under the name the docs and users call: see release/release.sh.
exec "$(dirname "$0")/release/release.sh" "$@"
