#!/bin/sh
# Builds the Debian packages (librodora32-1, librodora32-dev, rodora32-tools)
# with dpkg-buildpackage in a copy of the tree, checks them with lintian
# (no errors allowed) and leaves the .deb files in $1 (default build-deb).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-build-deb}
case "$out" in /*) ;; *) out="$here/$out" ;; esac
jobs=${JOBS:-$(nproc)}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/rodora-deb-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
version=$(dpkg-parsechangelog -l "$here/debian/changelog" -S Version)
src="$tmp/rodora32-$version"
mkdir "$src"
# The tree without build directories or git's files.
(cd "$here" && tar --exclude='./build*' --exclude=./.git --exclude='./obj-*' -cf - .) | (cd "$src" && tar -xf -)
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -b -us -uc) > "$tmp/build.log" 2>&1 || {
    tail -40 "$tmp/build.log" >&2
    echo "deb.sh: dpkg-buildpackage failed" >&2
    exit 1
}
lintian --fail-on error --tag-display-limit 0 "$tmp"/rodora32_*.changes || {
    echo "deb.sh: lintian found errors" >&2
    exit 1
}
rm -rf "$out"
mkdir -p "$out"
cp "$tmp"/*.deb "$out"/
echo "deb.sh: packages in $out:"
ls -1 "$out"
