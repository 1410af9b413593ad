#!/bin/sh
# scripts/journald.sh in a mount namespace of its own, where /run/systemd and
# the journal's directories are empty tmpfs (the machine's journald is not
# touched): a started journald took a message; a journald that died leaves no
# sockets once stopped; one that exits after making its sockets (no cgroup
# file system) is not reported started, and its cause is named. Needs root;
# exits 77 (skipped) where it cannot run. $1: the source directory.
set -eu
src=$1
if [ "${RODORA_JOURNALD_NS:-}" != 1 ]; then
    [ "$(id -u)" = 0 ] || { echo "journald test: needs root (it runs a journald)"; exit 77; }
    [ -x /lib/systemd/systemd-journald ] || { echo "journald test: no systemd-journald here"; exit 77; }
    command -v unshare >/dev/null || { echo "journald test: no unshare"; exit 77; }
    unshare -m --propagation private true 2>/dev/null || { echo "journald test: no mount namespace here"; exit 77; }
    RODORA_JOURNALD_NS=1 exec unshare -m --propagation private sh "$0" "$@"
fi
fail() { echo "journald test: $*" >&2; exit 1; }
for d in /run/systemd /run/log /var/log/journal; do
    [ ! -d $d ] || mount -t tmpfs tmpfs $d || { echo "journald test: cannot mount over $d"; exit 77; }
done
export RODORA_JOURNALD_PIDFILE=/run/systemd/rodora-journald.pid
js="sh $src/scripts/journald.sh"
trap '$js stop >/dev/null 2>&1 || true' EXIT      # a failed case leaves no journald behind
out=/run/systemd/out
sockets() { ls /run/systemd/journal 2>/dev/null | grep -E '^(socket|stdout|dev-log)$' || true; }

# Started: it answers, and a message goes through.
$js start > $out 2>&1 || fail "start: $(cat $out)"
grep -q 'started (pid [0-9]*), a message went through' $out || fail "start said: $(cat $out)"
echo "from the journald test" | systemd-cat -t rodora-journald-test
i=0
until journalctl -q -o cat -t rodora-journald-test | grep -q 'from the journald test'; do
    i=$((i + 1)); [ $i -lt 100 ] || fail "a message sent after the start was not read back"
    sleep 0.1
done
$js start > $out 2>&1 || fail "second start: $(cat $out)"
grep -q 'runs already' $out || fail "a second start did not leave it alone: $(cat $out)"
$js stop > $out 2>&1 || fail "stop: $(cat $out)"
[ -z "$(sockets)" ] || fail "stop left sockets: $(sockets)"

# Died on its own: stop still removes what it left.
$js start > $out 2>&1 || fail "restart: $(cat $out)"
kill -9 "$(cat $RODORA_JOURNALD_PIDFILE)"
i=0
while [ "$(cat "/proc/$(cat $RODORA_JOURNALD_PIDFILE)/comm" 2>/dev/null)" = systemd-journal ] \
    && ! grep -q '^State:.*zombie' "/proc/$(cat $RODORA_JOURNALD_PIDFILE)/status" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 100 ] || fail "SIGKILL did not end the journald"
    sleep 0.1
done
[ -n "$(sockets)" ] || fail "the killed journald left no sockets: nothing to show"
$js stop > $out 2>&1 || fail "stop after death: $(cat $out)"
grep -q 'had ended; its sockets removed' $out || fail "stop after death said: $(cat $out)"
[ -z "$(sockets)" ] || fail "stop after death left sockets: $(sockets)"

# No cgroup file system: journald makes its sockets and exits.
umount -l /sys/fs/cgroup 2>/dev/null || { echo "journald test: cannot unmount /sys/fs/cgroup"; exit 77; }
rc=0
$js start > $out 2>&1 || rc=$?
if [ $rc = 0 ]; then                     # said started: then it must live and answer
    echo "without cgroups" | systemd-cat -t rodora-journald-test 2>/dev/null \
        || fail "reported started, yet nothing answers: $(cat $out)"
    i=0
    until journalctl -q -o cat -t rodora-journald-test | grep -q 'without cgroups'; do
        i=$((i + 1)); [ $i -lt 100 ] || fail "reported started, yet a message is not read back: $(cat $out)"
        sleep 0.1
    done
    $js stop >/dev/null 2>&1
    echo "journald.sh: started and checked, stopped after a death (this journald needs no cgroups)"
    exit 0
fi
[ $rc = 1 ] || fail "the failed start exited $rc: $(cat $out)"
grep -q 'exited' $out || fail "the failed start did not say it exited: $(cat $out)"
grep -q 'no cgroup file system is mounted' $out || fail "the failed start did not name the cause: $(cat $out)"
[ -z "$(sockets)" ] || fail "the failed start left sockets: $(sockets)"
[ ! -f $RODORA_JOURNALD_PIDFILE ] || fail "the failed start left its pidfile"
echo "journald.sh: started and checked, stopped after a death, a dying start refused with its cause"
