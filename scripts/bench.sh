#!/bin/sh
# Runs every benchmark of a build (each prints its figures beside its anchor),
# then one summary table: each figure, its anchor, the ratio, with the
# machine it ran on. memcpy_bench gives the physical limit for transfers.
# $1: the build directory.
set -eu
build=${1:-build}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
machine="$(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)"
echo "machine: $machine"
echo "kernel:  $(uname -sr)   date: $(date -u +%Y-%m-%d)"
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  echo
  echo "== $name"
  root=$(mktemp -d /dev/shm/rodora-bench-XXXXXX)
  RODORA_HOST=$root "$b" | tee "$out/$name" || echo "$name failed: $?"
  rm -rf "$root"
done

# ---- the summary, from what the benchmarks printed ----
row() { printf '| %-26s | %16s | %-28s | %16s | %7s |\n' "$1" "$2" "$3" "$4" "$5"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }
field() { [ -f "$out/$1" ] && sed -n "$2" "$out/$1" | head -1 || true; }

mem=$(field memcpy_bench 's/.*: \([0-9.]*\) GB\/s.*/\1/p')
ours=$(field pipe_bench 's/.*pipe stream.*median *\([0-9.]*\) GB\/s.*/\1/p')
lpipe=$(field pipe_bench 's/.*Linux pipe.*median *\([0-9.]*\) GB\/s.*/\1/p')
sock=$(field pipe_bench 's/.*Unix stream socket.*median *\([0-9.]*\) GB\/s.*/\1/p')
rec=$(field svc_bench 's/^record channel.* \([0-9]*\) records\/s.*/\1/p')
recs=$(field svc_bench 's/^unix socket.* \([0-9]*\) records\/s.*/\1/p')

echo
echo "== summary ($(date -u +%Y-%m-%d), $machine)"
row "benchmark" "figure" "anchor" "anchor figure" "ratio"
row "--------------------------" "----------------" "----------------------------" "----------------" "-------"
row "pipe stream bulk" "$ours GB/s" "Linux pipe(2)" "$lpipe GB/s" "$(ratio "$ours" "$lpipe")"
row "pipe stream bulk" "$ours GB/s" "Unix stream socket" "$sock GB/s" "$(ratio "$ours" "$sock")"
row "pipe stream bulk" "$ours GB/s" "memcpy (physical limit)" "$mem GB/s" "$(ratio "$ours" "$mem")"
row "small records" "$(ratio "$rec" 1000000) M rec/s" "Unix socket, same buffers" "$(ratio "$recs" 1000000) M rec/s" "$(ratio "$rec" "$recs")"
if [ -f "$out/queue_bench" ]; then
  sed -n 's/^\(.*\) x *[0-9]*: rodora32 *\([0-9.]*\) M msg\/s.*posix mq *\([0-9.]*\) M msg\/s.*/\1|\2|\3/p' "$out/queue_bench" |
  while IFS='|' read -r size q p; do
    size=$(echo "$size" | sed 's/ *$//')
    row "queue messages, $size" "$q M msg/s" "POSIX message queue" "$p M msg/s" "$(ratio "$q" "$p")"
  done
fi
if [ -f "$out/pct_bench" ]; then
  # Lookups are times: the ratio is the anchor's time over ours.
  sed -n 's/^\([a-z0-9]*\) *_pct_override *\([0-9.]*\) ns\/call.*plain *\([0-9.]*\) ns\/call.*/\1|\2|\3/p' "$out/pct_bench" |
  while IFS='|' read -r c o p; do
    row "override lookup, $c" "$o ns/call" "plain strncasecmp/strstr" "$p ns/call" "$(ratio "$p" "$o")"
  done
fi
