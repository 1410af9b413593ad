// The root directory that holds every named object of one host.
#include "host/internal.h"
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
// Held while the root is opened, so one thread at a time writes root_path and root_fd; root_fd
// stays -1 until a directory has passed root_check.
std::mutex root_mu;
int root_fd = -1;
char root_path[PATH_MAX];

// A root must be ours and closed to everybody else; a symlink is not followed.
uint16_t root_check(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return host_errno(errno);
    // Any group or other permission bit refuses the root: 0750 & 077 leaves 050.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        return HERR_ACCESS_DENIED;
    return HERR_OK;
}

uint16_t root_open(void)
{
    const char *env = getenv("RODORA_HOST");
    if (env && *env) {
        if (strlen(env) >= sizeof root_path)
            return HERR_INVALID_PARAMETER;
        strcpy(root_path, env);
    } else {
        snprintf(root_path, sizeof root_path, "/dev/shm/rodora-%u", (unsigned)geteuid());
    }
    if (mkdir(root_path, 0700) != 0 && errno != EEXIST)
        return host_errno(errno);
    // mkdir lets an existing entry pass, so the check runs on this descriptor, which stays bound
    // to one directory even if the path is replaced.
    int fd = open(root_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP || errno == ENOTDIR ? HERR_ACCESS_DENIED : host_errno(errno);
    uint16_t rc = root_check(fd);
    if (rc) {
        close(fd);
        return rc;
    }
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
    std::lock_guard<std::mutex> g(root_mu);
    // A thread that waited may find the root already open; after a failure root_fd is still -1 and
    // the next call tries again.
    uint16_t rc = root_fd >= 0 ? HERR_OK : root_open();
    *fd = root_fd;
    return rc;
}

const char *host_root_path(void)
{
    // Empty until host_root first gets as far as choosing a path.
    return root_path;
}
