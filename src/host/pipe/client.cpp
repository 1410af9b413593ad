// Named pipes: the client's way in. DosOpen joins a listening pipe (231 while
// another client holds it or the server is not listening; a pipe that does not
// exist, or whose server has gone, fails at once); DosWaitNmPipe sleeps until
// the pipe listens again, its time-out passes, or the pipe goes (or the
// caller's limit passes, or the process's waits are interrupted), telling
// the process's busy hook as it begins to wait.
#include "host/process/process.h"
#include "host/services.h"
#include "host/admin.h"
#include "host/pipe/pipe.h"
#include "frame/host.h"
#include <cstring>
#include <algorithm>

namespace {
// Opens the object and checks that its server is still there; a pipe whose
// server died is unnamed on the way, so nobody waits for it again.
uint16_t open_live(const char *norm, host_obj *o)
{
    uint16_t rc = host_obj_open(HOST_KIND_PIPE, PIPE_LAYOUT, norm, o);
    if (rc)
        return rc;
    auto *s = (pipe_shm *)o->base;
    if (host_pipe_server_gone(s)) {
        if (s->server.load())
            host_obj_unlink(o);
        host_obj_release(o);
        return HERR_FILE_NOT_FOUND;
    }
    return HERR_OK;
}

// Takes the connection of a listening pipe for the calling process.
uint16_t join_locked(pipe_shm *s, pipe_end *e)
{
    if (s->state.load() != NP_LISTENING)
        return HERR_PIPE_BUSY;
    e->gen = s->gen.fetch_add(1) + 1;
    e->peer = s->server.load();
    const host_proc *me = host_proc_slot(host_self_pid());
    s->joined = host_self_token();
    s->joined_lpid = me ? me->lpid : 0;
    memcpy(s->joined_mod, me ? me->modname : "", me ? sizeof s->joined_mod : 1);
    s->joined_mod[sizeof s->joined_mod - 1] = 0;
    s->client.store(host_self_token());
    s->drain.store(0);
    s->state.store(NP_CONNECTED);
    s->conn_seq.fetch_add(1);
    return HERR_OK;
}

bool listening_or_gone(const pipe_shm *s)
{
    return s->state.load() == NP_LISTENING || s->server.load() == 0;
}

std::atomic<void (*)(const char *)> busy_hook;   // host_pipe_busy_hook's
} // namespace

void host_pipe_busy_hook(void (*fn)(const char *name))
{
    busy_hook.store(fn);
}

uint16_t host_DosOpen(const char *name, uint16_t *h, uint16_t *action, uint32_t size,
                      uint16_t attr, uint16_t flag, uint16_t mode, uint32_t reserved)
{
    (void)size, (void)attr, (void)flag, (void)reserved;
    char norm[HOST_NAMELEN];
    uint16_t rc = host_pipe_norm(name, norm);
    if (rc)
        return rc;
    pipe_end *e;
    uint16_t hh;
    if ((rc = host_pipe_end_make(&e, &hh)))
        return rc;
    if ((rc = host_nslock_take()) == HERR_OK)
        rc = open_live(norm, &e->obj);
    if (rc == HERR_OK) {
        e->shm = (pipe_shm *)e->obj.base;
        e->reads = (mode & 3) == 0;
        // One way only: the client writes into an inbound pipe, reads an outbound one.
        if ((mode & 3) > 1 || e->reads != (e->shm->omode == 1))
            rc = HERR_ACCESS_DENIED;
        else
            rc = join_locked(e->shm, e);
        if (rc)
            host_obj_release(&e->obj);
    }
    host_nslock_release();
    if (rc) {
        host_pipe_end_drop(e, hh);
        return rc;
    }
    host_wake(&e->shm->conn_seq, INT32_MAX);
    if (action)
        *action = 1;                         // the pipe existed
    *h = hh;
    return HERR_OK;
}

uint16_t host_DosWaitNmPipe(const char *name, uint32_t timeout)
{
    char norm[HOST_NAMELEN];
    uint16_t rc = host_pipe_norm(name, norm);
    if (rc)
        return rc;
    if ((rc = host_attach()))
        return rc;
    host_obj o = {-1, nullptr, 0, {}};
    if ((rc = host_nslock_take()) == HERR_OK)
        rc = open_live(norm, &o);
    host_nslock_release();
    if (rc)
        return rc;
    auto *s = (pipe_shm *)o.base;
    uint32_t ms = timeout ? timeout : s->timeout;
    uint64_t end = host_now_ns() + (uint64_t)ms * 1000000u;
    for (bool said = false;; said = true) {
        uint32_t seq = s->conn_seq.load();
        if (listening_or_gone(s))
            break;
        if (auto fn = busy_hook.load(); fn && !said)
            fn(name);
        uint64_t t = host_now_ns();
        if (ms != UINT32_MAX && t >= end) {
            rc = HERR_SEM_TIMEOUT;
            break;
        }
        if ((rc = host_wait_over()))
            break;
        long slice = ms == UINT32_MAX ? PIPE_SLICE_US : (long)std::min<uint64_t>((end - t + 999) / 1000, PIPE_SLICE_US);
        if (!host_wait(&s->conn_seq, seq, slice) && host_pipe_server_gone(s))
            break;
    }
    if (rc == HERR_OK && host_pipe_server_gone(s))
        rc = HERR_FILE_NOT_FOUND;
    host_nslock_take();                          // a release is safe without it
    host_obj_release(&o);
    host_nslock_release();
    return rc;
}
