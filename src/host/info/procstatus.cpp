// DosQProcStatus: a picture of the live host processes of the root, with
// the named objects each one holds. What a process holds is read from its
// open files (/proc/<pid>/fd): every hold of an object is an open file under
// the root, so nothing has to be published for it. Layout: frame/procstatus.h,
// described in docs/formats.md, section "Process-status data".
#include "host/services.h"
#include "host/admin.h"
#include "host/process/process.h"
#include "frame/host.h"
#include "frame/procstatus.h"
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
struct ps_out {
    unsigned char *buf;
    uint32_t len, used;
    bool full;                           // something did not fit
};

// A record of n bytes at the end of the data, its type and length set.
unsigned char *take(ps_out *o, uint16_t type, uint32_t n)
{
    if (o->full || n > 0xFFFF || o->used + n > o->len) {
        o->full = true;
        return nullptr;
    }
    unsigned char *p = o->buf + o->used;
    memset(p, 0, n);
    put_le16(p + PS_TYPE, type);
    put_le16(p + PS_LEN, (uint16_t)n);
    o->used += n;
    return p;
}

unsigned kind_index(char kind)
{
    switch (kind) {
    case HOST_KIND_PIPE: return 0;
    case HOST_KIND_QUEUE: return 1;
    case HOST_KIND_SEM: return 2;
    case HOST_KIND_SHRSEG: return 3;
    default: return 4;
    }
}

// The object file that descriptor fd of process lpid has open, if it is one
// under the root: its kind and its host name. False for anything else.
bool fd_object(uint32_t lpid, const char *fd, const char *root, char *kind,
               char name[HOST_NAMELEN])
{
    char link[300], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/%u/fd/%s", (unsigned)lpid, fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = 0;
    if (char *del = strstr(target, " (deleted)"))
        *del = 0;                        // released by name, still held
    size_t rl = strlen(root);
    const char *file = target + rl + 1;
    if (strncmp(target, root, rl) != 0 || target[rl] != '/')
        return false;
    // The creator's hold is the file it built as .new-<pid>-<file> and then
    // published under <file>: the kernel still shows the first name.
    bool built = strncmp(file, ".new-", 5) == 0;
    if (built && (file = strchr(file + 5, '-')))
        file++;
    if (!file || strlen(file) != HOST_FILE_LEN || file[1] != '-')
        return false;
    int f = open(link, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (f < 0)
        return false;
    host_filehdr h;
    struct stat mine, there;
    bool ok = host_shm_header(f, &h);
    if (ok && built) {                   // only while the published name is this file
        char published[PATH_MAX];        // no std::string: nothing here may throw
        int len = snprintf(published, sizeof published, "%s/%s", root, file);
        ok = len > 0 && (size_t)len < sizeof published && fstat(f, &mine) == 0
             && stat(published, &there) == 0 && mine.st_ino == there.st_ino
             && mine.st_dev == there.st_dev;
    }
    close(f);
    if (!ok)
        return false;
    *kind = file[0];
    memcpy(name, h.name, HOST_NAMELEN);
    name[HOST_NAMELEN - 1] = 0;
    return true;
}

// The same object listed already for this process (two holds of one object).
bool listed(const ps_out *o, uint32_t from, char kind, const char *name)
{
    for (uint32_t at = from; at < o->used;) {
        const unsigned char *r = o->buf + at;
        if (r[PSO_KIND] == (unsigned char)kind && strcmp((const char *)r + PS_OBJLEN, name) == 0)
            return true;
        at += le16(r + PS_LEN);
    }
    return false;
}

// Object records for what process lpid holds; counts per kind into counts.
void add_objects(ps_out *o, uint16_t pid, uint32_t lpid, const char *root, uint16_t counts[])
{
    char dir[48];
    snprintf(dir, sizeof dir, "/proc/%u/fd", (unsigned)lpid);
    DIR *d = opendir(dir);
    if (!d)
        return;                          // gone meanwhile, or not ours to look at
    uint32_t from = o->used;
    while (struct dirent *e = readdir(d)) {
        char kind, name[HOST_NAMELEN];
        if (e->d_name[0] == '.' || !fd_object(lpid, e->d_name, root, &kind, name)
            || listed(o, from, kind, name))
            continue;
        unsigned char *r = take(o, PS_OBJECT, PS_OBJLEN + (uint32_t)strlen(name) + 1);
        if (!r)
            break;
        put_le16(r + PSO_PID, pid);
        r[PSO_KIND] = (unsigned char)kind;
        strcpy((char *)r + PS_OBJLEN, name);
        counts[kind_index(kind)]++;
        counts[PS_KINDS]++;
    }
    closedir(d);
}

void add_process(ps_out *o, uint16_t pid, const host_proc *p, const char *root)
{
    char mod[sizeof p->modname];
    memcpy(mod, p->modname, sizeof mod);
    mod[sizeof mod - 1] = 0;
    uint32_t lpid = p->lpid;
    unsigned char *r = take(o, PS_PROCESS, PS_PROCLEN + (uint32_t)strlen(mod) + 1);
    if (!r)
        return;
    put_le16(r + PSP_PID, pid);
    put_le16(r + PSP_PPID, p->ppid);
    put_le32(r + PSP_LPID, lpid);
    put_le32(r + PSP_THREADS, p->nthreads);
    put_le64(r + PSP_STARTED, p->started);
    strcpy((char *)r + PS_PROCLEN, mod);
    uint16_t counts[PS_KINDS + 1] = {};
    add_objects(o, pid, lpid, root, counts);
    for (unsigned k = 0; k <= PS_KINDS; k++)
        put_le16(r + PSP_HELD + 2 * k, counts[k]);
}

// The root's path as the kernel spells it in /proc/<pid>/fd links.
bool root_canonical(char *out, size_t size)
{
    int root;
    if (host_root(&root) != HERR_OK)
        return false;
    char link[48];
    snprintf(link, sizeof link, "/proc/self/fd/%d", root);
    ssize_t n = readlink(link, out, size - 1);
    if (n <= 0)
        return false;
    out[n] = 0;
    return true;
}
} // namespace

// Fills buf with a process record (and its object records) for every live
// process of the root, in host pid order, then an end record.
// HERR_BUFFER_OVERFLOW when that does not fit in len bytes.
uint16_t host_DosQProcStatus(void *buf, uint16_t len)
{
    uint16_t rc = host_attach();
    if (rc)
        return rc;
    char root[PATH_MAX];
    if (!root_canonical(root, sizeof root))
        return HERR_PATH_NOT_FOUND;
    ps_out o = {(unsigned char *)buf, len, 0, false};
    for (unsigned pid = 1; pid <= HOST_MAX_PROCS && !o.full; pid++) {
        const host_proc *p = host_proc_slot((uint16_t)pid);
        uint32_t gen = p ? p->gen.load(std::memory_order_acquire) : 0;
        if (gen && host_proc_alive((gen & 0xffff) << 16 | pid))
            add_process(&o, (uint16_t)pid, p, root);
    }
    take(&o, PS_END, PS_HDRLEN);
    return o.full ? HERR_BUFFER_OVERFLOW : HERR_OK;
}
