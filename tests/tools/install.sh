#!/bin/sh
# Installs the build into a temporary prefix, builds the record channel
# examples against the installed copy (CMake package, then pkg-config) and
# runs each pair once: a server and a client in a root of their own, with no
# LD_LIBRARY_PATH (the rpath finds the copy). The library and the tools are
# installed stripped, with a man page for each tool, one for the library
# and, in section 3, one that man finds under each function's name.
# Every install writes under its prefix (or DESTDIR) alone: each path of
# install_manifest.txt lies there and nothing else is written.
# $1: build directory, $2: source directory.
set -eu
build=$1 src=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/rodora-install-XXXXXX")
server=""
trap '[ -n "$server" ] && kill $server 2>/dev/null; rm -rf "$tmp"' EXIT
unset LD_LIBRARY_PATH
prefix=$tmp/prefix
fail() { echo "install test: $*" >&2; exit 1; }

# $1: the directory every installed path must lie in, $2: the tree the files
# went to (the same, or DESTDIR with the prefix below it).
manifest_under() {
    m=$build/install_manifest.txt
    [ -s "$m" ] || fail "no install_manifest.txt in $build"
    bad=$(grep -v "^$1/" "$m" || true)
    [ -z "$bad" ] || fail "installed outside $1: $bad"
    tree=${2:-$1}
    # (sort ends the manifest's last line, which has no newline)
    sed "s|^|$2|" "$m" | sort > "$tmp/listed"
    find "$tree" ! -type d | sort > "$tmp/found"
    cmp -s "$tmp/listed" "$tmp/found" || fail "the manifest and $tree differ: $(diff "$tmp/listed" "$tmp/found")"
}

cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install --prefix $prefix failed"
manifest_under "$prefix" ""
unit=$prefix/lib/systemd/user/rodora-collect@.service
[ -f "$unit" ] || fail "no user unit in $prefix/lib/systemd/user"
grep -q "^ExecStart=$prefix/bin/rodora-collect " "$unit" || fail "the unit runs another collector: $(grep ExecStart "$unit")"

# DESTDIR: the configured prefix, below DESTDIR.
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR=$tmp/dest cmake --install "$build" >/dev/null || fail "DESTDIR=$tmp/dest cmake --install failed"
manifest_under "$configured" "$tmp/dest"

# A system prefix (as a package's): rodora32.pc adds no -I, -L or rpath, as
# the compiler and the loader find the files anyway.
DESTDIR=$tmp/sys cmake --install "$build" --prefix /usr >/dev/null || fail "install for /usr failed"
manifest_under /usr "$tmp/sys"
syspc=$(find "$tmp/sys" -name rodora32.pc)
[ -n "$syspc" ] || fail "no rodora32.pc for /usr"
sysflags=$(PKG_CONFIG_PATH=$(dirname "$syspc") pkg-config --cflags --libs rodora32)
[ "$(echo $sysflags)" = "-lrodora32" ] || fail "flags for /usr are not -lrodora32 alone: $sysflags"

lib=$(dirname "$(find "$prefix" -name 'librodora32.so.1' | head -n 1)")
[ -n "$lib" ] && [ -f "$lib/librodora32.so.1" ] || fail "no librodora32.so.1 installed"
[ "$(readelf -d "$lib/librodora32.so.1" | sed -n 's/.*soname: \[\(.*\)\]/\1/p')" = librodora32.so.1 ] \
    || fail "soname is not librodora32.so.1"
[ -f "$prefix/include/rodora32.h" ] || fail "no header"
for t in rodora-collect rodora-send rodora-queue rodora-host rodora-pct; do
    [ -x "$prefix/bin/$t" ] || fail "no tool $t"
done
[ -f "$lib/cmake/rodora32/rodora32Config.cmake" ] || fail "no CMake package"
[ -f "$lib/pkgconfig/rodora32.pc" ] || fail "no pkg-config file"
for f in "$lib/librodora32.so.1" "$prefix/bin/rodora-collect"; do
    ! readelf -S "$f" | grep -q '\.debug_info' || fail "$f is not stripped"
    readelf -S "$f" | grep -q '\.dynsym' || fail "$f has no dynamic symbols left"
done
for t in rodora-collect rodora-send rodora-queue rodora-host rodora-pct; do
    [ -f "$prefix/share/man/man1/$t.1" ] || fail "no man page for $t"
done
[ -f "$prefix/share/man/man7/rodora32.7" ] || fail "no man page for the library"
# Every function the header declares has a page under its own name in
# section 3, as man finds it there (a link page that resolves to its
# family's page, which names the function).
if command -v man >/dev/null 2>&1; then
    names=$(sed -n 's/^RODORA\(32\)\{0,1\}_API[^(]*[ *]\([_A-Za-z0-9]*\)(.*/\2/p' "$src/include/rodora32.h")
    [ "$(echo "$names" | wc -l)" -ge 42 ] || fail "the header declares fewer than 42 functions"
    for name in $names; do
        page=$(man -M "$prefix/share/man" -w 3 "$name" 2>/dev/null) || fail "man finds no page for $name"
        case $page in "$prefix/share/man/man3/"*) ;; *) fail "man finds $name at $page" ;; esac
        MANWIDTH=80 man -M "$prefix/share/man" -P cat 3 "$name" > "$tmp/page" 2> "$tmp/said" \
            || fail "man cannot show the page of $name: $(cat "$tmp/said")"
        sed -n '/^NAME/,/^[A-Z]/p' "$tmp/page" | tr -d '\n' | sed 's/\xe2\x80\x90 *//g; s/ \{1,\}/ /g' \
            | grep -q "$name\([, ]\|$\)" || fail "the page man shows for $name does not name it: $(head -n 8 "$tmp/page")"
    done
    man -M "$prefix/share/man" -w _ipcpipe_io >/dev/null 2>&1 || fail "man _ipcpipe_io finds nothing without a section"
else
    echo "install test: no man(1) here, the man pages are checked for presence only"
    for name in _ipcpipe_io PTRLEN16; do
        [ -f "$prefix/share/man/man3/$name.3" ] || fail "no man page for $name"
    done
fi

# Once with CMake.
cmake -S "$src/examples/consumer" -B "$tmp/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/cmake" >/dev/null
# Once with pkg-config: the flags alone, as README.md gives them.
mkdir "$tmp/pc"
flags=$(PKG_CONFIG_PATH="$lib/pkgconfig" pkg-config --cflags --libs rodora32)
for name in svc_client svc_server; do
    # shellcheck disable=SC2086
    cc -std=c99 -Wall -Werror -o "$tmp/pc/$name" "$src/examples/$name.c" $flags
done

run_pair() {                             # $1: directory with both programs
    root=$tmp/root-$(basename "$1")
    # A file of each pair's own: the server's shell may truncate a shared one
    # only after the wait below has read the last pair's "serving" in it.
    out=$tmp/server-$(basename "$1").out
    mkdir -m 700 "$root"
    RODORA_HOST=$root "$1/svc_server" 21 1 > "$out" &
    server=$!
    i=0
    until grep -q serving "$out" 2>/dev/null; do
        i=$((i + 1)); [ $i -lt 200 ] || fail "server of $1 did not start"
        sleep 0.05
    done
    RODORA_HOST=$root "$1/svc_client" 21 || fail "client of $1 failed"
    wait $server || fail "server of $1 failed"
    server=""
    grep -q 'text "hello from svc_client"' "$out" || fail "server of $1 got no text"
    grep -q 'number 0x2a' "$out" || fail "server of $1 got no number"
    grep -q 'client 1: 7 records' "$out" || fail "server of $1 got not 7 records"
    ldd "$1/svc_client" | grep -q "librodora32.so.1 => $prefix/" \
        || fail "$1/svc_client does not find the installed copy by itself: $(ldd "$1/svc_client")"
}
run_pair "$tmp/cmake"
run_pair "$tmp/pc"

# The demo against the installed tools, as the package check runs it: it
# builds nothing and writes nothing where the tools are.
ls -A "$prefix/bin" > "$tmp/bin.before"
sh "$src/scripts/demo.sh" --installed "$prefix/bin" > "$tmp/demo.out" 2>&1 || {
    cat "$tmp/demo.out" >&2
    fail "the demo failed against the installed tools"
}
ls -A "$prefix/bin" | cmp -s - "$tmp/bin.before" || fail "the demo wrote into $prefix/bin: $(ls -A "$prefix/bin")"
! grep -q 'configure\|build rodora' "$tmp/demo.out" || fail "the demo built the tools: $(cat "$tmp/demo.out")"
grep -q "the installed tools in $prefix/bin" "$tmp/demo.out" || fail "the demo did not say which tools"
grep -q 'file of .* bytes: byte for byte what was sent' "$tmp/demo.out" || fail "the demo's file did not arrive"
grep -q "$prefix/bin/rodora-send" "$tmp/demo.out" || fail "the demo did not run the installed rodora-send"
echo "installed, built twice against the copy, both pairs ran, the demo ran on the installed tools"
