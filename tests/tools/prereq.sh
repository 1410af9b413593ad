#!/bin/sh
# The front door's check of the machine, with a fake PATH: stubs stand for
# cmake, g++, apt-get, sudo and id, so every case runs on any machine and
# nothing is installed for real. $1: the source directory.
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
# (yes: runs its arguments; no: asks for a password).
failing() { printf '#!%s\nexit 1\n' "$sh_bin" > "$1"; chmod +x "$1"; }   # $1: path
fake() {                                 # $1: dir, $2: uid, $3: sudo, rest: commands present
    d=$1 uid=$2 su=$3
    shift 3
    mkdir -p "$d"
    ln -sf "$env_bin" "$d/env"
    printf '#!%s\necho %s\n' "$sh_bin" "$uid" > "$d/id"
    for c in "$@"; do printf '#!%s\nexit 0\n' "$sh_bin" > "$d/$c"; done
    cat > "$d/apt-get" <<STUB
#!$sh_bin
echo "apt-get \$*" >> "$d/apt.log"
for p in "\$@"; do
    case \$p in
    cmake|make|pkg-config) printf '#!$sh_bin\nexit 0\n' > "$d/\$p"; $chmod_bin +x "$d/\$p" ;;
    g++|libgtest-dev) printf '#!$sh_bin\nexit 0\n' > "$d/g++"; $chmod_bin +x "$d/g++" ;;
    esac
done
STUB
    if [ "$su" = yes ]; then
        printf '#!%s\necho "sudo $*" >> "%s/apt.log"\n[ "$1" = -n ] && shift\n"$@"\n' "$sh_bin" "$d" > "$d/sudo"
    elif [ "$su" = password ]; then
        printf '#!%s\nexit 1\n' "$sh_bin" > "$d/sudo"
    fi
    chmod +x "$d"/*
}
run() {                                  # $1: fake dir, $2: target; output in $tmp/out
    rc=0
    PATH=$1 "$sh_bin" "$src/scripts/prereq.sh" "$2" > "$tmp/out" 2>&1 || rc=$?
}

# Everything there: nothing asked of apt.
fake "$tmp/all" 1000 no cmake g++ make pkg-config
run "$tmp/all" test
[ $rc = 0 ] || fail "all present: exit $rc: $(cat "$tmp/out")"
[ ! -f "$tmp/all/apt.log" ] || fail "all present, yet apt-get ran"

# No GoogleTest (the compiler cannot include it), no root, no sudo: stop, name the command.
fake "$tmp/nogtest" 1000 no cmake make pkg-config
failing "$tmp/nogtest/g++"
run "$tmp/nogtest" test
[ $rc = 1 ] || fail "no gtest, no sudo: exit $rc"
grep -q 'sudo apt-get install -y libgtest-dev$' "$tmp/out" || fail "no gtest: command not named: $(cat "$tmp/out")"
[ ! -f "$tmp/nogtest/apt.log" ] || fail "no sudo, yet apt-get ran"
# The demo does not need GoogleTest.
run "$tmp/nogtest" demo
[ $rc = 0 ] || fail "demo asked for gtest: $(cat "$tmp/out")"

# sudo that asks for a password counts as none.
fake "$tmp/pw" 1000 password make
run "$tmp/pw" demo
[ $rc = 1 ] || fail "sudo with a password: exit $rc"
grep -q 'sudo apt-get install -y cmake g++$' "$tmp/out" || fail "password sudo: $(cat "$tmp/out")"

# Root: installs what is missing, and checks again.
fake "$tmp/root" 0 no make
run "$tmp/root" test
[ $rc = 0 ] || fail "root: exit $rc: $(cat "$tmp/out")"
grep -q '^apt-get install -y -qq cmake g++ pkg-config libgtest-dev$' "$tmp/root/apt.log" || fail "root: $(cat "$tmp/root/apt.log")"

# Passwordless sudo: the same through sudo.
fake "$tmp/sudo" 1000 yes cmake g++ make
failing "$tmp/sudo/g++"
run "$tmp/sudo" test
[ $rc = 0 ] || fail "sudo: exit $rc: $(cat "$tmp/out")"
grep -q '^sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq pkg-config libgtest-dev$' "$tmp/sudo/apt.log" \
    || fail "sudo: $(cat "$tmp/sudo/apt.log")"

# The packages' tools for make deb, named in the one command.
fake "$tmp/deb" 1000 no cmake g++ make pkg-config groff
run "$tmp/deb" deb
[ $rc = 1 ] || fail "deb without its tools: exit $rc"
grep -q 'sudo apt-get install -y dpkg-dev debhelper lintian' "$tmp/out" || fail "deb: $(cat "$tmp/out")"

# apt-get that installs nothing: the second check says so.
fake "$tmp/broken" 0 no cmake make pkg-config
failing "$tmp/broken/g++"
printf '#!%s\nexit 0\n' "$sh_bin" > "$tmp/broken/apt-get"
run "$tmp/broken" test
[ $rc = 1 ] || fail "apt-get that installs nothing: exit $rc"
grep -q 'still missing after apt-get: libgtest-dev' "$tmp/out" || fail "broken apt: $(cat "$tmp/out")"
echo "the front door's check: every case as expected"
