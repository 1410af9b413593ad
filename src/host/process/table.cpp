// Host processes: a table of 4096 slots in the root's live segment, which
// <root>/.procs names (core/shm.cpp); the same segment holds the trace area. A
// process owns its slot by an open-file-description write lock on byte i of
// .procs, which the kernel drops when the process dies, however it dies; so
// liveness never depends on Linux pids, which recycle. The life a token names
// is a second lock, on a byte past 4 GiB that stands for (slot, generation):
// what the table says of a slot's generation can be rewritten by anyone who
// may write it, a lock only by its holder. Locks need no bytes of the file,
// which holds only the segment's header: the first process of the root makes
// the segment, the last one to end takes it with it.
// Orderings: a process fills its slot, then bumps the generation (seq_cst, a
// release) and takes that life's lock; a reader loads the generation with
// acquire, then asks after that life's lock, so a slot it finds alive holds
// what its process wrote. The locks are the kernel's, their system calls
// order what comes before them.
#include "host/core/syscall.h"
#include "host/process/process.h"
#include "host/admin.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr off_t WITNESS_BASE = (off_t)1 << 32;  // lock bytes of (slot, generation)
constexpr uint16_t LIVE_VERSION = 1;
constexpr uint16_t LIVE_KIND = 'P';

struct live_seg {                        // the root's live segment
    uint64_t nonce;                      // the header's nonce
    uint64_t pad[7];
    host_proc procs[HOST_MAX_PROCS];
    alignas(64) unsigned char trace[HOST_TRACE_AREA];
};

std::mutex attach_mu;
live_seg *live;                          // attached once, kept in forked children
host_proc *procs;                        // its table
int lock_fd = -1;                        // holds our slot's lock
uint16_t parent_pid;                     // set in a forked child
std::atomic<uint16_t> next_tid{2};
thread_local uint16_t tls_tid;


off_t witness(unsigned slot, uint32_t gen)
{
    return WITNESS_BASE + (off_t)slot * 65536 + (gen & 0xffff);
}

void fill_slot(host_proc *p)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    p->lpid = (uint32_t)getpid();
    p->ppid = parent_pid;
    p->nthreads = 1;
    p->started = (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
    ssize_t n = readlink("/proc/self/exe", p->modname, sizeof p->modname - 1);
    p->modname[n > 0 ? n : 0] = 0;
}

// Attaches the live segment .procs names; false when it is gone (every
// process of the root ended) or is not ours.
bool attach_live(int fd)
{
    host_filehdr h;
    void *m = nullptr;
    if (host_shm_header(fd, &h) && h.kind == LIVE_KIND && h.version == LIVE_VERSION
        && h.size == sizeof(live_seg) && host_shm_attach(&h, false, &m) == HERR_OK) {
        live = (live_seg *)m;
        return true;
    }
    return false;
}

// With the namespace lock held: attaches the live segment, or makes it afresh.
uint16_t find_live(int fd)
{
    if (attach_live(fd))
        return HERR_OK;
    host_filehdr h;
    void *m = nullptr;
    host_shm_drop_made(fd);              // a maker killed before it was done
    h = {};
    h.version = LIVE_VERSION;
    h.kind = LIVE_KIND;
    h.size = sizeof(live_seg);
    snprintf(h.name, sizeof h.name, ".procs");
    struct stat st;
    uint16_t rc = host_sys.fstat(fd, &st) != 0 ? host_errno(errno) : HERR_OK;
    if (!rc && (size_t)st.st_size < sizeof h && host_sys.ftruncate(fd, sizeof h) != 0)
        rc = host_errno(errno);
    if (!rc && (size_t)st.st_size < sizeof h)
        rc = host_reserve(fd, sizeof h);
    if (rc || (rc = host_shm_make(fd, &h, &m)))
        return rc;
    live = (live_seg *)m;
    return HERR_OK;
}

// The root's live segment was made in another IPC namespace and processes
// there still hold slots: nothing of the root can be reached from here, and
// making a table of our own would split the root in two. (With no slot
// held, the old segments are gone with their users and a fresh table is
// made here.)
bool other_namespace(int fd)
{
    host_filehdr h;
    uint32_t ns = host_ipc_ns();
    return host_shm_header(fd, &h) && h.kind == LIVE_KIND && h.ipcns && ns && h.ipcns != ns
           && host_bytes_held(fd, 0, HOST_MAX_PROCS);
}

// First use of the root by this process. The live segment is made only
// with the namespace lock held (may_make); without it, a segment that is not
// there is HERR_FILE_NOT_FOUND.
uint16_t attach_locked(bool may_make)
{
    int root;
    uint16_t rc = host_root(&root);
    if (rc)
        return rc;
    int fd = host_open_private(root, ".procs");
    if (fd < 0)
        return host_errno(errno);
    if (other_namespace(fd))
        rc = HERR_OTHER_IPC_NAMESPACE;
    else if (!live && !may_make && !attach_live(fd))
        rc = HERR_FILE_NOT_FOUND;
    else if (!live)
        rc = find_live(fd);
    if (rc) {
        close(fd);
        return rc;
    }
    procs = live->procs;
    unsigned start = (unsigned)getpid() % HOST_MAX_PROCS;
    for (unsigned k = 0; k < HOST_MAX_PROCS; k++) {
        unsigned i = (start + k) % HOST_MAX_PROCS;
        if (!host_byte_lock(fd, i, F_WRLCK))
            continue;
        host_proc *p = &procs[i];
        fill_slot(p);                    // before the generation that publishes it
        host_self.gen = (p->gen.fetch_add(1) + 1) & 0xffff;
        if (!host_byte_lock(fd, witness(i, host_self.gen), F_WRLCK)) {
            host_byte_lock(fd, i, F_UNLCK);
            continue;                    // a dead life's lock still there: take another slot
        }
        lock_fd = fd;
        host_self.pid.store((uint16_t)(i + 1), std::memory_order_release);
        return HERR_OK;
    }
    close(fd);
    return HERR_TOO_MANY_OPEN;
}

std::atomic<uint32_t> passed_ns;         // the IPC namespace whose check last passed

} // namespace

host_life host_self;

uint16_t host_root_ipcns(void)
{
    uint32_t ns = host_ipc_ns();
    if (ns && ns == passed_ns.load(std::memory_order_relaxed))
        return HERR_OK;
    int root;
    uint16_t rc = host_root(&root);
    if (rc)
        return rc;
    int fd = host_sys.openat(root, ".procs", O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return HERR_OK;                  // no table yet: nothing lives anywhere
    bool other = other_namespace(fd);
    close(fd);
    if (other)
        return HERR_OTHER_IPC_NAMESPACE;
    passed_ns.store(ns, std::memory_order_relaxed);
    return HERR_OK;
}

void host_proc_forget(void)
{
    // The child shares the parent's open descriptions; ours must be new.
    parent_pid = host_self.pid.load();
    host_self.pid.store(0);
    if (lock_fd >= 0)
        close(lock_fd);
    lock_fd = -1;
    new (&attach_mu) std::mutex();
    tls_tid = 1;
    next_tid.store(2);
}

uint16_t host_attach(void)
{
    if (host_self.pid.load(std::memory_order_acquire))
        return HERR_OK;
    {
        host_guard<std::mutex> g(attach_mu);
        uint16_t rc = host_self.pid.load() ? HERR_OK : attach_locked(false);
        if (rc != HERR_FILE_NOT_FOUND)
            return rc;
    }
    // No live segment yet: it is made under the namespace lock (taken
    // before attach_mu, as by every thread that attaches holding it).
    uint16_t rc = host_nslock_take();
    if (!rc) {
        host_guard<std::mutex> g(attach_mu);
        rc = host_self.pid.load() ? HERR_OK : attach_locked(true);
    }
    host_nslock_release();
    return rc;
}

void *host_trace_area(void)
{
    return host_attach() == HERR_OK ? live->trace : nullptr;
}

uint16_t host_token_pid(uint32_t token)
{
    return (uint16_t)(token & 0xffff);
}

bool host_proc_alive(uint32_t token)
{
    uint16_t pid = host_token_pid(token);
    if (pid == 0 || pid > HOST_MAX_PROCS || host_attach() != HERR_OK)
        return false;
    if (token == host_self_token())
        return true;
    // Cannot tell: held, so that a live peer is never declared dead.
    return host_byte_held(lock_fd, witness(pid - 1u, token >> 16));
}

const host_proc *host_proc_slot(uint16_t pid)
{
    if (pid == 0 || pid > HOST_MAX_PROCS || host_attach() != HERR_OK)
        return nullptr;
    return &procs[pid - 1];
}

unsigned host_proc_slots(unsigned *in_use, int32_t *shm_id)
{
    *in_use = 0;
    *shm_id = -1;
    if (!host_self.pid.load(std::memory_order_acquire))
        return HOST_MAX_PROCS;
    for (unsigned pid = 1; pid <= HOST_MAX_PROCS; pid++) {
        uint32_t gen = procs[pid - 1].gen.load(std::memory_order_acquire);
        if (gen && host_proc_alive((gen & 0xffff) << 16 | pid))
            ++*in_use;
    }
    host_filehdr h;
    if (host_shm_header(lock_fd, &h))
        *shm_id = h.id;
    return HOST_MAX_PROCS;
}

uint16_t host_self_tid(void)
{
    if (tls_tid == 0) {
        tls_tid = gettid() == getpid() ? 1 : next_tid.fetch_add(1);
        if (uint16_t pid = host_self_pid())
            __atomic_add_fetch(&procs[pid - 1].nthreads, tls_tid == 1 ? 0 : 1, __ATOMIC_RELAXED);
    }
    return tls_tid;
}
