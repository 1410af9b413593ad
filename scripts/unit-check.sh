#!/bin/sh
# systemd-analyze verify on the collector's unit, as instance 7. The unit
# names /usr/bin/rodora-collect; when that is not installed, a copy that
# names the built one ($1, the build directory) is verified instead.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
unit="$here/packaging/systemd/rodora-collect@.service"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/rodora-unit-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
tool=/usr/bin/rodora-collect
if [ ! -x "$tool" ]; then
    tool=$(cd "${1:-$here/build}" && pwd)/rodora-collect
    [ -x "$tool" ] || { echo "unit-check: no rodora-collect in /usr/bin or ${1:-build}" >&2; exit 1; }
fi
sed "s|/usr/bin/rodora-collect|$tool|" "$unit" > "$tmp/rodora-collect@7.service"
# It is a user unit: verified as the user manager loads it (which wants a
# runtime directory), then as the system manager would. verify fails on
# errors and only prints warnings (an unknown value, say): any output fails here.
mkdir -m 700 "$tmp/run"
for scope in --user --system; do
    out=$(XDG_RUNTIME_DIR=$tmp/run systemd-analyze $scope verify --man=no "$tmp/rodora-collect@7.service" 2>&1) \
        || { echo "$out" >&2; exit 1; }
    if [ -n "$out" ]; then
        echo "$out" >&2
        echo "unit-check: systemd-analyze $scope verify had findings" >&2
        exit 1
    fi
done
echo "unit-check: rodora-collect@.service verifies (user and system managers)"
