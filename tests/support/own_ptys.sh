#!/bin/sh
# SPDX-License-Identifier: MIT
# own_ptys.sh CMD [ARG...]: runs CMD with pseudo-terminals of its own. CMD
# and everything it starts get a mount namespace with a new devpts instance
# on /dev/pts and that instance's ptmx bound over /dev/ptmx, so its ptys are
# numbered from 0 and no other test can open one of them by a path whose
# number was given out again. When not root, a user namespace makes the
# mounts possible; CMD itself then runs as the caller's own user again.
# Where the system allows no namespaces, CMD runs on the system's ptys, and
# one note on standard error says why.
set -u
[ $# -ge 1 ] || { echo "usage: own_ptys.sh CMD [ARG...]" >&2; exit 2; }

if [ "${QEL_OWN_PTYS_STAGE:-}" = mount ]; then
  # Inside the new namespace (as root there): the instance, then CMD.
  unset QEL_OWN_PTYS_STAGE
  if ! mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts ||
     ! mount --bind /dev/pts/ptmx /dev/ptmx; then
    echo "own_ptys.sh: cannot mount a devpts instance of its own" >&2
    exit 125
  fi
  if [ -n "${QEL_OWN_PTYS_USER:-}" ]; then
    # Back to the caller's user, without the namespace's root powers.
    user=$QEL_OWN_PTYS_USER group=$QEL_OWN_PTYS_GROUP
    unset QEL_OWN_PTYS_USER QEL_OWN_PTYS_GROUP
    exec unshare --user --map-user="$user" --map-group="$group" -- "$@"
  fi
  exec "$@"
fi

uid=$(id -u)
if [ "$uid" -eq 0 ]; then
  namespaces="--mount --propagation private"
else
  namespaces="--user --map-root-user --mount --propagation private"
  export QEL_OWN_PTYS_USER="$uid" QEL_OWN_PTYS_GROUP="$(id -g)"
fi
# A no-op first, so that a system that refuses is told apart from CMD's
# own failure.
# shellcheck disable=SC2086 # the options are words of their own
if command -v unshare >/dev/null && unshare $namespaces true 2>/dev/null; then
  export QEL_OWN_PTYS_STAGE=mount
  # shellcheck disable=SC2086
  exec unshare $namespaces -- "$0" "$@"
fi
unset QEL_OWN_PTYS_USER QEL_OWN_PTYS_GROUP
echo "own_ptys.sh: note: no namespaces of its own here (unshare $namespaces refused); the test runs on the system's ptys" >&2
exec "$@"
