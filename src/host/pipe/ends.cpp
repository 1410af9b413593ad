// Named pipes: this process's ends. Every end is listed, so that a forked
// child can let go of the ends it inherited; DosClose ends the pipe (server)
// or one client's connection and frees the end.
#include "host/services.h"
#include "host/admin.h"
#include "host/process/process.h"
#include "host/pipe/pipe.h"
#include "frame/host.h"
#include <new>
#include <pthread.h>

namespace {
pthread_mutex_t ends_mu = PTHREAD_MUTEX_INITIALIZER;   // a plain lock: nothing here throws
pipe_end *ends;                              // every end of this process
} // namespace

void host_pipe_forget(void)
{
    // A forked child holds no pipe: drop the inherited attachments and holds
    // (closing our copy of a descriptor leaves the parent's lock in place).
    for (pipe_end *e = ends, *n; e; e = n) {
        n = e->next;
        host_obj_close(&e->obj);
        delete e;
    }
    ends = nullptr;
    ends_mu = PTHREAD_MUTEX_INITIALIZER;
    host_pipe_unwatch();
}

pipe_end *host_pipe_end(uint16_t h)
{
    return (pipe_end *)host_handle_obj(h, HOST_H_PIPE);
}

pipe_end *host_pipe_end_new(void)
{
    auto *e = new (std::nothrow) pipe_end{};
    if (!e)
        return nullptr;
    e->obj.fd = -1;
    host_pipe_spin_init(&e->spin);
    pthread_mutex_lock(&ends_mu);
    e->next = ends;
    ends = e;
    pthread_mutex_unlock(&ends_mu);
    return e;
}

void host_pipe_end_free(pipe_end *e)
{
    pthread_mutex_lock(&ends_mu);
    for (pipe_end **p = &ends; *p; p = &(*p)->next)
        if (*p == e) {
            *p = e->next;
            break;
        }
    pthread_mutex_unlock(&ends_mu);
    delete e;
}

uint16_t host_pipe_norm(const char *name, char norm[HOST_NAMELEN])
{
    return host_name_norm(name, "\\PIPE\\", norm);
}

bool host_pipe_server_gone(const pipe_shm *s)
{
    uint32_t t = s->server.load();
    return t == 0 || !host_proc_alive(t);
}

void host_pipe_wake_all(pipe_shm *s)
{
    s->conn_seq.fetch_add(1);
    s->data_seq.fetch_add(1);
    s->room_seq.fetch_add(1);
    host_wake(&s->conn_seq, INT32_MAX);
    host_wake(&s->data_seq, INT32_MAX);
    host_wake(&s->room_seq, INT32_MAX);
}

uint16_t host_DosClose(uint16_t h)
{
    pipe_end *e = host_pipe_end(h);
    if (!e)
        return HERR_INVALID_HANDLE;
    host_pipe_unwatch();
    pipe_shm *s = e->shm;
    // A close always lets go: an end kept for want of the lock would hold
    // the pipe for ever. Opens and connects fail meanwhile, so nothing can
    // join the pipe while it closes unlocked.
    host_nslock_take();
    if (e->server) {
        s->server.store(0);
        s->state.store(NP_CLOSING);
        host_obj_unlink(&e->obj);            // the name is free for a new pipe at once
    } else if (s->gen.load() == e->gen && s->state.load() == NP_CONNECTED) {
        s->state.store(NP_CLOSING);
        s->client.store(0);
    }
    host_pipe_wake_all(s);
    host_obj_release(&e->obj);
    host_nslock_release();
    host_handle_free(h);
    host_pipe_end_free(e);
    return HERR_OK;
}

uint16_t host_pipe_end_make(pipe_end **e, uint16_t *hh)
{
    uint16_t rc = host_attach();
    if (rc)
        return rc;
    if (!(*e = host_pipe_end_new()))
        return HERR_NO_MEMORY;
    if ((rc = host_handle_new(HOST_H_PIPE, *e, hh)))
        host_pipe_end_free(*e);
    return rc;
}

void host_pipe_end_drop(pipe_end *e, uint16_t hh)
{
    host_handle_free(hh);
    host_pipe_end_free(e);
}
