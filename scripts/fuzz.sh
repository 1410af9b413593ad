#!/bin/sh
# Runs every libFuzzer target of a build for a bounded time, seeded from
# fuzz/corpus/<name>; new inputs go to a scratch corpus, not the tree.
# Build first, e.g. with clang:
#   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
#         -DRODORA_FUZZ=ON -DRODORA_SANITIZE=ON -DRODORA_TESTS=OFF -DRODORA_BENCH=OFF
#   cmake --build build-fuzz --target fuzz_svc ...
# Usage: scripts/fuzz.sh BUILD_DIR [SECONDS_PER_TARGET]   (default 120)
# Exits non-zero when a target finds a crash, hang or leak (artifacts in
# BUILD_DIR/fuzz-artifacts/<name>/).
set -u
build=${1:?usage: fuzz.sh BUILD_DIR [SECONDS_PER_TARGET]}
secs=${2:-120}
here=$(cd "$(dirname "$0")/.." && pwd)
status=0
found=0
for bin in "$build"/fuzz/fuzz_*; do
    [ -x "$bin" ] || continue
    found=1
    name=${bin##*/fuzz_}
    work=$(mktemp -d "${TMPDIR:-/tmp}/rodora-corpus-$name-XXXXXX")
    art="$build/fuzz-artifacts/$name"
    mkdir -p "$art"
    [ -d "$here/fuzz/corpus/$name" ] && cp "$here/fuzz/corpus/$name"/* "$work"/ 2>/dev/null
    echo "== fuzz_$name for ${secs}s"
    # -timeout bounds one input; the outer timeout bounds the whole run.
    if ! timeout $((secs + 60)) "$bin" -max_total_time="$secs" -timeout=10 \
            -artifact_prefix="$art/" "$work" >"$art/log.txt" 2>&1; then
        echo "fuzz_$name FAILED; see $art/log.txt"
        tail -n 30 "$art/log.txt"
        status=1
    else
        tail -n 1 "$art/log.txt"
    fi
    rm -rf "$work"
done
[ "$found" = 1 ] || { echo "no fuzz_* binaries under $build/fuzz"; exit 2; }
exit $status
