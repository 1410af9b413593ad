#!/bin/sh
# The fleet path on loopback: systemd-journal-remote listens on 127.0.0.1,
# a client's records go through the collector's journal side into this
# machine's journal, and systemd-journal-upload sends that journal to the
# listener; the records are then read from the remote journal file with
# their fields. Nothing leaves 127.0.0.1. $1: the build directory.
# Needs root, the systemd-journal-remote package and a journald (one is
# started with scripts/journald.sh when none runs, and stopped at the end).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
port=${FLEET_PORT:-19532}
chan=${FLEET_CHANNEL:-4242}
remote=/lib/systemd/systemd-journal-remote
upload=/lib/systemd/systemd-journal-upload
for b in "$remote" "$upload"; do
    [ -x "$b" ] || { echo "fleet: no $b (Debian: systemd-journal-remote)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/rodora-fleet-XXXXXX")
export RODORA_HOST="$work/root"
mkdir -m 700 "$RODORA_HOST" "$work/remote"
pids=""
started_journald=no
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    [ $started_journald = no ] || sh "$here/scripts/journald.sh" stop
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
say() { printf '\n== fleet: %s\n' "$*"; }
if [ ! -S /run/systemd/journal/socket ]; then
    sh "$here/scripts/journald.sh" start
    started_journald=yes
fi

say "systemd-journal-remote listening on 127.0.0.1:$port"
"$remote" --listen-http="127.0.0.1:$port" --output="$work/remote/remote.journal" --split-mode=none &
pids="$!"

# Where the local journal stands now: only what follows is uploaded.
cursor=$(journalctl -n 1 --show-cursor -q -o cat | sed -n 's/^-- cursor: //p')

say "a client's records on channel $chan, into this machine's journal"
if "$build/rodora-collect" --help 2>&1 | grep -q -- --journal; then
    "$build/rodora-collect" --channel "$chan" --journal --journal-env --once &
else
    "$build/tools/journal/rodora-journal-once" --channel "$chan" &
fi
collector=$!
i=0
until "$build/rodora-host" ls | grep -q "$(printf '%05d' "$chan").PIP"; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "fleet: the collector never served" >&2; exit 1; }
    sleep 0.1
done
printf 'a file for the fleet\n' > "$work/note.txt"
# A small environment of its own: the record of it travels and is printed.
env -i PATH=/usr/bin:/bin RODORA_HOST="$RODORA_HOST" FLEET_NOTE='from one machine to another' \
    "$build/rodora-send" --channel "$chan" --sysinfo --env --text 0x1001='hello, fleet' \
    --number 0x1002=48879:16 --file 0x2000="$work/note.txt"
wait "$collector"
journalctl --sync

say "systemd-journal-upload to http://127.0.0.1:$port"
"$upload" --url="http://127.0.0.1:$port" --after-cursor="$cursor" --follow=no \
    --save-state="$work/upload.state"
kill "$(echo $pids | cut -d' ' -f1)"; wait 2>/dev/null || true; pids=""

say "the remote journal: what came from channel $chan"
n=$(journalctl --file="$work/remote/remote.journal" RODORA_CHANNEL="$chan" -o json | wc -l)
journalctl --file="$work/remote/remote.journal" RODORA_CHANNEL="$chan" -o short --no-pager
say "one record with its fields (-o verbose)"
journalctl --file="$work/remote/remote.journal" RODORA_CHANNEL="$chan" RODORA_TYPE=4097 -o verbose --no-pager
# The start, 8 records (4 of --sysinfo, --env, text, number, file), the end, the stop.
[ "$n" -ge 10 ] || { echo "fleet: only $n entries of channel $chan arrived" >&2; exit 1; }
echo "fleet: $n entries of channel $chan moved from this journal to the remote one"
