#!/bin/sh
# What a make target needs from the machine, before anything is built:
# $1 is the target (build, demo, test, man, deb, bench). Missing packages are installed
# with apt when we may (root, or sudo without a password); otherwise we stop
# at once and name the one command that installs them. Uses only the shell's
# own commands besides the ones it looks for, id, sudo and apt-get.
set -eu
target=${1:-build}
want=""
need() {                                 # $1: a command, $2: its Debian package
    command -v "$1" >/dev/null 2>&1 || want="$want $2"
}
# GoogleTest as the compiler sees it: a header the suite can include.
need_gtest() {
    if command -v g++ >/dev/null 2>&1; then
        printf '#include <gtest/gtest.h>\n' | g++ -E -x c++ - >/dev/null 2>&1 || want="$want libgtest-dev"
    else
        want="$want libgtest-dev"
    fi
}
check() {
    want=""
    need cmake cmake
    need g++ g++
    need make make
    case $target in
    test) need pkg-config pkg-config; need_gtest ;;
    man) need groff groff-base ;;
    bench)                               # the queue's user-space peers
        [ -f /usr/include/boost/interprocess/ipc/message_queue.hpp ] || want="$want libboost-dev"
        need iox-roudi iceoryx
        ls -d /usr/lib/*/cmake/iceoryx_posh >/dev/null 2>&1 || want="$want libiceoryx-posh-dev"
        ;;
    deb)
        need pkg-config pkg-config; need dpkg-buildpackage dpkg-dev; need dh debhelper
        need lintian lintian; need groff groff-base
        [ -f /usr/include/systemd/sd-journal.h ] || want="$want libsystemd-dev"
        ;;
    esac
}

check
[ -z "$want" ] && exit 0
if [ "$(id -u)" = 0 ]; then
    sudo=""
elif command -v sudo >/dev/null 2>&1 && sudo -n true >/dev/null 2>&1; then
    sudo="sudo "
else
    echo "make $target: missing:$want" >&2
    echo "make $target: run this, then make $target again:  sudo apt-get install -y$want" >&2
    exit 1
fi
if ! command -v apt-get >/dev/null 2>&1; then
    echo "make $target: missing:$want; this machine has no apt-get: install them by its own means" >&2
    exit 1
fi
echo "make $target: installing$want with ${sudo}apt-get"
# A fresh machine may have no package lists yet: fetch them once, then retry.
# shellcheck disable=SC2086
if ! ${sudo}env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $want >/dev/null 2>&1; then
    ${sudo}apt-get update -qq >/dev/null 2>&1 || true
    ${sudo}env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $want >/dev/null 2>&1 || {
        echo "make $target: apt-get could not install$want; try:  sudo apt-get install -y$want" >&2
        exit 1
    }
fi
missing=$want
check
if [ -n "$want" ]; then
    echo "make $target: still missing after apt-get:$want" >&2
    exit 1
fi
echo "make $target: installed$missing"
