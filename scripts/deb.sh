#!/bin/sh
# Builds the Debian source package and the binary ones (librodora32-1,
# librodora32-dev, rodora32-tools) as a maintainer does: dpkg-buildpackage
# -us -uc in a clean copy of the tree, then lintian on all of them, which
# must find no error and no warning (the build itself stops when the
# library's exports differ from debian/librodora32-1.symbols). Leaves the .dsc, its tarball, the .deb
# files and the .changes in $1 (default build-deb).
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
# The clean copy: the files git knows or would add (nothing it ignores, such
# as build directories); outside a git checkout, the tree without them.
if git -C "$here" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$here" && git ls-files --cached --others --exclude-standard \
        | while IFS= read -r f; do [ ! -e "$f" ] || printf '%s\n' "$f"; done \
        | tar -cf - -T -) | (cd "$src" && tar -xf -)
else
    (cd "$here" && tar --exclude='./build*' --exclude=./.git --exclude='./obj-*' -cf - .) | (cd "$src" && tar -xf -)
fi
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc) > "$tmp/build.log" 2>&1 || {
    tail -40 "$tmp/build.log" >&2
    echo "deb.sh: dpkg-buildpackage failed" >&2
    exit 1
}
lintian --fail-on error,warning --tag-display-limit 0 "$tmp"/rodora32_*.changes || {
    echo "deb.sh: lintian found errors or warnings" >&2
    exit 1
}
rm -rf "$out"
mkdir -p "$out"
cp "$tmp"/*.deb "$tmp"/*.dsc "$tmp"/*.tar.* "$tmp"/*.buildinfo "$tmp"/*.changes "$out"/
echo "deb.sh: source and binary packages in $out:"
ls -1 "$out"
