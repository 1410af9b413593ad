// The host's own Linux calls for making, opening and locking its objects and
// their segments, and for sleeping and waking on a futex, each through an
// entry of one table that a test may replace by name to make the call fail.
// The roads of the pipe and the queue come to the futex only to sleep or to
// wake a sleeper, where one indirect call is nothing beside the kernel's;
// the queue's reader lock to its process-wide barrier only to take a bias.
#pragma once
#include <cstdint>
#include <sys/types.h>

struct stat;
struct flock;
struct shmid_ds;
struct timespec;

// X(name, result, params, args, shape). The shape tells how the call says it
// failed: NEG, -1 and errno; MAP, (void *)-1 and errno; RET, the errno as its
// result; FREE, -1 and errno while what it lets go is gone all the same.
#define HOST_SYSCALLS(X)                                                                        \
    X(openat, int, (int dir, const char *path, int flags, mode_t mode),                        \
      (dir, path, flags, mode), NEG)                                                            \
    X(fstat, int, (int fd, struct stat *st), (fd, st), NEG)                                    \
    X(fstatat, int, (int dir, const char *path, struct stat *st, int flags),                   \
      (dir, path, st, flags), NEG)                                                              \
    X(mkdirat, int, (int dir, const char *path, mode_t mode), (dir, path, mode), NEG)          \
    X(linkat, int, (int from, const char *old, int to, const char *path, int flags),           \
      (from, old, to, path, flags), NEG)                                                        \
    X(unlinkat, int, (int dir, const char *path, int flags), (dir, path, flags), NEG)          \
    X(flock, int, (int fd, int op), (fd, op), NEG)                                             \
    X(fcntl, int, (int fd, int cmd, struct flock *fl), (fd, cmd, fl), NEG)                     \
    X(ftruncate, int, (int fd, off_t len), (fd, len), NEG)                                     \
    X(pread, ssize_t, (int fd, void *buf, size_t n, off_t at), (fd, buf, n, at), NEG)          \
    X(pwrite, ssize_t, (int fd, const void *buf, size_t n, off_t at), (fd, buf, n, at), NEG)   \
    X(posix_fallocate, int, (int fd, off_t at, off_t len), (fd, at, len), RET)                 \
    X(shmget, int, (int key, size_t size, int flags), (key, size, flags), NEG)                 \
    X(shmat, void *, (int id, const void *at, int flags), (id, at, flags), MAP)                \
    X(shmdt, int, (const void *at), (at), FREE)                                                 \
    X(shmctl, int, (int id, int cmd, struct shmid_ds *ds), (id, cmd, ds), NEG)                 \
    X(futex, long, (uint32_t *word, int op, uint32_t val, const struct timespec *tp),          \
      (word, op, val, tp), NEG)                                                              \
    X(membarrier, int, (int cmd, unsigned flags, int cpu), (cmd, flags, cpu), NEG)

struct host_syscalls {
#define HOST_SYS_FIELD(name, result, params, args, shape) result(*name) params;
    HOST_SYSCALLS(HOST_SYS_FIELD)
#undef HOST_SYS_FIELD
};

extern host_syscalls host_sys;           // the entries in force

// Replaces the entry called name with fn (null: its own again) and returns
// the one it had; a null name puts every entry back. Null when there is no
// such entry.
void *host_syscall_set(const char *name, void *fn);
void *host_syscall_get(const char *name);
// The entries' names in the table's order, null after the last.
const char *host_syscall_name(unsigned i);
