#!/bin/sh
# Runs every benchmark of a build, each beside its anchor in the same run,
# with both sides pinned: on two CPUs ($CPUS2, default 4,5), on one ($CPUS1,
# default 4,4) and, for the many-pairs runs, on eight ($CPUS8, default 4-11)
# when the machine has them. Then one summary table: each figure, where it
# ran, its anchor, the ratio (above 1: ours is ahead; for times the anchor's
# over ours), with the machine and its load. memcpy_bench gives the physical
# limit for transfers whose data leaves the caches.
# The queue also runs beside its user-space peers (peer_bench): Boost
# message_queue, and iceoryx through an iox-roudi this script starts with
# pools of its own and stops; a peer the machine lacks is installed when we
# may (scripts/prereq.sh bench), else left out with a line saying so.
# $1: the build directory. RUNS (default 5) runs per figure, medians taken.
set -eu
build=${1:-build}
runs=${RUNS:-5}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
n=$(nproc)
if [ "$n" -ge 6 ]; then c2=${CPUS2:-4,5} c1=${CPUS1:-4,4}; else c2=${CPUS2:-0,1} c1=${CPUS1:-0,0}; fi
c8=${CPUS8:-}
if [ -z "$c8" ] && [ "$n" -ge 12 ]; then c8=4-11; fi
machine="$n cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)"
echo "machine: $machine"
echo "kernel:  $(uname -sr)   date: $(date -u +%Y-%m-%d)   load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# run NAME TAG ARGS...: one benchmark, its output kept as NAME.TAG.
run() {
  name=$1 tag=$2
  shift 2
  [ -x "$build/bench/$name" ] || return 0
  echo
  echo "== $name $*"
  root=$(mktemp -d /dev/shm/rodora-bench-XXXXXX)
  RODORA_HOST=$root "$build/bench/$name" "$@" | tee "$out/$name.$tag" || echo "$name failed: $?"
  rm -rf "$root"
}

run memcpy_bench all
run lock_bench all
for c in "$c2" "$c1"; do
  run pipe_bench "1.$c" --cpus "$c" --runs "$runs"
  run svc_bench "1.$c" --cpus "$c" --runs "$runs"
done
for p in 4 16; do
  for c in "$c2" "$c1" $c8; do
    run pipe_bench "$p.$c" --cpus "$c" --runs "$runs" --pairs "$p"
    run svc_bench "$p.$c" --cpus "$c" --runs "$runs" --pairs "$p"
  done
done
# A crowded CPU: small buffers on both ends (each refill waits for a full
# pipe), three programs that only compute on the same CPU.
run svc_bench "busy.$c1" --cpus "$c1" --runs 3 --records 20000 --buf 100 --busy 3
for c in "$c2" "$c1"; do
  run queue_bench "$c" --cpus "$c" --runs 3
  run rtt_bench "$c" --cpus "$c" --runs 3 --trips 50000
done
# The queue on a crowded CPU: the owner and its writers beside three
# programs that only compute.
run queue_bench "busy.$c1" --cpus "$c1" --runs 3 --n64 200000 --n16k 20000 --busy 3
# iceoryx's daemon, with a pool for each message size peer_bench sends; one
# daemon a machine, so an existing one is used as it is.
iox=0 roudi=""
if [ -x "$build/bench/peer_bench" ] && command -v iox-roudi >/dev/null 2>&1; then
    if pgrep -x iox-roudi >/dev/null 2>&1; then
        echo "iceoryx: an iox-roudi runs already; peer_bench uses it (its pools may not fit)"
        iox=1
    else
        cfg=$out/roudi.toml
        printf '[general]\nversion = 1\n\n[[segment]]\n' >"$cfg"
        for pool in 128:8192 384:1024 1152:1024 4224:1024 16512:1024 65664:600; do
            printf '\n[[segment.mempool]]\nsize = %s\ncount = %s\n' "${pool%:*}" "${pool#*:}" >>"$cfg"
        done
        iox-roudi -c "$cfg" -l warning >"$out/roudi.log" 2>&1 &
        roudi=$!
        for _ in 1 2 3 4 5 6 7 8 9 10; do
            grep -q "ready for clients" "$out/roudi.log" 2>/dev/null && break
            sleep 0.5
        done
        if grep -q "ready for clients" "$out/roudi.log"; then
            iox=1
        else
            echo "iceoryx: iox-roudi did not start (see below); peer_bench runs without it"
            cat "$out/roudi.log"
            kill "$roudi" 2>/dev/null || true
            roudi=""
        fi
    fi
else
    echo "iceoryx: not installed; peer_bench runs without it"
fi
stop_roudi() {
    [ -n "$roudi" ] || return 0
    kill -INT "$roudi" 2>/dev/null || true
    wait "$roudi" 2>/dev/null || true
    roudi=""
}
trap 'stop_roudi; rm -rf "$out"' EXIT
for c in "$c2" "$c1"; do
    run peer_bench "$c" --cpus "$c" --runs "$runs" --iox "$iox"
done
stop_roudi
run pct_bench all
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- the summary, from what the benchmarks printed ----
row() { printf '| %-30s | %-5s | %16s | %-26s | %16s | %6s |\n' "$1" "$2" "$3" "$4" "$5" "$6"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }
mega() { awk -v a="$1" 'BEGIN { if (a == "") print "-"; else printf "%.2f", a / 1e6 }'; }
field() { [ -f "$out/$1" ] && sed -n "$2" "$out/$1" | head -1 || true; }
where() { case "$1" in "$c1") echo "1 cpu" ;; "$c2") echo "2 cpu" ;; *) echo "8 cpu" ;; esac; }

echo
echo "== summary ($(date -u +%Y-%m-%d), $machine; load $load_after)"
row "benchmark" "cpus" "figure" "anchor" "anchor figure" "ratio"
row "------------------------------" "-----" "----------------" "--------------------------" "----------------" "------"
mem=$(field memcpy_bench.all 's/.*: \([0-9.]*\) GB\/s.*/\1/p')
for p in 1 4 16; do
  for c in "$c2" "$c1" $c8; do
    f=pipe_bench.$p.$c
    [ -f "$out/$f" ] || continue
    ours=$(field "$f" 's/.*pipe stream.*median *\([0-9.]*\) GB\/s.*/\1/p')
    lpipe=$(field "$f" 's/.*Linux pipe.*median *\([0-9.]*\) GB\/s.*/\1/p')
    sock=$(field "$f" 's/.*Unix stream socket.*median *\([0-9.]*\) GB\/s.*/\1/p')
    what="pipe bulk, $p pair$([ "$p" = 1 ] || echo s)"
    row "$what" "$(where "$c")" "$ours GB/s" "Unix stream socket" "$sock GB/s" "$(ratio "$ours" "$sock")"
    if [ "$p" = 1 ]; then
      row "$what" "$(where "$c")" "$ours GB/s" "Linux pipe(2)" "$lpipe GB/s" "$(ratio "$ours" "$lpipe")"
    fi
    if [ "$p" = 1 ] && [ "$c" = "$c2" ]; then
      row "$what" "$(where "$c")" "$ours GB/s" "memcpy beyond the caches" "$mem GB/s" "$(ratio "$ours" "$mem")"
    fi
  done
done
for p in 1 4 16; do
  for c in "$c2" "$c1" $c8; do
    f=svc_bench.$p.$c
    [ -f "$out/$f" ] || continue
    rec=$(field "$f" 's/^record channel.* median *\([0-9]*\) records\/s.*/\1/p')
    recs=$(field "$f" 's/^unix socket.* median *\([0-9]*\) records\/s.*/\1/p')
    row "records, $p pair$([ "$p" = 1 ] || echo s)" "$(where "$c")" "$(mega "$rec") M rec/s" "Unix socket, same buffers" "$(mega "$recs") M rec/s" "$(ratio "$rec" "$recs")"
  done
done
f=svc_bench.busy.$c1
if [ -f "$out/$f" ]; then
  rec=$(field "$f" 's/^record channel.* median *\([0-9]*\) records\/s.*/\1/p')
  recs=$(field "$f" 's/^unix socket.* median *\([0-9]*\) records\/s.*/\1/p')
  row "records, 100-byte buffers, 3 busy" "1 cpu" "$(mega "$rec") M rec/s" "Unix socket, same buffers" "$(mega "$recs") M rec/s" "$(ratio "$rec" "$recs")"
fi
for c in "$c2" "$c1" "busy.$c1"; do
  f=queue_bench.$c
  [ -f "$out/$f" ] || continue
  busy=$(case "$c" in busy.*) echo ", 3 busy" ;; esac)
  sed -n 's/^\(.*\) x *[0-9]*, *\([0-9]*\) writers* *: rodora32 *\([0-9.]*\) M msg\/s.*posix mq *\([0-9.]*\) M msg\/s.*/\1|\2|\3|\4/p' "$out/$f" |
  while IFS='|' read -r size w q pq; do
    size=$(echo "$size" | sed 's/ *$//')
    row "queue, $size, $w writer$([ "$w" = 1 ] || echo s)$busy" "$(where "${c#busy.}")" "$q M msg/s" "POSIX message queue" "$pq M msg/s" "$(ratio "$q" "$pq")"
  done
done
for c in "$c2" "$c1"; do
  f=peer_bench.$c
  [ -f "$out/$f" ] || continue
  sed -n 's/^\(.*[0-9] [KiB]*\) *\([0-9]*\) writers* *: rodora32 *\([0-9.]*\) M msg\/s\(.*\)/\1|\2|\3|\4/p' "$out/$f" |
  while IFS='|' read -r size w q rest; do
    size=$(echo "$size" | sed 's/ *$//')
    for peer in "boost mq 256" "boost mq 16384" "iceoryx"; do
      pq=$(echo "$rest" | sed -n "s/.*| $peer *\([0-9.]*\) ratio.*/\1/p")
      [ -n "$pq" ] || continue
      row "queue, $size, $w writer$([ "$w" = 1 ] || echo s)" "$(where "$c")" "$q M msg/s" "$peer" "$pq M msg/s" "$(ratio "$q" "$pq")"
    done
  done
  sed -n 's/^round trip \([0-9]* [KiB]*\) *: rodora32 p50 *\([0-9.]*\) us p99 *\([0-9.]*\) us | iceoryx p50 *\([0-9.]*\) us p99 *\([0-9.]*\) us.*/\1|\2|\3|\4|\5/p' "$out/$f" |
  while IFS='|' read -r size o50 o99 i50 i99; do
    row "round trip $size, queue, p50" "$(where "$c")" "$o50 us" "iceoryx polling" "$i50 us" "$(ratio "$i50" "$o50")"
    row "round trip $size, queue, p99" "$(where "$c")" "$o99 us" "iceoryx polling" "$i99 us" "$(ratio "$i99" "$o99")"
  done
done
for c in "$c2" "$c1"; do
  f=rtt_bench.$c
  [ -f "$out/$f" ] || continue
  for pc in p50 p99; do
    ours=$(field "$f" "s/^queue channel *.*$pc *\([0-9.]*\) us.*/\1/p")
    for a in "Linux pipe pair" "Unix socket pair" "POSIX mq pair"; do
      t=$(field "$f" "s/^$a *.*$pc *\([0-9.]*\) us.*/\1/p")
      row "round trip 64 B, queue, $pc" "$(where "$c")" "$ours us" "$a" "$t us" "$(ratio "$t" "$ours")"
    done
  done
done
if [ -f "$out/pct_bench.all" ]; then
  # Lookups are times: the ratio is the anchor's time over ours.
  sed -n 's/^\([a-z0-9]*\) *_pct_override *\([0-9.]*\) ns\/call.*plain *\([0-9.]*\) ns\/call.*/\1|\2|\3/p' "$out/pct_bench.all" |
  while IFS='|' read -r c o p; do
    row "override lookup, $c" "-" "$o ns/call" "plain strncasecmp/strstr" "$p ns/call" "$(ratio "$p" "$o")"
  done
fi
