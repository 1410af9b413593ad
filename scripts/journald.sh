#!/bin/sh
# A journald for the journal tests on a machine that runs none (a container
# without systemd): `start` runs systemd-journald standalone, which makes its
# sockets under /run/systemd/journal, and reports it started only once the
# process still lives and a message went through it; `stop` ends the one
# `start` began, and only that one, and removes the sockets it left even when
# it has died. Needs root. A journald already running is left alone.
set -eu
# Whoever starts one stops it with the same pidfile; a caller that found one
# running has none to stop (give each caller its own when several share a machine).
pidfile=${RODORA_JOURNALD_PIDFILE:-/run/rodora-journald.pid}
log=$pidfile.log
journald=/lib/systemd/systemd-journald
dir=/run/systemd/journal
sockets="$dir/socket $dir/stdout $dir/dev-log $dir/io.systemd.journal"

answers() {                              # a journald takes a stream here
    [ -S $dir/stdout ] && systemd-cat true 2>/dev/null
}
alive() {                                # $1: pid; runs (an unreaped child has ended)
    st=$(sed -n 's/^.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null)
    [ -n "$st" ] && [ "$st" != Z ]
}
ours() {                                 # $1: pid; alive, and a journald (not a reused pid)
    alive "$1" && [ "$(cat "/proc/$1/comm" 2>/dev/null)" = systemd-journal ]
}
# A message through the journal, read back: the proof that it works.
goes_through() {
    tag=rodora-journald-check-$$
    echo "journald.sh check $tag" | systemd-cat -t "$tag" 2>/dev/null || return 1
    i=0
    until journalctl -q -o cat -t "$tag" 2>/dev/null | grep -q "check $tag"; do
        i=$((i + 1)); [ $i -lt 50 ] || return 1
        sleep 0.1
    done
}
# A journald not started by systemd leaves its sockets behind; they go unless
# another journald answers on them.
remove_sockets() {
    answers || rm -f $sockets
}
cannot() {                               # $1: pid (the shell's own child), $2: what went wrong
    rc=""
    if alive "$1"; then
        kill "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    else
        rc=0
        wait "$1" 2>/dev/null || rc=$?   # how it ended
    fi
    rm -f "$pidfile"
    remove_sockets
    echo "journald.sh: $2" >&2
    [ "$rc" = "" ] || [ "$rc" = 0 ] || echo "journald.sh: systemd-journald exited with status $rc" >&2
    if [ -s "$log" ]; then
        echo "journald.sh: its last words:" >&2
        tail -n 5 "$log" >&2
    fi
    rm -f "$log"
    # Its most common cause in a container.
    grep -qs ' /sys/fs/cgroup ' /proc/self/mounts \
        || echo "journald.sh: no cgroup file system is mounted at /sys/fs/cgroup (journald needs one)" >&2
    exit 1
}

case "${1:-}" in
start)
    # A journald answers on its stream socket (systemd-cat fails to connect
    # to one that is only left behind).
    if answers; then
        echo "journald.sh: a journald runs already; leaving it alone"
        exit 0
    fi
    [ -x "$journald" ] || { echo "journald.sh: no $journald (Debian: systemd)" >&2; exit 1; }
    command -v systemd-cat >/dev/null && command -v journalctl >/dev/null \
        || { echo "journald.sh: no systemd-cat or journalctl to check it with (Debian: systemd)" >&2; exit 1; }
    mkdir -p $dir
    rm -f $sockets                       # left by one that died: not answering (above)
    setsid "$journald" </dev/null >"$log" 2>&1 &
    pid=$!
    echo $pid > "$pidfile"
    i=0
    until [ -S $dir/socket ] && [ -S $dir/stdout ]; do
        alive $pid || cannot $pid "systemd-journald (pid $pid) exited before it made its sockets"
        i=$((i + 1)); [ $i -lt 100 ] || cannot $pid "systemd-journald (pid $pid): no sockets after 10 s"
        sleep 0.1
    done
    # It may make its sockets and then exit (with no cgroup file system, for
    # one): only a message read back, with the process still there, counts.
    if ! goes_through; then
        alive $pid || cannot $pid "systemd-journald (pid $pid) exited after it made its sockets"
        cannot $pid "systemd-journald (pid $pid) runs, yet a message sent to it cannot be read back"
    fi
    alive $pid || cannot $pid "systemd-journald (pid $pid) exited after its first message"
    echo "journald.sh: systemd-journald started (pid $pid), a message went through"
    ;;
stop)
    [ -f "$pidfile" ] || exit 0
    pid=$(cat "$pidfile")
    rm -f "$pidfile" "$log"
    if ours "$pid"; then
        kill "$pid" 2>/dev/null || true
        i=0
        while ours "$pid" && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.1; done
        remove_sockets
        echo "journald.sh: systemd-journald (pid $pid) stopped"
    else
        remove_sockets
        echo "journald.sh: systemd-journald (pid $pid) had ended; its sockets removed"
    fi
    ;;
*)
    echo "usage: scripts/journald.sh start|stop" >&2
    exit 2
    ;;
esac
