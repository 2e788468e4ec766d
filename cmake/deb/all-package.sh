# SPDX-License-Identifier: MIT
# Sourced by the scripts that build the Architecture: all packages
# (python-deb.sh, teleop-deb.sh): what they share of a release and of
# building a package. The script sets `here` (its own folder) and `package`,
# and defines die().

# deb_release VERSION: VERSION must be the newest entry of the changelog.
# Sets version, upstream, changelog, maintainer and epoch (the release's
# date, to which every file is dated, so that the same sources give the
# same package).
deb_release() {
  version=$1
  upstream=${version%-*}
  changelog=$here/changelog
  [[ $version =~ ^[0-9][0-9A-Za-z.+~]*-[0-9A-Za-z.+~]+$ ]] || die "'$version' is not a Debian version like 1.0.0-1"
  local head trailer released
  head=$(head -n 1 "$changelog")
  [[ $head == "qel-driver ($version) "* ]] || die "the newest entry of $changelog is not for $version: '$head'"
  trailer=$(grep -m 1 '^ -- ' "$changelog")
  maintainer=$(sed 's/^ -- \(.*>\)  .*$/\1/' <<<"$trailer")
  released=$(sed 's/^ -- .*>  //' <<<"$trailer")
  epoch=$(date -d "$released" +%s) || die "cannot read the date '$released' in $changelog"
}

# deb_tree: an empty package tree in $tree, removed when the script exits.
deb_tree() {
  tree=$(mktemp -d)
  trap 'rm -rf "$tree"' EXIT
  chmod 755 "$tree"
  umask 022
}

# deb_build OUTDIR: the package from $tree, every file dated to the release,
# into OUTDIR; prints its path.
deb_build() {
  find "$tree" -exec touch -h -d "@$epoch" {} +
  mkdir -p "$1"
  local deb
  deb=$(cd "$1" && pwd)/${package}_${version}_all.deb
  SOURCE_DATE_EPOCH=$epoch dpkg-deb --root-owner-group --build "$tree" "$deb" >/dev/null
  echo "$deb"
}
