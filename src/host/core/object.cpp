// Named shared objects: one file per object under the root, naming the
// System V segment that holds the object's bytes (shm.cpp); every holder
// attaches the segment. A hold is a shared lock on byte 0 of the file through
// the holder's own open description, so the kernel forgets it at death and
// "does anyone hold this" is one F_OFD_GETLK. Create builds the object under
// a temporary name and publishes it with link(), which fails if the name is
// taken. Everything here runs with the namespace lock held, so a temporary
// found while holding it belongs to a creator that died building it, and an
// open cannot race the last close. The file is read, never mapped: cutting
// or rewriting it fails later opens and leaves the holders be.
#include "host/admin.h"
#include "host/core/core.h"
#include "host/core/syscall.h"
#include "host/process/process.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

uint16_t host_reserve(int fd, size_t size)
{
    int e;
    do
        e = host_sys.posix_fallocate(fd, 0, (off_t)size);
    while (e == EINTR);
    return host_errno(e);
}

namespace {
constexpr uint64_t TEMP_LOOK_NS = 1000000000;   // opens look for dead creators' temporaries this often
uint64_t temps_looked;                   // guarded by the namespace lock

bool held_by_others(int fd)
{
    return host_byte_held(fd, 0);        // cannot tell: held, and kept
}

// Opens the object file if it is a regular file of ours; -1 otherwise.
int open_file(int root, const char *file, struct stat *st)
{
    int fd = host_sys.openat(root, file, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (host_sys.fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_uid != geteuid()) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// A temporary whose creator is gone (no one holds it) is removed.
void drop_dead_temp(int root, const char *f, void *)
{
    if (strncmp(f, ".new-", 5) != 0)
        return;
    struct stat st;
    int fd = open_file(root, f, &st);
    if (fd < 0)
        return;
    if (!held_by_others(fd)) {
        host_shm_drop_made(fd);
        host_sys.unlinkat(root, f, 0);
    }
    close(fd);
}

void sweep_temps(bool now)
{
    uint64_t t = host_now_ns();
    if (!now && temps_looked && t - temps_looked < TEMP_LOOK_NS)
        return;
    temps_looked = t;
    host_obj_scan(true, drop_dead_temp, nullptr);
}

// A name whose file no live process holds is stale: remove it.
void reclaim_stale(int root, const char *file)
{
    struct stat st;
    int fd = open_file(root, file, &st);
    if (fd < 0)
        return;
    if (!held_by_others(fd))
        host_sys.unlinkat(root, file, 0);
    close(fd);
}
} // namespace

namespace {
// The segment o is attached to is the object of the header h: kind, layout
// and name agree in both.
bool same_object(const host_obj *o, const host_filehdr *h)
{
    auto *s = (const host_objhdr *)o->base;
    return s->magic == HOST_MAGIC && s->version == h->version && s->kind == h->kind
           && s->size == h->size && strncmp(s->name, h->name, HOST_NAMELEN) == 0;
}
} // namespace

uint16_t host_obj_create(char kind, uint16_t version, const char *norm, size_t size,
                         host_obj_init init, void *arg, host_obj *o)
{
    int root;
    uint16_t rc = host_nslock_held();
    if (rc || (rc = host_root(&root)) || (rc = host_root_ipcns()))
        return rc;
    if (size < sizeof(host_objhdr))
        return HERR_INVALID_PARAMETER;
    host_name_file(kind, norm, o->file);
    reclaim_stale(root, o->file);
    sweep_temps(true);
    char tmp[HOST_FILE_MAX + 32];
    snprintf(tmp, sizeof tmp, ".new-%d-%s", (int)getpid(), o->file);
    host_sys.unlinkat(root, tmp, 0);
    int fd = host_sys.openat(root, tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return host_errno(errno);
    host_filehdr h = {};
    h.version = version;
    h.kind = (uint16_t)kind;
    h.size = size;
    snprintf(h.name, sizeof h.name, "%s", norm);
    o->base = nullptr;
    if (!host_byte_lock(fd, 0, F_RDLCK)) {
        rc = host_errno(errno);
        goto fail;
    }
    if ((rc = host_reserve(fd, sizeof h)) || (rc = host_shm_make(fd, &h, &o->base)))
        goto fail;
    o->fd = fd;
    o->size = size;
    {
        auto *s = (host_objhdr *)o->base;
        s->magic = HOST_MAGIC;
        s->version = version;
        s->kind = (uint16_t)kind;
        s->size = size;
        memcpy(s->name, h.name, sizeof s->name);
    }
    if (init)
        init(o->base, arg);
    if (host_sys.linkat(root, tmp, root, o->file, 0) != 0) {
        rc = errno == EEXIST ? HERR_ALREADY_EXISTS : host_errno(errno);
        goto fail;
    }
    host_sys.unlinkat(root, tmp, 0);
    return HERR_OK;
fail:
    host_shm_detach(o->base);
    o->base = nullptr;
    close(fd);
    host_sys.unlinkat(root, tmp, 0);
    return rc;
}

uint16_t host_obj_open(char kind, uint16_t version, const char *norm, host_obj *o)
{
    int root;
    uint16_t rc = host_nslock_held();
    if (rc || (rc = host_root(&root)) || (rc = host_root_ipcns()))
        return rc;
    sweep_temps(false);
    host_name_file(kind, norm, o->file);
    struct stat st;
    int fd = open_file(root, o->file, &st);
    if (fd < 0)
        return errno == ENOENT ? HERR_FILE_NOT_FOUND : host_errno(errno);
    if (!held_by_others(fd)) {           // left by the dead: gone
        host_sys.unlinkat(root, o->file, 0);
        close(fd);
        return HERR_FILE_NOT_FOUND;
    }
    host_filehdr h;
    if (!host_shm_header(fd, &h) || h.version != version || h.kind != (uint16_t)kind
        || strncmp(h.name, norm, HOST_NAMELEN) != 0 || h.size < sizeof(host_objhdr)) {
        close(fd);
        return HERR_BAD_FORMAT;
    }
    if ((rc = host_shm_attach(&h, false, &o->base))) {
        close(fd);
        return rc;
    }
    o->fd = fd;
    o->size = (size_t)h.size;
    if (!same_object(o, &h)) {
        host_obj_close(o);
        return HERR_BAD_FORMAT;
    }
    if (!host_byte_lock(fd, 0, F_RDLCK)) {
        rc = host_errno(errno);
        host_obj_close(o);
        return rc;
    }
    return HERR_OK;
}

bool host_obj_others_hold(const host_obj *o)
{
    return held_by_others(o->fd);
}

void host_obj_unlink(const host_obj *o)
{
    int root;
    if (host_root(&root) != HERR_OK)
        return;
    struct stat mine, there;
    if (host_sys.fstat(o->fd, &mine) == 0
        && host_sys.fstatat(root, o->file, &there, AT_SYMLINK_NOFOLLOW) == 0
        && mine.st_ino == there.st_ino && mine.st_dev == there.st_dev)
        host_sys.unlinkat(root, o->file, 0);
}

void host_obj_close(host_obj *o)
{
    host_shm_detach(o->base);
    if (o->fd >= 0)
        close(o->fd);
    o->base = nullptr;
    o->fd = -1;
}

void host_obj_release(host_obj *o)
{
    if (!host_obj_others_hold(o))
        host_obj_unlink(o);
    host_obj_close(o);
}

uint16_t host_obj_scan(bool temps, void (*fn)(int root, const char *file, void *arg), void *arg)
{
    int root;
    uint16_t rc = host_root(&root);
    if (rc)
        return rc;
    int dfd = host_sys.openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    DIR *d = dfd >= 0 ? fdopendir(dfd) : nullptr;
    if (!d) {
        rc = host_errno(errno);
        if (dfd >= 0)
            close(dfd);
        return rc;
    }
    while (struct dirent *e = readdir(d)) {
        const char *f = e->d_name;
        bool obj = f[0] && f[1] == '-' && strlen(f) == HOST_FILE_LEN;
        if (obj || (temps && strncmp(f, ".new-", 5) == 0))
            fn(root, f, arg);
    }
    closedir(d);
    return HERR_OK;
}

namespace {
struct sweep_ctx {
    void (*report)(const char *, const char *, void *);
    void *arg;
    unsigned n;
};

void sweep_one(int root, const char *f, void *arg)
{
    auto *x = (sweep_ctx *)arg;
    struct stat st;
    int fd = open_file(root, f, &st);
    if (fd < 0)
        return;
    if (!held_by_others(fd)) {
        host_filehdr h;
        if (!host_shm_header(fd, &h))
            h.name[0] = 0;
        if (f[0] == '.')
            host_shm_drop_made(fd);      // a temporary: what its dead creator made
        if (host_sys.unlinkat(root, f, 0) == 0) {
            x->n++;
            if (x->report)
                x->report(f, h.name, x->arg);
        }
    }
    close(fd);
}
} // namespace

unsigned host_obj_sweep(void (*report)(const char *, const char *, void *), void *arg)
{
    sweep_ctx x = {report, arg, 0};
    if (host_nslock_take() == HERR_OK)
        host_obj_scan(true, sweep_one, &x);
    host_nslock_release();
    return x.n;
}
