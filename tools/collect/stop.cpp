// Stopping the collector on SIGINT, SIGTERM or SIGHUP within a second, even
// with a client stalled in the middle of its stream, and the client's
// identity taken as the host connects it. Both work through the host's
// service table: the serving thread's pipe services pass through here.
#include "collect/collect.h"
#include "common/tool.h"
#include "frame/host.h"
#include "host/admin.h"
#include <rodora32.h>
#include <csignal>
#include <pthread.h>

std::atomic<bool> collect_stopping;

namespace {
std::atomic<bool> refused_io;            // a read of this connection was refused by the stop
std::atomic<uint64_t> stop_at;           // tool_now_ns() of the stop signal
bool peek_refused;                       // the serving thread's last peek was refused
pthread_t main_thread;                   // the serving thread

// A client stalled in the middle of its stream keeps the library's reader
// waiting for a full pipe, re-checking every 2 ms through these two host
// services. Once a stop signal came, the serving thread may still take what
// a client that closed left in the pipe, and a full pipe for one second more;
// anything else is refused, so the reader returns with what came.
constexpr uint64_t STOP_GRACE_NS = 1000000000;

uint16_t (*next_peek)(uint16_t, void *, uint16_t, uint16_t *, host_avail *, uint16_t *);
uint16_t (*next_read)(uint16_t, void *, uint16_t, uint16_t *);

bool serving_thread(void)
{
    return pthread_equal(pthread_self(), main_thread);
}

uint16_t stop_peek(uint16_t h, void *buf, uint16_t count, uint16_t *done, host_avail *avail, uint16_t *state)
{
    uint16_t rc = next_peek(h, buf, count, done, avail, state);
    if (!collect_stopping.load() || !serving_thread())
        return rc;
    bool full = avail->pipe == PIPE_FULL && tool_now_ns() - stop_at.load() < STOP_GRACE_NS;
    peek_refused = rc == 0 && *state != NP_CLOSING && !full;
    if (!peek_refused)
        return rc;
    refused_io.store(true);
    return HERR_BROKEN_PIPE;
}

uint16_t stop_read(uint16_t h, void *buf, uint16_t count, uint16_t *done)
{
    if (collect_stopping.load() && serving_thread() && peek_refused) {
        *done = 0;
        return HERR_BROKEN_PIPE;
    }
    return next_read(h, buf, count, done);
}

// The host names the client as its connect returns, before the client can
// have left (a fast client may be gone by the time its records are read).
uint16_t (*next_connect)(uint16_t);
collect_peer connected;

uint16_t note_connect(uint16_t h)
{
    uint16_t rc = next_connect(h);
    if (serving_thread()) {              // 109: it came and went already
        connected = collect_peer();
        connected.known = host_pipe_peer(h, &connected.hpid, &connected.lpid, connected.mod);
    }
    return rc;
}

void stop_wrappers(void)
{
    next_peek = (decltype(next_peek))host_service_set("DosPeekNmPipe", (void *)stop_peek);
    next_read = (decltype(next_read))host_service_set("DosRead", (void *)stop_read);
    next_connect = (decltype(next_connect))host_service_set("DosConnectNmPipe", (void *)note_connect);
}

sigset_t stop_signals(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Waits for a stop signal, then opens a throwaway connection so that a
// server blocked waiting for a client wakes and sees the stop.
void *watch_signals(void *arg)
{
    auto chan = (uint16_t)(uintptr_t)arg;
    sigset_t set = stop_signals();
    int sig;
    while (sigwait(&set, &sig) != 0) {
    }
    stop_at.store(tool_now_ns());
    collect_stopping.store(true);
    collect_notify("STOPPING=1");
    ipcpipe c;
    if (_svc_new(&c, 1, 0, chan, nullptr, 0) & 0xFF) {
        if (_svc_open(&c) & 0xFF)
            _svc_close(&c);
        _ipcpipe_destroy(&c);
    }
    return nullptr;
}
} // namespace

void collect_stop_prepare(void)
{
    main_thread = pthread_self();
    stop_wrappers();
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void collect_stop_watch(uint16_t chan)
{
    pthread_t th;
    pthread_create(&th, nullptr, watch_signals, (void *)(uintptr_t)chan);
}

void collect_conn_begin(void)
{
    refused_io.store(false);
    peek_refused = false;
}

bool collect_refused(void)
{
    return refused_io.load();
}

collect_peer collect_last_peer(void)
{
    collect_peer p = connected;
    connected = collect_peer();
    return p;
}
