// Stopping the collector on SIGINT, SIGTERM or SIGHUP within a second, even
// with a client stalled in the middle of its stream, through the host's
// switches for this process: its waits end at the signal, its reads of a
// client still writing one second later.
#include "collect/collect.h"
#include "common/tool.h"
#include "host/admin.h"
#include <rodora32.h>
#include <csignal>
#include <pthread.h>

std::atomic<bool> collect_stopping;

namespace {
// A stalled client keeps the library's reader waiting for a full pipe: the
// interrupt ends that wait, so the reader returns with what came. A pipe
// that is full, or whose client closed, is read without a wait: a full one
// still for one second (a client that keeps it full would hold the stop for
// ever), what a closed client left always. The serving thread's wait for a
// client ends too, and the loop sees the stop.
constexpr uint32_t STOP_GRACE_MS = 1000;

sigset_t stop_signals(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void *watch_signals(void *)
{
    sigset_t set = stop_signals();
    int sig;
    while (sigwait(&set, &sig) != 0) {
    }
    collect_stopping.store(true);
    collect_notify("STOPPING=1");
    host_read_stop(STOP_GRACE_MS);
    host_wait_stop(true);
    return nullptr;
}
} // namespace

void collect_stop_prepare(void)
{
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void collect_stop_watch(void)
{
    pthread_t th;
    if (pthread_create(&th, nullptr, watch_signals, nullptr) == 0)
        pthread_detach(th);              // it ends at the stop; nobody waits for it
}

void collect_conn_begin(void)
{
    rodora32_clearerror();
}

bool collect_refused(void)
{
    return rodora32_lasterror() == HERR_WAIT_INTERRUPTED;
}

// The client named itself as it joined; the host keeps that until the next
// connect, so a client already gone (109 at the connect) is named as well.
collect_peer collect_client(uint16_t hpipe)
{
    collect_peer p = {};
    p.known = host_pipe_peer(hpipe, &p.hpid, &p.lpid, p.mod);
    return p;
}
