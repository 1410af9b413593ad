// Read-only inspection of the object files under the root for rodora-host:
// each file is opened and mapped read-only, never locked, so looking takes
// no hold and cannot keep a dead object alive.
#include "host/inspect.h"
#include "host/pipe.h"
#include "host/queue.h"
#include "frame/host.h"
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Asks the kernel whether a write lock on byte 0 could be granted, without placing it. A write
// lock conflicts with shared and exclusive holds alike, so either kind shows up.
bool held_by_anyone(int fd)
{
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    int r;
    do
        r = fcntl(fd, F_OFD_GETLK, &fl);
    while (r != 0 && errno == EINTR);
    // With no conflicting lock the kernel sets l_type to F_UNLCK. A failed query counts as held,
    // so an unanswered question never reports an object as free.
    return r != 0 || fl.l_type != F_UNLCK;
}

void look_pipe(const void *base, host_objinfo *o)
{
    auto *s = (const pipe_shm *)base;
    o->pipe_state = s->state.load();
    uint64_t head = s->head.load(), tail = s->tail.load();
    // The two counters are loaded one after the other while the pipe may be in use, so tail can
    // pass the older head. Head read as 100 and tail as 150 gives 0, not a huge unsigned
    // difference.
    o->pipe_waiting = head > tail ? head - tail : 0;
    uint32_t srv = s->server.load(), cli = s->client.load();
    o->pipe_server = srv && host_proc_alive(srv) ? host_token_pid(srv) : 0;
    o->pipe_client = cli && host_proc_alive(cli) ? host_token_pid(cli) : 0;
}

void look_queue(const void *base, host_objinfo *o)
{
    auto *q = (const que_hdr *)base;
    uint32_t enq = q->enq.load(), deq = __atomic_load_n(&q->deq, __ATOMIC_RELAXED);
    // Unsigned subtraction stays right when the counters wrap: enq 2 and deq 0xFFFFFFFF give 3.
    o->queue_waiting = enq - deq;
    o->queue_owner = host_proc_alive(q->owner) ? host_token_pid(q->owner) : 0;
    o->queue_closed = q->closed.load() != 0;
}

// Fills o from the file's header and, for pipes and queues, their counters.
void look(int fd, const struct stat *st, host_objinfo *o)
{
    o->held = held_by_anyone(fd);
    o->size = (uint64_t)st->st_size;
    // Reading a header from a shorter file could touch pages beyond its end; such a file keeps
    // valid false and only its size and held state are reported.
    if ((size_t)st->st_size < sizeof(host_objhdr))
        return;
    void *m = mmap(nullptr, (size_t)st->st_size, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED)
        return;
    auto *h = (const host_objhdr *)m;
    if (h->magic == HOST_MAGIC && h->size == (uint64_t)st->st_size) {
        o->valid = true;
        memcpy(o->name, h->name, sizeof o->name);
        o->name[sizeof o->name - 1] = 0;
        // Layout version and size are both checked before the cast. An object that fails either
        // stays valid with its name, its counters left at zero.
        if (o->kind == HOST_KIND_PIPE && h->version == PIPE_LAYOUT && o->size >= sizeof(pipe_shm))
            look_pipe(m, o);
        else if (o->kind == HOST_KIND_QUEUE && h->version == QUE_VERSION && o->size >= sizeof(que_hdr))
            look_queue(m, o);
    }
    munmap(m, (size_t)st->st_size);
}
} // namespace

unsigned host_inspect_all(void (*fn)(const host_objinfo *, void *), void *arg, uint16_t *rc)
{
    int root;
    if ((*rc = host_root(&root)))
        return 0;
    // Opens the directory anew because closedir closes the descriptor it was given, and root must
    // stay open.
    int dfd = openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = dfd >= 0 ? fdopendir(dfd) : nullptr;
    if (!d) {
        *rc = host_errno(errno);
        if (dfd >= 0)
            close(dfd);
        return 0;
    }
    unsigned n = 0;
    while (struct dirent *e = readdir(d)) {
        const char *f = e->d_name;
        // Testing f[0] first keeps f[1] inside the string; the exact length also bounds the copy
        // into o.file below, zero byte included.
        if (!f[0] || f[1] != '-' || strlen(f) != HOST_FILE_LEN)
            continue;
        int fd = openat(root, f, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd < 0)
            continue;                    // removed meanwhile
        host_objinfo o = {};
        memcpy(o.file, f, HOST_FILE_LEN + 1);
        o.kind = f[0];
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            look(fd, &st, &o);
            fn(&o, arg);
            n++;
        }
        close(fd);
    }
    closedir(d);
    return n;
}

bool host_pipe_peer(uint16_t h, uint16_t *pid, uint32_t *lpid, char mod[104])
{
    pipe_end *e = host_pipe_end(h);
    if (!e || !e->server)
        return false;
    // The token is loaded once, so the slot looked up and the pid returned belong to the same
    // client even if the field changes meanwhile.
    uint32_t cli = e->shm->client.load();
    const host_proc *p = cli ? host_proc_slot(host_token_pid(cli)) : nullptr;
    if (!p)
        return false;
    *pid = host_token_pid(cli);
    *lpid = p->lpid;
    memcpy(mod, p->modname, 104);
    mod[103] = 0;
    return true;
}
