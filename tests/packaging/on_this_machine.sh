# SPDX-License-Identifier: MIT
# Sourced by the package tests that install into this machine with apt
# (package_install.sh, package_upgrade.sh), after steps.sh. The caller sets
# `packages` (the package names), `arch` and `work` (a folder of its own).

# guard_machine NAME USAGE ASKED: such a test changes the machine, so it runs
# only as root and only in CI (CI=true) unless ASKED is yes
# (--install-on-this-machine).
guard_machine() {
  if [ "${CI:-}" != true ] && [ "$3" != yes ]; then
    echo "$1: refusing to install packages into this machine outside CI;" \
      "pass --install-on-this-machine to do it anyway" >&2
    exit 2
  fi
  [ "$(id -u)" -eq 0 ] || { echo "$1: needs root, to install with apt" >&2; exit 2; }
}

installed() { # PACKAGE: dpkg knows it (installed, half-installed or config left)
  local status
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null) || return 1
  [ -n "${status// /}" ] && [ "${status:0:2}" != un ]
}

purge() {
  DEBIAN_FRONTEND=noninteractive apt-get purge -y "${packages[@]}" >"$work/purge.log" 2>&1
}

# purge_leftovers: whatever a test left installed goes (for its EXIT trap).
purge_leftovers() {
  local p
  for p in "${packages[@]}"; do
    if installed "$p"; then purge || cat "$work/purge.log"; break; fi
  done
}

# refuse_installed NAME: the machine must not have any of them already.
refuse_installed() {
  local p
  for p in "${packages[@]}"; do
    if installed "$p"; then
      echo "$1: $p is already installed here; purge it first" >&2
      rm -rf "$work"
      exit 2
    fi
  done
}

# copy_debs DIR DEST: copies the set in DIR into DEST, where apt's own
# unprivileged user can read it, and lists the copies in $debs.
copy_debs() {
  debs=()
  mkdir -p "$2"
  local p f
  for p in "${packages[@]}"; do
    f=$(find "$1" -maxdepth 1 \( -name "${p}_*_${arch}.deb" -o -name "${p}_*_all.deb" \) | sort | tail -n 1)
    [ -n "$f" ] || { echo "FAIL: no ${p}_*_${arch}.deb or ${p}_*_all.deb in $1"; exit 1; }
    install -m 644 "$f" "$2/"
    debs+=("$2/$(basename "$f")")
  done
}

# purged_clean FILES: purges the set, then nothing of it may be left: no
# dpkg records, none of the paths listed in FILES (from dpkg-query -L).
purged_clean() {
  local p records path
  echo "== apt-get purge ${packages[*]}"
  purge || { cat "$work/purge.log"; fail "apt-get purge"; }
  for p in "${packages[@]}"; do
    installed "$p" && fail "$p still known to dpkg after the purge: $(dpkg-query -W -f='${db:Status-Abbrev}' "$p")"
    records=$(find /var/lib/dpkg/info -name "$p.*" -o -name "$p:*" | tr '\n' ' ')
    [ -z "$records" ] || fail "dpkg still keeps $records"
  done
  while read -r path; do
    [ "$path" = /. ] && continue
    [ -e "$path" ] || [ -L "$path" ] || continue
    [ -d "$path" ] && [ ! -L "$path" ] && [ -n "$(dpkg-query -S "$path" 2>/dev/null)" ] && continue
    # A merged /usr's own links to its folders (/lib -> usr/lib) are the system's.
    [ -L "$path" ] && [ -d "$path" ] && [ "${path%/*}" = "" ] && continue
    fail "left behind: $path"
  done <"$1"
}
