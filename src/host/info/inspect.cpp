// Read-only inspection of the objects under the root for rodora-host: each
// file is read and the segment it names attached read-only, never locked, so
// looking takes no hold and cannot keep a dead object alive.
#include "host/process/process.h"
#include "host/admin.h"
#include "host/pipe/pipe.h"
#include "host/queue/queue.h"
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
void look_pipe(const void *base, host_objinfo *o)
{
    auto *s = (const pipe_shm *)base;
    o->pipe_state = s->state.load();
    uint64_t head = s->head.load(), tail = s->tail.load();
    o->pipe_waiting = head > tail ? head - tail : 0;
    uint32_t srv = s->server.load(), cli = s->client.load();
    o->pipe_server = srv && host_proc_alive(srv) ? host_token_pid(srv) : 0;
    o->pipe_client = cli && host_proc_alive(cli) ? host_token_pid(cli) : 0;
}

void look_queue(const void *base, host_objinfo *o)
{
    auto *q = (const que_hdr *)base;
    uint32_t enq = q->enq.load(), deq = __atomic_load_n(&q->deq, __ATOMIC_RELAXED);
    o->queue_waiting = enq - deq;
    o->queue_owner = host_proc_alive(q->owner) ? host_token_pid(q->owner) : 0;
    o->queue_closed = q->closed.load() != 0;
}

// Fills o from the file's header and, for pipes and queues, their counters.
void look(int fd, host_objinfo *o)
{
    o->held = host_byte_held(fd, 0);
    host_filehdr h;
    if (!host_shm_header(fd, &h))
        return;
    o->valid = true;
    o->size = h.size;
    o->shm_id = h.id;
    memcpy(o->name, h.name, sizeof o->name);
    o->name[sizeof o->name - 1] = 0;
    void *m;
    if (h.size < sizeof(host_objhdr) || host_shm_attach(&h, true, &m) != HERR_OK)
        return;                          // gone with its last holder
    auto *s = (const host_objhdr *)m;
    if (s->magic == HOST_MAGIC && s->size == h.size && s->version == h.version) {
        if (o->kind == HOST_KIND_PIPE && h.version == PIPE_LAYOUT && o->size >= sizeof(pipe_shm))
            look_pipe(m, o);
        else if (o->kind == HOST_KIND_QUEUE && h.version == QUE_VERSION && o->size >= sizeof(que_hdr))
            look_queue(m, o);
    }
    host_shm_detach(m);
}
} // namespace

namespace {
struct inspect_ctx {
    void (*fn)(const host_objinfo *, void *);
    void *arg;
    unsigned n;
};

void inspect_one(int root, const char *f, void *arg)
{
    auto *x = (inspect_ctx *)arg;
    int fd = openat(root, f, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;                          // removed meanwhile
    struct stat st;
    host_objinfo o = {};
    o.shm_id = -1;
    memcpy(o.file, f, HOST_FILE_LEN + 1);
    o.kind = f[0];
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        look(fd, &o);
        x->fn(&o, x->arg);
        x->n++;
    }
    close(fd);
}
} // namespace

unsigned host_inspect_all(void (*fn)(const host_objinfo *, void *), void *arg, uint16_t *rc)
{
    inspect_ctx x = {fn, arg, 0};
    *rc = host_obj_scan(false, inspect_one, &x);
    return x.n;
}

bool host_pipe_peer(uint16_t h, uint16_t *pid, uint32_t *lpid, char mod[HOST_MODLEN])
{
    pipe_end *e = host_pipe_end(h);
    if (!e || !e->server)
        return false;
    // The client named itself as it joined, so one that already left is
    // still known; a connection counts once the state says connected.
    const pipe_shm *s = e->shm;
    uint32_t st = s->state.load(std::memory_order_acquire);
    if ((st != NP_CONNECTED && st != NP_CLOSING) || !s->joined)
        return false;
    *pid = host_token_pid(s->joined);
    *lpid = s->joined_lpid;
    memcpy(mod, s->joined_mod, HOST_MODLEN);
    mod[HOST_MODLEN - 1] = 0;
    return true;
}
