// Named pipes: the server's side of a pipe's life. DosMakeNmPipe publishes a
// pipe object under the root; DosConnectNmPipe listens and waits for a client;
// DosDisConnectNmPipe drops the client and empties the ring; DosPeerNmPipe
// names the client. Connection changes happen under the namespace lock; the
// data path (write.cpp, read.cpp) takes no lock.
#include "host/services.h"
#include "host/admin.h"
#include "host/process/process.h"
#include "host/pipe/pipe.h"
#include "frame/host.h"
#include <algorithm>
#include <cstring>
#include <ctime>

namespace {
void init_pipe(void *base, void *arg)
{
    auto *s = (pipe_shm *)base;
    auto *omode = (const uint32_t *)arg;
    s->state.store(NP_DISCONNECTED);
    s->omode = omode[0];
    s->timeout = omode[1];
    s->server.store(host_self_token());   // writer_cpu, reader_cpu: 0, no CPU yet
}

constexpr uint64_t CLIENT_OUT_NS = 100000000;   // a disconnect waits this long for the client to leave the ring

void pause_us(long us)
{
    struct timespec ts = {0, us * 1000};
    nanosleep(&ts, nullptr);
}

// Creates the object; a name left behind by a dead server is taken over
// (its last client keeps its own attachment until it closes).
uint16_t make_locked(const char *norm, uint32_t args[2], host_obj *o)
{
    for (int tries = 0;; tries++) {
        uint16_t rc = host_obj_create(HOST_KIND_PIPE, PIPE_LAYOUT, norm, sizeof(pipe_shm),
                                      init_pipe, args, o);
        if (rc != HERR_ALREADY_EXISTS || tries > 0)
            return rc == HERR_ALREADY_EXISTS ? HERR_PIPE_BUSY : rc;
        host_obj old = {-1, nullptr, 0, {}};
        if (host_obj_open(HOST_KIND_PIPE, PIPE_LAYOUT, norm, &old) != HERR_OK)
            continue;                        // gone meanwhile, or not ours to judge
        bool stale = host_pipe_server_gone((const pipe_shm *)old.base);
        if (stale)
            host_obj_unlink(&old);
        host_obj_close(&old);
        if (!stale)
            return HERR_PIPE_BUSY;
    }
}

// Waits until the dropped client gen is out of the ring (or dead), so the
// ring can be emptied under nobody's hands; for limit_ns at most (0: no
// limit). False when the client is still inside: stopped, or not run yet.
bool wait_client_out(pipe_shm *s, uint32_t gen, uint32_t client, uint64_t limit_ns)
{
    uint64_t t0 = limit_ns ? host_now_ns() : 0;
    while (s->client_in.load() == gen && host_proc_alive(client)) {
        if ((limit_ns && host_now_ns() - t0 >= limit_ns) || host_wait_over())
            return false;
        pause_us(200);
    }
    uint32_t g = gen;
    s->client_in.compare_exchange_strong(g, 0);
    return true;
}

// Outbound: the client may take what the server wrote before it goes, but
// a client that stops reading holds the server up for at most the pipe's
// default wait, counted from the last bytes it took. The caller's limit or
// an interrupt ends the wait with its code: the client, told that the stream
// ends, stays connected until a later disconnect finishes.
uint16_t drain_outbound(pipe_shm *s, uint32_t gen, uint32_t client)
{
    uint16_t rc = HERR_OK;
    s->drain.store(1);
    host_pipe_wake_all(s);
    uint64_t span = (uint64_t)s->timeout * 1000000u, since = host_now_ns();
    uint64_t taken = s->tail.load();
    for (;;) {
        uint32_t seq = s->room_seq.load();
        s->writer_asleep.store(1);
        uint64_t tail = s->tail.load(), now = host_now_ns();
        if (tail != taken) {
            taken = tail;
            since = now;
        }
        if (tail == s->head.load() || s->gen.load() != gen || s->state.load() != NP_CONNECTED
            || !host_proc_alive(client) || now - since >= span || (rc = host_wait_over()))
            break;
        long left_us = (long)((span - (now - since)) / 1000 + 1);
        host_wait(&s->room_seq, seq, std::min(left_us, PIPE_SLICE_US));
    }
    s->writer_asleep.store(0);
    return rc;
}
} // namespace

uint16_t host_DosMakeNmPipe(const char *name, uint16_t *h, uint16_t omode, uint16_t pmode,
                            uint16_t outsize, uint16_t insize, uint32_t timeout)
{
    (void)pmode, (void)outsize, (void)insize;   // one instance, bytes, blocking, a fixed ring
    char norm[HOST_NAMELEN];
    uint16_t rc = host_pipe_norm(name, norm);
    if (rc)
        return rc == HERR_FILE_NOT_FOUND ? HERR_INVALID_NAME : rc;   // not a pipe name
    if ((omode & 3) > 1)
        return HERR_INVALID_PARAMETER;       // our pipes run one way
    pipe_end *e;
    uint16_t hh;
    uint32_t args[2] = {omode & 3u, timeout};
    if ((rc = host_pipe_end_make(&e, &hh)))
        return rc;
    if ((rc = host_nslock_take()) == HERR_OK)
        rc = make_locked(norm, args, &e->obj);
    host_nslock_release();
    if (rc) {
        host_pipe_end_drop(e, hh);
        return rc;
    }
    e->shm = (pipe_shm *)e->obj.base;
    e->server = true;
    e->reads = (omode & 3) == 0;
    *h = hh;
    return HERR_OK;
}

uint16_t host_DosConnectNmPipe(uint16_t h)
{
    pipe_end *e = host_pipe_end(h);
    if (!e || !e->server)
        return HERR_INVALID_HANDLE;
    pipe_shm *s = e->shm;
    // A client that was still inside the ring when it was dropped (see the
    // disconnect) must be out before the ring is emptied for the next one.
    uint32_t busy = s->client_in.load();
    if (busy && busy != s->gen.load() && s->state.load() == NP_DISCONNECTED
        && !wait_client_out(s, busy, s->joined, 0)) {
        uint16_t over = host_wait_over();    // the caller's limit or an interrupt came first
        return over ? over : HERR_WAIT_INTERRUPTED;
    }
    uint16_t rc = host_nslock_take();
    if (rc) {
        host_nslock_release();
        return rc;
    }
    if (s->state.load() == NP_DISCONNECTED) {
        s->head.store(0);
        s->tail.store(0);
        s->joined = 0;
        s->state.store(NP_LISTENING);
        s->conn_seq.fetch_add(1);
    }
    host_nslock_release();
    host_wake(&s->conn_seq, INT32_MAX);
    for (;;) {
        uint32_t seq = s->conn_seq.load();
        uint32_t st = s->state.load();
        if (st == NP_CONNECTED)              // a client that came and went: 109
            return host_proc_alive(s->client.load()) ? HERR_OK : HERR_BROKEN_PIPE;
        if (st == NP_CLOSING)
            return HERR_BROKEN_PIPE;
        if (st != NP_LISTENING)
            return HERR_PIPE_NOT_CONNECTED;
        if ((rc = host_wait_over()))
            return rc;                       // still listening: the library's open disconnects
        host_wait(&s->conn_seq, seq, PIPE_SLICE_US * 2);
    }
}

// Drops the client, empties the ring. On an outbound pipe the client first
// takes what is left in the ring (or closes, or dies): nothing written before
// the disconnect is lost.
uint16_t host_DosDisConnectNmPipe(uint16_t h)
{
    pipe_end *e = host_pipe_end(h);
    if (!e || !e->server)
        return HERR_INVALID_HANDLE;
    host_pipe_unwatch();
    pipe_shm *s = e->shm;
    uint32_t gen = s->gen.load(), client = s->client.load();
    uint16_t rc = HERR_OK;
    if (s->state.load() == NP_CONNECTED && s->omode == 1 && (rc = drain_outbound(s, gen, client)))
        return rc;                           // the client stays; the caller may try again
    rc = host_nslock_take();
    if (rc) {
        host_nslock_release();
        return rc;                           // the client stays; the caller may try again
    }
    s->gen.fetch_add(1);
    s->state.store(NP_DISCONNECTED);
    s->client.store(0);
    s->drain.store(0);
    host_nslock_release();
    host_pipe_wake_all(s);
    // A running client leaves the ring at its next piece; one that is
    // stopped (SIGSTOP, a debugger) must not hold the server here: the ring
    // is then emptied by the next connect, once the client is out.
    if (client && !wait_client_out(s, gen, client, CLIENT_OUT_NS))
        return HERR_OK;
    s->head.store(0);
    s->tail.store(0);
    return HERR_OK;
}

// The client of the server end h, as it named itself when it joined (so a
// client that already left is still known): its host pid and its program,
// cut to len bytes with the zero. HERR_PIPE_NOT_CONNECTED before a client.
uint16_t host_DosPeerNmPipe(uint16_t h, uint16_t *pid, char *mod, uint16_t len)
{
    pipe_end *e = host_pipe_end(h);
    if (!e || !e->server)
        return HERR_INVALID_HANDLE;
    uint16_t hp;
    uint32_t lpid;
    char m[HOST_MODLEN];
    if (!host_pipe_peer(h, &hp, &lpid, m))
        return HERR_PIPE_NOT_CONNECTED;
    if (pid)
        *pid = hp;
    if (mod && len) {
        size_t n = std::min<size_t>(strnlen(m, sizeof m), len - 1u);
        memcpy(mod, m, n);
        mod[n] = 0;
    }
    return HERR_OK;
}
