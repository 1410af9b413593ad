#!/bin/sh
# Cross builds: the library, the tools and the tests for big-endian s390x and
# weakly ordered aarch64 with Debian's cross compilers, GoogleTest built for
# each target from /usr/src/googletest, then the tests of the byte formats
# (override table, record channel, system information and trace, the tools'
# decoding) run under qemu-user. Installs what it lacks when it may (root
# with apt-get); a machine where it cannot says so and skips the stage.
# Usage: scripts/cross.sh [ARCH...] (default: s390x aarch64). JOBS (default
# 4) jobs; CROSS_DIR (default build-cross) holds a build per architecture.
set -eu
cd "$(dirname "$0")/.."
src=$(pwd)
jobs=${JOBS:-4}
top=${CROSS_DIR:-build-cross}
archs=${*:-s390x aarch64}
toolchain=$src/cmake/cross-linux.cmake
# The programs run: the test programs of the byte formats and what they start,
# and the host's pipes and segments (their tests that adopt orphans skip
# under qemu-user, which does not emulate PR_SET_CHILD_SUBREAPER).
tests="test_pct test_svc test_sysinfo test_host_info test_tools test_frame test_host_pipe test_host_seg"
labels='^(pct|svc|sysinfo|host|tools|frame)$'
# Listed by label but not built here, or not the target's: left out by name.
skip='_NOT_BUILT$|^front_door_checks_the_machine$|^man_pages_are_well_formed$'
tools="rodora-collect rodora-send rodora-queue rodora-host rodora-pct"

triple_of() {
    case $1 in
    s390x) echo s390x-linux-gnu ;;
    aarch64 | arm64) echo aarch64-linux-gnu ;;
    *) echo "cross: unknown architecture $1 (s390x, aarch64)" >&2; exit 2 ;;
    esac
}

# Debian packages missing for the architectures asked for.
missing() {
    want=""
    command -v cmake >/dev/null 2>&1 || want="$want cmake"
    command -v make >/dev/null 2>&1 || want="$want make"
    [ -f /usr/src/googletest/CMakeLists.txt ] || want="$want googletest"
    for a in $archs; do
        t=$(triple_of "$a")
        command -v "$t-g++" >/dev/null 2>&1 || want="$want g++-$t"
        command -v "qemu-${t%%-*}" >/dev/null 2>&1 || case $want in *qemu-user*) ;; *) want="$want qemu-user" ;; esac
    done
    echo "$want"
}

want=$(missing)
if [ -n "$want" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "cross: installing$want"
    # shellcheck disable=SC2086
    { DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $want >/dev/null 2>&1 ||
        { apt-get update -qq >/dev/null 2>&1 &&
          DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $want >/dev/null 2>&1; }; } || true
    want=$(missing)
fi
if [ -n "$want" ]; then
    echo "cross: skipped: this machine lacks$want (as root: apt-get install -y$want)" >&2
    exit 0
fi

# GoogleTest for the target, built once per build directory.
gtest() {
    g=$1/gtest
    [ -f "$g/inst/lib/cmake/GTest/GTestConfig.cmake" ] && return 0
    cmake -S /usr/src/googletest -B "$g/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DRODORA_CROSS="$2" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
        -DCMAKE_INSTALL_PREFIX="$g/inst" >"$g.log" 2>&1 &&
    cmake --build "$g/build" -j "$jobs" >>"$g.log" 2>&1 &&
    cmake --install "$g/build" >>"$g.log" 2>&1 || { cat "$g.log" >&2; return 1; }
}

status=0
summary=""
for a in $archs; do
    t=$(triple_of "$a")
    arch=${t%%-*}
    b=$top/$arch
    mkdir -p "$b"
    b=$(cd "$b" && pwd)
    start=$(date +%s)
    echo "== cross: $arch ($t)"
    gtest "$b" "$t"
    examples=$(for e in examples/*.c; do basename "$e" .c; done)
    cmake -S . -B "$b/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DRODORA_CROSS="$t" \
        -DRODORA_CROSS_PREFIX="$b/gtest/inst" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DRODORA_TESTS=ON -DRODORA_REQUIRE_TESTS=ON -DRODORA_BENCH=OFF >"$b/configure.log" 2>&1 ||
        { cat "$b/configure.log" >&2; exit 1; }
    # shellcheck disable=SC2086
    cmake --build "$b/build" -j "$jobs" --target rodora32 rodora32_static $tools $examples $tests \
        >"$b/build.log" 2>&1 || { cat "$b/build.log" >&2; exit 1; }
    log=$b/ctest.log
    # The tests start the tools, and the tools their children, through the
    # emulator; it finds the target's libraries through QEMU_LD_PREFIX.
    if (cd "$b/build" && QEMU_LD_PREFIX=/usr/$t RODORA_TEST_EMULATOR=$(command -v "qemu-$arch") \
        ctest -j "$jobs" -L "$labels" -E "$skip" --output-on-failure --no-tests=error) >"$log" 2>&1; then
        rc=0
    else
        rc=1
        status=1
        cat "$log"
    fi
    total=$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$log")
    failed=$(sed -n 's/.*, \([0-9]*\) tests failed out of.*/\1/p' "$log")
    skipped=$(grep -c '(Skipped)$' "$log" || true)
    line="$arch: ${total:-0} tests, $(( ${total:-0} - ${failed:-0} - skipped )) passed, $skipped skipped, ${failed:-?} failed ($(( $(date +%s) - start )) s)"
    [ "$skipped" -gt 0 ] && line="$line; skipped: $(grep '(Skipped)$' "$log" | sed 's/^[[:space:]0-9-]*//; s/ (Skipped)$//' | paste -sd ' ')"
    echo "cross: $line"
    summary="$summary$line
"
    [ $rc = 0 ] || echo "cross: $arch failed; the log is $log" >&2
done
printf 'cross: summary\n%s' "$summary"
exit $status
