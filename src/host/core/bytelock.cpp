// Byte locks: open-file-description locks on one byte of a file. The lock
// belongs to the description, not the process, so the kernel drops it when
// the last descriptor of that description closes, however its process ends;
// the host's holds and liveness rest on that.
#include "host/admin.h"
#include "host/core/core.h"
#include "host/core/syscall.h"
#include <cerrno>
#include <fcntl.h>

namespace {
int byte_cmd(int fd, int cmd, off_t at, struct flock *fl, off_t len = 1)
{
    fl->l_whence = SEEK_SET;
    fl->l_start = at;
    fl->l_len = len;
    int r;
    do
        r = host_sys.fcntl(fd, cmd, fl);
    while (r != 0 && errno == EINTR);
    return r;
}
} // namespace

bool host_byte_lock(int fd, off_t at, short type)
{
    struct flock fl = {};
    fl.l_type = type;
    return byte_cmd(fd, F_OFD_SETLK, at, &fl) == 0;
}

bool host_byte_held(int fd, off_t at)
{
    struct flock fl = {};
    fl.l_type = F_WRLCK;                 // conflicts with any lock there
    if (byte_cmd(fd, F_OFD_GETLK, at, &fl) != 0)
        return true;                     // cannot tell: held
    return fl.l_type != F_UNLCK;
}

bool host_bytes_held(int fd, off_t at, off_t len)
{
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    if (byte_cmd(fd, F_OFD_GETLK, at, &fl, len) != 0)
        return true;
    return fl.l_type != F_UNLCK;
}
