#!/bin/sh
# Instructions per _pct_override call, counted by callgrind. Each case runs
# twice, with N and 2N calls; the difference over N leaves out the start-up
# and the attach. Usage: scripts/pct_callgrind.sh [BENCH] (default
# build/bench/pct_bench); N=100000 by default.
set -eu
bench=${1:-build/bench/pct_bench}
n=${N:-100000}
command -v valgrind >/dev/null || { echo "pct_callgrind: valgrind not found" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

total() {    # case impl calls -> instructions of the whole run
    valgrind --tool=callgrind --callgrind-out-file="$out/cg" "$bench" --case "$1" --impl "$2" \
        --iterations "$3" >/dev/null 2>&1
    awk '/^(summary|totals):/ { print $2; exit }' "$out/cg"
}

for c in hit1 hit4 miss; do
    for impl in pct plain; do
        a=$(total "$c" "$impl" "$n")
        b=$(total "$c" "$impl" $((2 * n)))
        echo "$c $impl $(( (b - a) / n )) instructions/call"
    done
done
