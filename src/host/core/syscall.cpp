// The table of the host's own Linux calls: each entry's own function, which
// calls the kernel (retrying nothing: the callers know which calls an
// interrupt may cut short), and the by-name replacement tests use.
#include "host/core/syscall.h"
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

// The kernel's futex call, which libc does not wrap (wait: 0, woken or the
// word had changed; wake: how many woke).
static long futex(uint32_t *word, int op, uint32_t val, const struct timespec *tp)
{
    return syscall(SYS_futex, word, op, val, tp, nullptr, 0);
}

// The process-wide barrier of the biased lock (bias.cpp), not wrapped either.
static int membarrier(int cmd, unsigned flags, int cpu)
{
    return (int)syscall(SYS_membarrier, cmd, flags, cpu);
}

namespace {
#define HOST_SYS_OWN(name, result, params, args, shape)                          \
    result own_##name params { return ::name args; }
HOST_SYSCALLS(HOST_SYS_OWN)
#undef HOST_SYS_OWN

const host_syscalls own = {
#define HOST_SYS_DEF(name, result, params, args, shape) own_##name,
    HOST_SYSCALLS(HOST_SYS_DEF)
#undef HOST_SYS_DEF
};

struct entry {
    const char *name;
    size_t offset;
};
const entry entries[] = {
#define HOST_SYS_ENT(name, result, params, args, shape) {#name, offsetof(host_syscalls, name)},
    HOST_SYSCALLS(HOST_SYS_ENT)
#undef HOST_SYS_ENT
};

void **slot(const host_syscalls *t, size_t off)
{
    return (void **)((char *)t + off);
}

const entry *find(const char *name)
{
    for (const entry &e : entries)
        if (name && strcmp(e.name, name) == 0)
            return &e;
    return nullptr;
}
} // namespace

host_syscalls host_sys = own;

void *host_syscall_set(const char *name, void *fn)
{
    if (!name) {
        host_sys = own;
        return nullptr;
    }
    const entry *e = find(name);
    if (!e)
        return nullptr;
    void **s = slot(&host_sys, e->offset);
    void *old = *s;
    *s = fn ? fn : *slot(&own, e->offset);
    return old;
}

void *host_syscall_get(const char *name)
{
    const entry *e = find(name);
    return e ? *slot(&host_sys, e->offset) : nullptr;
}

const char *host_syscall_name(unsigned i)
{
    return i < sizeof entries / sizeof entries[0] ? entries[i].name : nullptr;
}
