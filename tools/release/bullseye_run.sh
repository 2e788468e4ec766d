#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Runs a command inside the Debian 11 build root (tools/release/bullseye_root.sh
# makes it), on a throwaway layer over it: whatever the command installs or
# changes in the root is gone when it ends, and the cached root stays as
# made. The source tree is at /src (read-only) and OUT_DIR at /out.
#
#   tools/release/bullseye_run.sh OUT_DIR COMMAND [ARG...]
#
# Needs root (mount namespaces, chroot). Nothing is left mounted: the mounts
# live in a private mount namespace that ends with the command. Without
# overlayfs (or with QEL_ROOT_COPY=1) the layer is a copy of the root instead.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: bullseye_run.sh OUT_DIR COMMAND [ARG...]" >&2; exit 2; }
src=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
shift
[ "$(id -u)" -eq 0 ] || { echo "bullseye_run.sh: needs root (chroot and mounts)" >&2; exit 1; }
root=$("$src/tools/release/bullseye_root.sh")

# qemu-user for the cross packages' checks, when this machine has it.
qemus=()
for q in qemu-aarch64-static qemu-arm-static; do
  p=$(command -v "$q" || true)
  [ -n "$p" ] && qemus+=("$p")
done

export QEL_ROOT="$root" QEL_SRC="$src" QEL_OUT="$out" QEL_QEMUS="${qemus[*]}" QEL_ROOT_COPY="${QEL_ROOT_COPY:-}"
exec unshare --mount --propagation private --fork -- bash -euo pipefail -c '
  layer=$(mktemp -d /tmp/qel-bullseye.XXXXXX)
  # Everything under the layer is unmounted before anything is removed, and
  # the removal stays on the layer'"'"'s own file system: the bound /dev,
  # /src and /out are never reached.
  under_layer() { awk -v l="$layer" '"'"'index($2, l "/") == 1 || $2 == l { print $2 }'"'"' /proc/self/mounts; }
  cleanup() {
    local m
    while read -r m; do
      umount -l "$m" 2>/dev/null || true
    done < <(under_layer | sort -r)
    if [ -n "$(under_layer)" ]; then
      echo "bullseye_run.sh: $layer is still mounted; left as it is" >&2
      return
    fi
    rm -rf --one-file-system "$layer"
  }
  trap cleanup EXIT
  # The writable layer lives in memory; overlayfs cannot put one on
  # overlayfs, which a container'"'"'s disk often is.
  mount -t tmpfs -o mode=755 qel-layer "$layer"
  mkdir "$layer/upper" "$layer/work" "$layer/merged"
  merged=$layer/merged
  if [ -n "${QEL_ROOT_COPY:-}" ] ||
     ! mount -t overlay qel-root -o "lowerdir=$QEL_ROOT,upperdir=$layer/upper,workdir=$layer/work" "$merged" 2>/dev/null; then
    # No overlayfs here: a copy of the root on disk instead (slower, same result).
    umount "$layer"
    mkdir -p "$merged"
    cp -a "$QEL_ROOT/." "$merged/"
  fi
  mount --rbind /dev "$merged/dev"
  mount --make-rslave "$merged/dev"
  mount -t proc proc "$merged/proc"
  mount -t tmpfs tmpfs "$merged/tmp"
  mkdir -p "$merged/src" "$merged/out"
  mount --bind "$QEL_SRC" "$merged/src"
  mount -o remount,bind,ro "$merged/src"
  mount --bind "$QEL_OUT" "$merged/out"
  for q in $QEL_QEMUS; do
    cp "$q" "$merged/usr/bin/"
  done
  status=0
  chroot "$merged" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    CI="${CI:-}" QEL_JOBS="${QEL_JOBS:-}" "$@" || status=$?
  exit "$status"
' qel-bullseye "$@"
