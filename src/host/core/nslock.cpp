// The namespace lock: create, open and close of named objects are serialised
// across threads by a recursive mutex and across processes by a flock on
// <root>/.lock, which the kernel drops when its holder dies.
// Orderings: flock's system calls order memory like a mutex: what one holder
// wrote under the lock, in shared segments too, is seen by the next, whatever
// the processor. A lock file replaced while we waited is let go and the one
// now there is locked before anything is done under it (the healing), so no
// one acts under the lock of a file nobody else can lock.
#include "host/admin.h"
#include "host/core/core.h"
#include "host/core/syscall.h"
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::recursive_mutex ns_mu;
int ns_fd = -1;                          // flock'ed for the namespace lock
int ns_depth;                            // recursion of ns_mu; flock at the outermost
uint16_t ns_rc;                          // why the outermost lock was not taken, 0 if it was

// The lock file under the root right now is the one fd names.
bool still_there(int root, int fd)
{
    struct stat mine, there;
    return host_sys.fstat(fd, &mine) == 0
           && host_sys.fstatat(root, ".lock", &there, AT_SYMLINK_NOFOLLOW) == 0
           && mine.st_ino == there.st_ino && mine.st_dev == there.st_dev;
}

// Locks <root>/.lock. A lock file that is removed or replaced while we wait
// for it serialises nothing: lock the one that is there now (made afresh
// when it is missing). A lock file we may not use is a failure, never a
// reason to go on without the lock.
uint16_t ns_take(void)
{
    int root;
    uint16_t rc = host_root(&root);
    if (rc)
        return rc;
    for (int tries = 0; tries < 16; tries++) {
        if (ns_fd < 0 && (ns_fd = host_open_private(root, ".lock")) < 0) {
            int e = errno;               // not a file of ours to lock: refused
            return host_errno_no_room(e) || e == EMFILE || e == ENFILE ? host_errno(e)
                                                                        : HERR_ACCESS_DENIED;
        }
        int r;
        while ((r = host_sys.flock(ns_fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (r != 0)
            return host_errno(errno);
        if (still_there(root, ns_fd))
            return HERR_OK;
        host_sys.flock(ns_fd, LOCK_UN);
        close(ns_fd);
        ns_fd = -1;
    }
    return HERR_ACCESS_DENIED;
}
} // namespace

uint16_t host_nslock_take(void)
{
    pthread_mutex_lock(ns_mu.native_handle());
    if (ns_depth++ == 0)
        ns_rc = ns_take();
    return ns_rc;
}

void host_nslock_release(void)
{
    if (--ns_depth == 0 && ns_fd >= 0 && ns_rc == HERR_OK)
        host_sys.flock(ns_fd, LOCK_UN);
    pthread_mutex_unlock(ns_mu.native_handle());
}

uint16_t host_nslock_held(void)
{
    return ns_depth > 0 ? ns_rc : HERR_OK;
}

// A forked child holds no lock: its copy of the descriptor shares the
// parent's open description, so it is closed, not unlocked.
void host_nslock_forget(void)
{
    if (ns_fd >= 0)
        close(ns_fd);
    ns_fd = -1;
    ns_depth = 0;
    ns_rc = 0;
    new (&ns_mu) std::recursive_mutex();
}
