#!/bin/sh
# Instructions a 64-byte queue message costs (enqueue, dequeue, both copies),
# one process, counted by callgrind. Runs N and 2N messages; the difference
# over N leaves out the start-up. Usage: scripts/queue_callgrind.sh [BENCH]
# (default build/bench/qloop_bench); N=20000 by default.
set -eu
bench=${1:-build/bench/qloop_bench}
n=${N:-20000}
command -v valgrind >/dev/null || { echo "queue_callgrind: valgrind not found" >&2; exit 1; }
out=$(mktemp -d)
root=$(mktemp -d /dev/shm/rodora-cg-XXXXXX)
trap 'rm -rf "$out" "$root"' EXIT

total() {    # impl messages -> instructions of the whole run
    RODORA_HOST=$root valgrind --tool=callgrind --callgrind-out-file="$out/cg" "$bench" --impl "$1" \
        --n "$2" >/dev/null 2>&1
    awk '/^(summary|totals):/ { print $2; exit }' "$out/cg"
}

for impl in ours mq; do
    a=$(total "$impl" "$n")
    b=$(total "$impl" $((2 * n)))
    echo "queue message 64 B, $impl: $(( (b - a) / n )) instructions/message"
done
