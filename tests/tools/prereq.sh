#!/bin/sh
# The front door's check of the machine, with a fake PATH: stubs stand for
# cmake, g++, pkg-config, groff, apt-get, sudo and id, so every case runs on
# any machine and nothing is installed for real; nothing outside its scratch
# directory is changed. $1: the source directory.
set -eu
src=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/rodora-prereq-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "prereq test: $*" >&2; exit 1; }
env_bin=$(command -v env)
sh_bin=$(command -v sh)
chmod_bin=$(command -v chmod)

# A fake bin: the commands named present, id answering uid $2, apt-get that
# logs and "installs" a stub of each command it is asked for, sudo $3
# (yes: runs its arguments; password: asks for one; no: none there). Only
# the stubs written here are made executable: env is a link to the real one,
# whose mode is never touched.
stub() { printf '#!%s\n%s\n' "$sh_bin" "$2" > "$1"; chmod +x "$1"; }   # $1: path, $2: its body
failing() { stub "$1" 'exit 1'; }
# pkg-config that knows every package but libsystemd.
no_systemd() { stub "$1/pkg-config" '[ "$*" = "--exists libsystemd" ] && exit 1; exit 0'; }
fake() {                                 # $1: dir, $2: uid, $3: sudo, rest: commands present
    d=$1 uid=$2 su=$3
    shift 3
    mkdir -p "$d"
    ln -sf "$env_bin" "$d/env"
    stub "$d/id" "echo $uid"
    for c in "$@"; do stub "$d/$c" 'exit 0'; done
    cat > "$d/apt-get" <<STUB
#!$sh_bin
echo "apt-get \$*" >> "$d/apt.log"
for p in "\$@"; do
    case \$p in
    cmake|make|pkg-config|libsystemd-dev) c=\$p; [ \$p = libsystemd-dev ] && c=pkg-config ;;
    g++|libgtest-dev) c=g++ ;;
    groff-base) c=groff ;;
    *) continue ;;
    esac
    printf '#!$sh_bin\nexit 0\n' > "$d/\$c"; $chmod_bin +x "$d/\$c"
done
STUB
    chmod +x "$d/apt-get"
    if [ "$su" = yes ]; then
        printf '#!%s\necho "sudo $*" >> "%s/apt.log"\n[ "$1" = -n ] && shift\n"$@"\n' "$sh_bin" "$d" > "$d/sudo"
        chmod +x "$d/sudo"
    elif [ "$su" = password ]; then
        failing "$d/sudo"
    fi
}
run() {                                  # $1: fake dir, $2: target, $3: RODORA_JOURNAL; output in $tmp/out
    rc=0
    PATH=$1 RODORA_JOURNAL=${3:-} "$sh_bin" "$src/scripts/prereq.sh" "$2" > "$tmp/out" 2>&1 || rc=$?
}
env_mode=$(ls -lL "$env_bin")

# Everything there: nothing asked of apt.
fake "$tmp/all" 1000 no cmake g++ make pkg-config groff
run "$tmp/all" test
[ $rc = 0 ] || fail "all present: exit $rc: $(cat "$tmp/out")"
[ ! -f "$tmp/all/apt.log" ] || fail "all present, yet apt-get ran"

# No GoogleTest (the compiler cannot include it), no root, no sudo at all:
# stop, name the command through su.
fake "$tmp/nogtest" 1000 no cmake make pkg-config groff
failing "$tmp/nogtest/g++"
run "$tmp/nogtest" test
[ $rc = 1 ] || fail "no gtest, no sudo: exit $rc"
grep -q "su -c 'apt-get install -y libgtest-dev'$" "$tmp/out" || fail "no gtest: command not named: $(cat "$tmp/out")"
! grep -q 'sudo' "$tmp/out" || fail "no sudo here, yet it is named: $(cat "$tmp/out")"
[ ! -f "$tmp/nogtest/apt.log" ] || fail "no sudo, yet apt-get ran"
# The demo does not need GoogleTest.
run "$tmp/nogtest" demo
[ $rc = 0 ] || fail "demo asked for gtest: $(cat "$tmp/out")"

# sudo that asks for a password counts as none, yet is named; the demo
# stopping names what the suite needs too, so make test does not stop again.
fake "$tmp/pw" 1000 password make
run "$tmp/pw" demo
[ $rc = 1 ] || fail "sudo with a password: exit $rc"
grep -q 'sudo apt-get install -y cmake g++ pkg-config libsystemd-dev libgtest-dev groff-base$' "$tmp/out" \
    || fail "password sudo: $(cat "$tmp/out")"

# No libsystemd: the demo and the suite ask for it, and say how to leave the
# journal side out; left out, they need it not.
fake "$tmp/nosd" 1000 no cmake g++ make groff
no_systemd "$tmp/nosd"
for t in demo test; do
    run "$tmp/nosd" $t
    [ $rc = 1 ] || fail "$t without libsystemd: exit $rc"
    grep -q "su -c 'apt-get install -y libsystemd-dev'$" "$tmp/out" || fail "$t, no libsystemd: $(cat "$tmp/out")"
    grep -q "make $t RODORA_JOURNAL=OFF" "$tmp/out" || fail "$t, no libsystemd: no way without: $(cat "$tmp/out")"
    run "$tmp/nosd" $t OFF
    [ $rc = 0 ] || fail "$t with RODORA_JOURNAL=OFF: exit $rc: $(cat "$tmp/out")"
done

# Root: installs what is missing for both, and checks again.
fake "$tmp/root" 0 no make
run "$tmp/root" test
[ $rc = 0 ] || fail "root: exit $rc: $(cat "$tmp/out")"
grep -q '^apt-get install -y -qq cmake g++ pkg-config libsystemd-dev libgtest-dev groff-base$' "$tmp/root/apt.log" \
    || fail "root: $(cat "$tmp/root/apt.log")"

# Passwordless sudo: the same through sudo.
fake "$tmp/sudo" 1000 yes cmake g++ make groff
failing "$tmp/sudo/g++"
run "$tmp/sudo" test
[ $rc = 0 ] || fail "sudo: exit $rc: $(cat "$tmp/out")"
grep -q '^sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq pkg-config libsystemd-dev libgtest-dev$' \
    "$tmp/sudo/apt.log" || fail "sudo: $(cat "$tmp/sudo/apt.log")"

# The packages' tools for make deb, named in the one command.
fake "$tmp/deb" 1000 no cmake g++ make pkg-config groff
run "$tmp/deb" deb
[ $rc = 1 ] || fail "deb without its tools: exit $rc"
grep -q "apt-get install -y dpkg-dev debhelper lintian" "$tmp/out" || fail "deb: $(cat "$tmp/out")"

# apt-get that installs nothing: the second check says so.
fake "$tmp/broken" 0 no cmake make pkg-config groff
failing "$tmp/broken/g++"
stub "$tmp/broken/apt-get" 'exit 0'
run "$tmp/broken" test
[ $rc = 1 ] || fail "apt-get that installs nothing: exit $rc"
grep -q 'still missing after apt-get: libgtest-dev' "$tmp/out" || fail "broken apt: $(cat "$tmp/out")"

[ "$(ls -lL "$env_bin")" = "$env_mode" ] || fail "the real env changed: $(ls -lL "$env_bin")"
echo "the front door's check: every case as expected"
