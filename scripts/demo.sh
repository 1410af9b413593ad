#!/bin/sh
# The whole system at work in a fresh host root of its own, told as a short
# story: the tools are built quietly, a client sends records to a collecting
# server and we read what arrived, a message goes round a queue, the
# override table is compiled and asked, and the host is left clean. Removes
# the root (and everything written) at the end.
# $1: the build directory, $2: parallel build jobs; or `--installed DIR`:
# the tools installed in DIR (/usr/bin), used as they are: nothing is built
# and nothing is written in DIR.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--installed" ]; then
    bin=$(cd "${2:?demo: --installed needs the directory of the installed tools}" && pwd)
    for t in rodora-collect rodora-send rodora-queue rodora-host rodora-pct; do
        [ -x "$bin/$t" ] || { echo "demo: no $bin/$t" >&2; exit 1; }
    done
    build=""
else
    mkdir -p "${1:-build}"
    build=$(cd "${1:-build}" && pwd)
    bin=$build
    jobs=${2:-$(nproc)}
    log=$build/demo-build.log
fi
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
step() {                                 # $1: what, rest: the command; its output to the log
    what=$1
    shift
    printf '   %-44s' "$what"
    if "$@" >> "$log" 2>&1; then
        echo "done"
    else
        echo "FAILED; the end of $log:"
        tail -n 20 "$log"
        exit 1
    fi
}
# waits (at most 10 s) until the pipe or queue named $1 shows in the root
await() {
    i=0
    until "$bin/rodora-host" ls | grep -q "$1"; do
        i=$((i + 1)); [ $i -lt 100 ] || { echo "demo: $1 never appeared" >&2; exit 1; }
        sleep 0.1
    done
}

if [ -n "$build" ]; then
    say "building the tools (output in $log)"
    : > "$log"
    step "configure (cmake)" cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRODORA_REQUIRE_TESTS=OFF
    for t in rodora-collect rodora-send rodora-queue rodora-host rodora-pct; do
        step "build $t" cmake --build "$build" -j "$jobs" --target "$t"
    done
else
    say "the installed tools in $bin"
fi
cd "$work"
say "a fresh host root: $RODORA_HOST"

say "1. record channel 7: a collecting server, and a client that sends what it knows of itself"
echo "   \$ rodora-collect --channel 7 --out collected --once &"
"$bin/rodora-collect" --channel 7 --out collected --once > collect.out 2> collect.err &
collector=$!; pids="$collector"
await '00007.PIP'
printf 'a file sent as one data record\n' > note.txt
echo "   \$ rodora-send --channel 7 --sysinfo --env --text 0x1001='hello from the demo' \\"
echo "         --number 0x1002=48879:16 --file 0x2000=note.txt"
"$bin/rodora-send" --channel 7 --sysinfo --env --text 0x1001='hello from the demo' \
    --number 0x1002=48879:16 --file 0x2000=note.txt
wait "$collector"; pids=""
dir=$(ls -d collected/*)
echo "   the collector said: $(sed 's/ -> .*//' collect.out)"
echo "   what arrived, decoded (from $dir/records.jsonl and the files beside it):"
sed -n 's/.*"name":"\(SVC_[A-Z]*\)","text":"\([^"]*\)".*/\1 \2/p' "$dir/records.jsonl" |
    while read -r name text; do printf '     %-12s %s\n' "$name" "$text"; done
n=$(grep -o '{"name":' "$dir/records.jsonl" | wc -l)
echo "     SVC_ENVIRON  $n environment strings, each as a name and a value"
kept() { ls "$dir"/record-*-"$1".bin; }    # the payload file of type $1
echo "     0x1001       text \"$(tr -d '\000' < "$(kept 0x1001)")\""
num=$(tr -d '\000' < "$(kept 0x1002)")
echo "     0x1002       number \"$num\" in radix 16, that is $((0x$num))"
f=$(kept 0x2000)
if cmp -s note.txt "$f"; then same="byte for byte what was sent"; else same="NOT what was sent"; fi
echo "     0x2000       file of $(wc -c < "$f") bytes: $same"

say "2. a queue round trip between two processes"
echo "   \$ rodora-queue serve demo --count 1 &"
"$bin/rodora-queue" serve demo --count 1 > queue.out 2> queue.err &
server=$!; pids="$server"
await 'DEMO.QUE'
echo "   \$ rodora-queue send demo --request 42 --priority 3 --text 'ping over a queue'"
"$bin/rodora-queue" send demo --request 42 --priority 3 --text 'ping over a queue'
wait "$server"; pids=""
echo "   the server printed: $(cat queue.out)"

say "3. the override table: compiled from text, then asked"
cat > table.txt <<'TABLE'
EDITOR.MAIN.SAVE /f 0 /s 1
EDITOR.*.* /m 0
*.*.* /p 0
TABLE
sed 's/^/     /' table.txt
echo "   \$ rodora-pct compile table.txt VOKPCT.VOK"
"$bin/rodora-pct" compile table.txt VOKPCT.VOK
for key in "editor main save" "editor side open" "viewer main show"; do
    # shellcheck disable=SC2086
    out=$("$bin/rodora-pct" lookup --file VOKPCT.VOK $key 0x13)
    row=$(echo "$out" | sed -n 's/.*(applies): //p')
    after=$(echo "$out" | sed -n 's/^flags after: *//p')
    printf '   %-18s flags 0x00000013 -> %s  by the row "%s"\n' "$key" "$after" "$row"
done
echo "   (/f 0 clears 0x01, so /s 1 has nothing to fire on; /m 0 clears 0x10; /p 0 sets 0x1000;"
echo "    a row without /s clears 0x02; rodora-pct lookup shows each step)"

say "4. the host afterwards"
"$bin/rodora-host" clean > clean.out
echo "   rodora-host clean: $(tail -n 1 clean.out)"
"$bin/rodora-host" ls | sed 's/^/   /'

say "all of $work is removed now."
