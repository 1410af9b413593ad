#!/bin/sh
# Builds the binary packages again from the source package in $1 (default
# build-deb), as a maintainer given only the .dsc would, and compares their
# contents with the packages there. Then installs those with dpkg -i, uses them as
# an operator and a developer would, then removes them: the demo against the
# installed tools, the installed unit through systemd-analyze verify, a small
# C program built with pkg-config and another with CMake's find_package
# against the installed -dev package; afterwards nothing of ours may be left
# under /usr: every path the packages installed is gone, and /usr/bin holds
# what it held before (no build tree). Needs root.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
debs=$(cd "${1:-$here/build-deb}" && pwd)
pkgs="rodora32-tools librodora32-dev librodora32-1"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/rodora-debcheck-XXXXXX")
cleanup() {
    dpkg --purge $pkgs >/dev/null 2>&1 || true
    rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
say() { printf '\n== deb-check: %s\n' "$*"; }

say "the source package builds by itself"
(cd "$tmp" && dpkg-source -x "$debs"/rodora32_*.dsc srcpkg) >/dev/null
(cd "$tmp/srcpkg" && DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)}" dpkg-buildpackage -b -us -uc) \
    > "$tmp/srcpkg.log" 2>&1 || { tail -40 "$tmp/srcpkg.log" >&2; echo "deb-check: the source package does not build" >&2; exit 1; }
for p in $pkgs; do
    dpkg-deb -c "$debs/${p}"_*.deb | awk '{print $6}' | sort > "$tmp/$p.given"
    dpkg-deb -c "$tmp/${p}"_*.deb | awk '{print $6}' | sort > "$tmp/$p.rebuilt"
    cmp -s "$tmp/$p.given" "$tmp/$p.rebuilt" || {
        diff "$tmp/$p.given" "$tmp/$p.rebuilt" >&2 || true
        echo "deb-check: $p built from the source package differs" >&2
        exit 1
    }
done
echo "the .dsc unpacks and builds the same three packages"

ls -A /usr/bin > "$tmp/usr-bin.before"

say "dpkg -i"
dpkg -i "$debs"/librodora32-1_*.deb "$debs"/librodora32-dev_*.deb "$debs"/rodora32-tools_*.deb
for t in rodora-collect rodora-send rodora-queue rodora-host rodora-pct; do
    [ "$(command -v $t)" = "/usr/bin/$t" ] || { echo "deb-check: $t is not /usr/bin/$t" >&2; exit 1; }
done

# What the packages installed, files and links apart from directories (which
# other packages share), for the check after the purge.
for p in $pkgs; do dpkg -L "$p"; done | sort -u | while read -r f; do
    if [ -d "$f" ] && [ ! -L "$f" ]; then
        case $f in *rodora*) echo "$f" ;; esac        # directories of ours alone
    else
        echo "$f"
    fi
done > "$tmp/installed"
[ -s "$tmp/installed" ] || { echo "deb-check: dpkg -L lists nothing" >&2; exit 1; }

say "the demo against the installed tools (nothing built)"
sh "$here/scripts/demo.sh" --installed /usr/bin

say "the documents"
for f in /usr/share/doc/librodora32-dev/examples/svc_client.c /usr/share/doc/librodora32-dev/examples/consumer/CMakeLists.txt \
    /usr/share/doc/rodora32-tools/README.md.gz /usr/share/doc/librodora32-1/copyright; do
    [ -f "$f" ] || { echo "deb-check: no $f" >&2; exit 1; }
done
grep -q '^License: Expat' /usr/share/doc/librodora32-1/copyright || { echo "deb-check: copyright names no licence" >&2; exit 1; }

say "the installed unit"
cp /usr/lib/systemd/user/rodora-collect@.service "$tmp/rodora-collect@7.service"
mkdir -m 700 "$tmp/run"
out=$(XDG_RUNTIME_DIR=$tmp/run systemd-analyze --user verify --man=no "$tmp/rodora-collect@7.service" 2>&1)
[ -z "$out" ] || { echo "$out" >&2; exit 1; }
echo "rodora-collect@.service verifies"

say "a program built with pkg-config against librodora32-dev"
cat > "$tmp/roundtrip.c" <<'C'
/* A record channel round trip between two processes through the installed library. */
#include <rodora32.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void)
{
    ipcpipe srv, cli;
    svc_hdr h;
    char buf[64];
    if (!(_svc_new(&srv, 0, 0, 9, NULL, 0) & 0xFF))
        return 2;
    pid_t pid = fork();
    if (pid == 0) {
        if (!(_svc_new(&cli, 1, 0, 9, NULL, 0) & 0xFF) || !(_svc_open(&cli) & 0xFF))
            _exit(3);
        _svc_wrtext(&cli, 0x1001, "packaged hello", 14);
        _svc_close(&cli);
        _ipcpipe_destroy(&cli);
        _exit(0);
    }
    if (!(_svc_open(&srv) & 0xFF) || !(_svc_rdhdr(&srv, &h) & 0xFF))
        return 4;
    _svc_rdstr(&srv, buf, &h, sizeof buf);
    _svc_close(&srv);
    _ipcpipe_destroy(&srv);
    int st;
    waitpid(pid, &st, 0);
    printf("type 0x%x len %u: %s\n", h.type, h.len, buf);
    return strcmp(buf, "packaged hello") != 0 || h.type != 0x1001 || !WIFEXITED(st) || WEXITSTATUS(st);
}
C
flags=$(pkg-config --cflags --libs rodora32)
echo "pkg-config --cflags --libs rodora32: $flags"
# A system library: no -I, -L or rpath, as Debian's own .pc files.
[ "$(echo $flags)" = "-lrodora32" ] || { echo "deb-check: pkg-config gives more than -lrodora32" >&2; exit 1; }
# shellcheck disable=SC2046
cc -o "$tmp/roundtrip" "$tmp/roundtrip.c" $(pkg-config --cflags --libs rodora32)
ldd "$tmp/roundtrip" | grep librodora32
! readelf -d "$tmp/roundtrip" | grep -q 'RUNPATH\|RPATH' || { echo "deb-check: the program carries an rpath" >&2; exit 1; }
mkdir -m 700 "$tmp/root"
RODORA_HOST="$tmp/root" "$tmp/roundtrip"

say "the same program built with CMake's find_package(rodora32)"
mkdir "$tmp/cm"
cat > "$tmp/cm/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(roundtrip C)
find_package(rodora32 1.0 CONFIG REQUIRED)
add_executable(roundtrip ../roundtrip.c)
target_link_libraries(roundtrip PRIVATE rodora32::rodora32)
CM
cmake -S "$tmp/cm" -B "$tmp/cm/b" >/dev/null
cmake --build "$tmp/cm/b" >/dev/null
RODORA_HOST="$tmp/root" "$tmp/cm/b/roundtrip"

say "dpkg --purge"
dpkg --purge $pkgs
left=0
while read -r f; do
    if [ -e "$f" ] || [ -L "$f" ]; then echo "deb-check: $f left behind" >&2; left=1; fi
done < "$tmp/installed"
for f in CMakeCache.txt CMakeFiles Makefile cmake_install.cmake demo-build.log; do
    if [ -e "/usr/bin/$f" ]; then echo "deb-check: a build tree in /usr/bin: $f" >&2; left=1; fi
done
ls -A /usr/bin > "$tmp/usr-bin.after"
if ! cmp -s "$tmp/usr-bin.before" "$tmp/usr-bin.after"; then
    echo "deb-check: /usr/bin differs from before the install:" >&2
    diff "$tmp/usr-bin.before" "$tmp/usr-bin.after" >&2 || true
    left=1
fi
[ $left = 0 ] || exit 1
echo "deb-check: $(wc -l < "$tmp/installed") installed paths all removed, /usr/bin as before"
trap - EXIT
rm -rf "$tmp"
echo "deb-check: installed, used and removed"
