// The root directory that holds every named object of one host: the path
// chosen once per process, the checks that keep another user out of it, and
// the reason for a refusal, in words, for the tools.
#include "host/admin.h"
#include "host/core/core.h"
#include "host/core/syscall.h"
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::mutex root_mu;
int root_fd = -1;
char root_path[PATH_MAX];
char root_why[PATH_MAX + 96];           // why the root was refused, "" when it was not

uint16_t refuse(uint16_t rc, const char *fmt, unsigned v = 0)
{
    char cause[64];
    snprintf(cause, sizeof cause, fmt, v);
    snprintf(root_why, sizeof root_why, "root %s refused: %s", root_path, cause);
    return rc;
}

// A root must be ours and closed to everybody else; a symlink is not followed.
uint16_t root_check(int fd)
{
    struct stat st;
    if (host_sys.fstat(fd, &st) != 0)
        return host_errno(errno);
    if (!S_ISDIR(st.st_mode))
        return refuse(HERR_ACCESS_DENIED, "not a directory");
    if (st.st_uid != geteuid())
        return refuse(HERR_ACCESS_DENIED, "owned by uid %u", (unsigned)st.st_uid);
    if ((st.st_mode & 077) != 0)
        return refuse(HERR_ACCESS_DENIED, "mode %04o: group or others may enter",
                      (unsigned)(st.st_mode & 07777));
    return HERR_OK;
}

// $XDG_RUNTIME_DIR is the login's per-user directory only when it is a
// directory of ours that nobody else may enter.
bool runtime_dir_ok(const char *dir)
{
    struct stat st;
    return dir && dir[0] == '/' && stat(dir, &st) == 0 && S_ISDIR(st.st_mode)
           && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The path by the rule: $RODORA_HOST, the login's runtime directory, or
// /dev/shm. 0, or the length it would need.
int root_pick(char *out, size_t n)
{
    const char *env = getenv("RODORA_HOST");
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    int k;
    if (env && *env)
        k = snprintf(out, n, "%s", env);
    else if (runtime_dir_ok(xdg))
        k = snprintf(out, n, "%s/rodora", xdg);
    else
        k = snprintf(out, n, "/dev/shm/rodora-%u", (unsigned)geteuid());
    return k < 0 || (size_t)k >= n ? (k < 0 ? 1 : k) : 0;
}

// Chooses the path. A relative $RODORA_HOST would name a different root in
// each working directory, so client and server would miss each other.
uint16_t root_choose(void)
{
    if (root_pick(root_path, sizeof root_path))
        return refuse(HERR_INVALID_PARAMETER, "path too long");
    if (root_path[0] != '/')
        return refuse(HERR_INVALID_PARAMETER, "relative path");
    return HERR_OK;
}

uint16_t root_open(void)
{
    // Armed at start already; named here so that every program linked with
    // the static library, which leaves out what nothing names, has the reset.
    host_fork_arm();
    uint16_t rc = root_choose();
    if (rc)
        return rc;
    if (host_sys.mkdirat(AT_FDCWD, root_path, 0700) != 0 && errno != EEXIST) {
        int e = errno;
        return refuse(host_errno(e), "cannot be made (errno %u)", (unsigned)e);
    }
    int fd = host_sys.openat(AT_FDCWD, root_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
                             0);
    if (fd < 0) {
        int e = errno;
        if (e == ELOOP)
            return refuse(HERR_ACCESS_DENIED, "a symbolic link");
        if (e == ENOTDIR)
            return refuse(HERR_ACCESS_DENIED, "not a directory");
        return refuse(host_errno(e), "cannot be opened (errno %u)", (unsigned)e);
    }
    if ((rc = root_check(fd))) {
        close(fd);
        return rc;
    }
    root_why[0] = 0;
    root_fd = fd;
    return HERR_OK;
}
} // namespace

uint16_t host_root(int *fd)
{
    int cur = __atomic_load_n(&root_fd, __ATOMIC_ACQUIRE);
    if (cur >= 0) {
        *fd = cur;
        return HERR_OK;
    }
    host_guard<std::mutex> g(root_mu);
    uint16_t rc = root_fd >= 0 ? HERR_OK : root_open();
    *fd = root_fd;
    return rc;
}

const char *host_root_path(void)
{
    return root_path;
}

bool host_root_locate(char *out, size_t n)
{
    return root_pick(out, n) == 0;
}

const char *host_root_why(void)
{
    return root_why;
}

// A file that cannot be looked at keeps the reason (it may be no room).
int host_open_private(int dir, const char *name)
{
    int fd = host_sys.openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    int e = host_sys.fstat(fd, &st) != 0 ? errno : 0;
    if (!e && (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077)))
        e = EACCES;
    if (e) {
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}
