#!/bin/sh
# A journald for the journal tests on a machine that runs none (a container
# without systemd): `start` runs systemd-journald standalone, which makes its
# sockets under /run/systemd/journal; `stop` ends the one `start` began, and
# only that one. Needs root. A journald already running is left alone.
set -eu
# Whoever starts one stops it with the same pidfile; a caller that found one
# running has none to stop (give each caller its own when several share a machine).
pidfile=${RODORA_JOURNALD_PIDFILE:-/run/rodora-journald.pid}
journald=/lib/systemd/systemd-journald
case "${1:-}" in
start)
    # A journald answers on its stream socket (systemd-cat fails to connect
    # to one that is only left behind).
    if [ -S /run/systemd/journal/stdout ] && systemd-cat true 2>/dev/null; then
        echo "journald.sh: a journald runs already; leaving it alone"
        exit 0
    fi
    [ -x "$journald" ] || { echo "journald.sh: no $journald (Debian: systemd)" >&2; exit 1; }
    mkdir -p /run/systemd/journal
    setsid "$journald" </dev/null >/dev/null 2>&1 &
    echo $! > "$pidfile"
    i=0
    until [ -S /run/systemd/journal/socket ]; do
        i=$((i + 1)); [ $i -lt 100 ] || { echo "journald.sh: no socket after 10 s" >&2; exit 1; }
        sleep 0.1
    done
    echo "journald.sh: systemd-journald started (pid $(cat "$pidfile"))"
    ;;
stop)
    [ -f "$pidfile" ] || exit 0
    pid=$(cat "$pidfile")
    rm -f "$pidfile"
    kill "$pid" 2>/dev/null || exit 0
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.1; done
    # A journald not started by systemd leaves its sockets behind.
    rm -f /run/systemd/journal/socket /run/systemd/journal/stdout /run/systemd/journal/dev-log \
        /run/systemd/journal/io.systemd.journal
    echo "journald.sh: systemd-journald (pid $pid) stopped"
    ;;
*)
    echo "usage: scripts/journald.sh start|stop" >&2
    exit 2
    ;;
esac
