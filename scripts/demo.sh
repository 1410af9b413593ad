#!/bin/sh
# The whole system at work in a fresh host root of its own: a collecting
# server and a client on a record channel, a queue round trip between two
# processes, the override table compiled and asked, the host's own view of
# it all. Removes the root (and everything written) at the end.
# $1: the build directory.
set -eu
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/rodora-demo-XXXXXX")
export RODORA_HOST="$work/root"
mkdir -m 700 "$RODORA_HOST"
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
say() { printf '\n== %s\n' "$*"; }
# waits (at most 10 s) until the pipe or queue named $1 shows in the root
await() {
    i=0
    until "$build/rodora-host" ls | grep -q "$1"; do
        i=$((i + 1)); [ $i -lt 100 ] || { echo "demo: $1 never appeared" >&2; exit 1; }
        sleep 0.1
    done
}

say "host root $RODORA_HOST"

say "record channel 7: rodora-collect --once, then one client"
"$build/rodora-collect" --channel 7 --out "$work/collected" --once &
collector=$!; pids="$collector"
await '00007.PIP'
printf 'a file sent as one data record\n' > "$work/note.txt"
"$build/rodora-send" --channel 7 --sysinfo --env --procstatus \
    --text 0x1001='hello from the demo' --number 0x1002=48879:16 \
    --file 0x2000="$work/note.txt"
wait "$collector"; pids=""
dir=$(ls -d "$work"/collected/*)
say "what the collector wrote in $dir"
ls -l "$dir" | sed 1d
echo "records.jsonl (lines cut at 150 characters):"
cut -c1-150 "$dir/records.jsonl"
cmp "$work/note.txt" "$dir"/record-*-2000.bin && echo "the file arrived byte for byte"

say "queue round trip: rodora-queue serve --count 1 and rodora-queue send"
"$build/rodora-queue" serve demo --count 1 &
server=$!; pids="$server"
await 'DEMO.QUE'
"$build/rodora-host" ls | grep -E 'queue|semaphore' || true
"$build/rodora-queue" send demo --request 42 --priority 3 --text 'ping over a queue'
wait "$server"; pids=""

say "override table: rodora-pct compile and lookup"
cat > "$work/table.txt" <<'TABLE'
# key, then switches
EDITOR.MAIN.SAVE /f 0 /s 1
EDITOR.*.* /m 1
*.*.* /p 0
TABLE
(cd "$work" && "$build/rodora-pct" compile table.txt VOKPCT.VOK)
for key in "editor main save" "editor side open" "viewer main show"; do
    # shellcheck disable=SC2086
    printf '%-18s -> ' "$key"
    (cd "$work" && "$build/rodora-pct" lookup --file VOKPCT.VOK $key 0x3)
done

say "the host now (rodora-host ls, then clean)"
"$build/rodora-host" ls
"$build/rodora-host" clean

say "where everything was"
echo "host root:       $RODORA_HOST"
echo "collected:       $dir"
echo "override table:  $work/VOKPCT.VOK"
echo "all of $work is removed now."
