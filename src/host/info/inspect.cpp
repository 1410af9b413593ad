// Read-only inspection of the objects under the root for rodora-host: each
// file is read and the segment it names attached read-only, never locked, so
// looking takes no hold and cannot keep a dead object alive.
#include "host/admin.h"
#include "host/core/core.h"
#include "host/pipe/pipe.h"
#include "host/queue/queue.h"
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Fills o from the file's header and, for pipes and queues, their counters,
// which their rooms read (pipe/inspect.cpp, queue/inspect.cpp).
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
        if (o->kind == HOST_KIND_PIPE)
            host_pipe_look(&h, m, o);
        else if (o->kind == HOST_KIND_QUEUE)
            host_que_look(&h, m, o);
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
