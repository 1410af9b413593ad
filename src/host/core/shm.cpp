// System V segments for what the host's processes share. A segment's key is
// ours (a fixed high byte, random low bits) and is written to the file before
// the segment exists; once its maker has attached it the segment is marked
// removed, so it ends by itself when its last user detaches or dies, and its
// key is free again. A maker killed between the two leaves a segment that
// still has its key, which the next look at the file (under the namespace
// lock, which every maker holds from key to removal) finds and removes.
#include "host/admin.h"
#include "host/core/core.h"
#include "host/core/syscall.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/random.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr uint32_t KEY_TAG = 0x52000000;         // high byte of every key of ours
constexpr uint32_t KEY_LOW = 0x00FFFFFF;
constexpr int MAKE_TRIES = 64;                   // keys taken by others before giving up

uint64_t random64(void)
{
    uint64_t v;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) == (ssize_t)sizeof v)
        return v;
    static std::atomic<uint64_t> n;              // no entropy yet: unique enough
    return host_now_ns() * 0x9E3779B97F4A7C15ull ^ (uint64_t)getpid() << 40 ^ ++n;
}

uint16_t write_hdr(int fd, const host_filehdr *h)
{
    ssize_t n;
    do
        n = host_sys.pwrite(fd, h, sizeof *h, 0);
    while (n < 0 && errno == EINTR);
    if (n == (ssize_t)sizeof *h)
        return HERR_OK;
    return n >= 0 ? HERR_NO_MEMORY : host_errno(errno);   // short: the file system is full
}

// Why this thread's last make of a segment failed, in words ("" when it
// did not): the code alone (8) cannot say which of the system's limits was
// reached, and every user of the machine shares them.
thread_local char limit_why[200];

// What the system's limits are now, as the kernel reports them.
bool limits(struct shminfo *si, struct shm_info *use)
{
    return host_sys.shmctl(0, IPC_INFO, (struct shmid_ds *)si) >= 0
           && host_sys.shmctl(0, SHM_INFO, (struct shmid_ds *)use) >= 0;
}

// Names the cause of a failed shmget (or shmat, attach) of size bytes.
// ENOSPC is the count of segments (kernel.shmmni) or the pages of all of
// them (kernel.shmall); ENOMEM the kernel's memory or, again, shmall; EINVAL
// a size above kernel.shmmax.
void note_cause(int e, size_t size, bool attach)
{
    struct shminfo si = {};
    struct shm_info use = {};
    bool known = limits(&si, &use);
    auto page = (unsigned long)sysconf(_SC_PAGESIZE);
    auto pages = (unsigned long)((size + page - 1) / page);
    bool over_all = known && use.shm_tot + pages > si.shmall;
    char *w = limit_why;
    size_t n = sizeof limit_why;
    if (attach && e == ENOMEM)
        snprintf(w, n, "this process has no address space left to attach a shared memory segment");
    else if (e == EINVAL && known && size > si.shmmax)
        snprintf(w, n, "a segment of %zu bytes is above the system's largest (kernel.shmmax = %lu)",
                 size, (unsigned long)si.shmmax);
    else if (e == ENOSPC && !over_all)
        snprintf(w, n, "the system's shared memory segments are all in use (kernel.shmmni = %lu; "
                 "`ipcs -m -c` shows by whom)", (unsigned long)si.shmmni);
    else if ((e == ENOSPC || e == ENOMEM) && over_all)
        snprintf(w, n, "the system's shared memory is all in use (kernel.shmall = %lu pages; "
                 "`ipcs -m -u` shows the use)", (unsigned long)si.shmall);
    else if (e == ENOMEM)
        snprintf(w, n, "the system has no memory left for another shared memory segment");
}

// No room: the system's memory, its shared memory limits or its count of
// segments (kernel.shmmni); the cause is noted for the tools.
// An existing segment that cannot be reached is gone, unless the system had
// no room to attach it.
uint16_t gone_or_no_room(int e)
{
    return host_errno_no_room(e) ? HERR_NO_MEMORY : HERR_FILE_NOT_FOUND;
}

uint16_t no_room(int e, size_t size, bool attach = false)
{
    note_cause(e, size, attach);
    return host_errno_segment(e);
}
} // namespace

uint16_t host_shm_make(int fd, host_filehdr *h, void **base)
{
    h->magic = HOST_MAGIC;
    h->maker = (int32_t)getpid();
    h->ipcns = host_ipc_ns();
    limit_why[0] = 0;
    for (int t = 0; t < MAKE_TRIES; t++) {
        h->key = (int32_t)(KEY_TAG | ((uint32_t)random64() & KEY_LOW));
        h->id = -1;
        h->nonce = random64() | 1;
        if (uint16_t rc = write_hdr(fd, h))
            return rc;
        int id = host_sys.shmget(h->key, h->size, IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0 && errno == EEXIST)
            continue;
        if (id < 0)
            return no_room(errno, h->size);
        void *m = host_sys.shmat(id, nullptr, 0);
        int e = errno;
        host_sys.shmctl(id, IPC_RMID, nullptr);  // from here it ends with its last user
        if (m == (void *)-1)
            return no_room(e, h->size, true);
        memcpy(m, &h->nonce, sizeof h->nonce);
        h->id = id;
        if (uint16_t rc = write_hdr(fd, h)) {
            host_sys.shmdt(m);
            return rc;
        }
        *base = m;
        return HERR_OK;
    }
    return HERR_NO_MEMORY;
}

bool host_shm_header(int fd, host_filehdr *h)
{
    ssize_t n;
    do
        n = host_sys.pread(fd, h, sizeof *h, 0);
    while (n < 0 && errno == EINTR);
    if (n != (ssize_t)sizeof *h || h->magic != HOST_MAGIC)
        return false;
    h->name[HOST_NAMELEN - 1] = 0;
    return true;
}

uint16_t host_shm_attach(const host_filehdr *h, bool rdonly, void **base)
{
    if (h->id < 0)
        return HERR_FILE_NOT_FOUND;      // its maker died before it was done
    if (h->size < sizeof h->nonce)
        return HERR_BAD_FORMAT;
    if (uint32_t ns = host_ipc_ns(); h->ipcns && ns && h->ipcns != ns)
        return HERR_OTHER_IPC_NAMESPACE;   // the id would name nothing, or another's segment
    struct shmid_ds ds;
    if (host_sys.shmctl(h->id, IPC_STAT, &ds) != 0)
        return gone_or_no_room(errno);
    if (ds.shm_segsz != h->size || ds.shm_perm.uid != geteuid())
        return HERR_BAD_FORMAT;          // the id names another segment now
    void *m = host_sys.shmat(h->id, nullptr, rdonly ? SHM_RDONLY : 0);
    if (m == (void *)-1)
        return gone_or_no_room(errno);
    uint64_t nonce;
    memcpy(&nonce, m, sizeof nonce);
    if (nonce != h->nonce) {
        host_sys.shmdt(m);
        return HERR_BAD_FORMAT;
    }
    *base = m;
    return HERR_OK;
}

uint32_t host_ipc_ns(void)
{
    struct stat st;
    return host_sys.fstatat(AT_FDCWD, "/proc/self/ns/ipc", &st, 0) == 0 ? (uint32_t)st.st_ino : 0;
}

const char *host_limit_why(void)
{
    return limit_why;
}

void host_shm_detach(void *base)
{
    if (base)
        host_sys.shmdt(base);
}

void host_shm_drop_made(int fd)
{
    host_filehdr h;
    if (!host_shm_header(fd, &h) || h.id >= 0 || ((uint32_t)h.key & ~KEY_LOW) != KEY_TAG)
        return;                          // nothing made, or marked removed already
    int id = host_sys.shmget(h.key, 0, 0);
    struct shmid_ds ds;
    if (id >= 0 && host_sys.shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_perm.uid == geteuid()
        && ds.shm_cpid == h.maker)
        host_sys.shmctl(id, IPC_RMID, nullptr);
}
