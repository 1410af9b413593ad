#!/bin/sh
# What a make target needs from the machine, before anything is built:
# $1 is the target (build, demo, test, man, deb, bench). Missing packages are installed
# with apt when we may (root, or sudo without a password); otherwise we stop
# at once and name the one command that installs them (sudo, else su). For
# demo and test, what is missing for either is installed or named together,
# so the other one does not stop again. RODORA_JOURNAL=OFF leaves libsystemd
# out (the collector is then built without --journal). Uses only the shell's
# own commands besides the ones it looks for, id, sudo and apt-get.
set -eu
target=${1:-build}
want=""
need() {                                 # $1: a command, $2: its Debian package
    command -v "$1" >/dev/null 2>&1 || add "$2"
}
add() {                                  # $1: a package, once
    case " $want " in *" $1 "*) ;; *) want="$want $1" ;; esac
}
# GoogleTest as the compiler sees it: a header the suite can include.
need_gtest() {
    if command -v g++ >/dev/null 2>&1; then
        printf '#include <gtest/gtest.h>\n' | g++ -E -x c++ - >/dev/null 2>&1 || add libgtest-dev
    else
        add libgtest-dev
    fi
}
# libsystemd as CMake finds it: through pkg-config.
need_systemd() {
    case ${RODORA_JOURNAL:-ON} in OFF|off|0|NO|no|FALSE|false) return 0 ;; esac
    need pkg-config pkg-config
    if command -v pkg-config >/dev/null 2>&1; then
        pkg-config --exists libsystemd 2>/dev/null || add libsystemd-dev
    else
        add libsystemd-dev
    fi
}
needs_of() {                             # $1: a target
    need cmake cmake
    need g++ g++
    need make make
    case $1 in
    demo) need_systemd ;;
    test) need_systemd; need_gtest; need groff groff-base ;;
    man) need groff groff-base ;;
    bench)                               # the queue's user-space peers
        [ -f /usr/include/boost/interprocess/ipc/message_queue.hpp ] || want="$want libboost-dev"
        need iox-roudi iceoryx
        ls -d /usr/lib/*/cmake/iceoryx_posh >/dev/null 2>&1 || want="$want libiceoryx-posh-dev"
        ;;
    deb)
        need pkg-config pkg-config; need dpkg-buildpackage dpkg-dev; need dh debhelper
        need lintian lintian; need groff groff-base
        [ -f /usr/include/systemd/sd-journal.h ] || add libsystemd-dev
        ;;
    esac
}
check() {                                # sets want: what $target lacks
    want=""
    needs_of "$target"
}
# What to install or name once the target lacks something: demo and test
# stand for each other.
check_all() {
    check
    [ -n "$want" ] || return 0
    case $target in
    demo) needs_of test ;;
    test) needs_of demo ;;
    esac
}
journal_hint() {
    case " $want " in
    *" libsystemd-dev "*) echo "make $target: without the journal side libsystemd-dev is not needed:  make $target RODORA_JOURNAL=OFF" >&2 ;;
    esac
}

check_all
[ -z "$want" ] && exit 0
if [ "$(id -u)" = 0 ]; then
    sudo=""
elif command -v sudo >/dev/null 2>&1 && sudo -n true >/dev/null 2>&1; then
    sudo="sudo "
else
    if command -v sudo >/dev/null 2>&1; then
        cmd="sudo apt-get install -y$want"
    else
        cmd="su -c 'apt-get install -y$want'"
    fi
    echo "make $target: missing:$want" >&2
    echo "make $target: run this, then make $target again:  $cmd" >&2
    journal_hint
    exit 1
fi
if ! command -v apt-get >/dev/null 2>&1; then
    echo "make $target: missing:$want; this machine has no apt-get: install them by its own means" >&2
    journal_hint
    exit 1
fi
echo "make $target: installing$want with ${sudo}apt-get"
# A fresh machine may have no package lists yet: fetch them once, then retry.
# shellcheck disable=SC2086
if ! ${sudo}env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $want >/dev/null 2>&1; then
    ${sudo}apt-get update -qq >/dev/null 2>&1 || true
    ${sudo}env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $want >/dev/null 2>&1 || {
        echo "make $target: apt-get could not install$want; try:  ${sudo}apt-get install -y$want" >&2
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
