// errno becomes a host result code here and nowhere else.
#include "host/core/errors.h"
#include <cerrno>

bool host_errno_no_room(int e)
{
    return e == ENOMEM || e == ENOSPC || e == EDQUOT || e == EFBIG;
}

uint16_t host_errno(int e)
{
    // Tested before the switch, which has no case for these four: ENOSPC would otherwise fall to
    // the default and read as HERR_ACCESS_DENIED.
    if (host_errno_no_room(e))
        return HERR_NO_MEMORY;
    switch (e) {
    case 0: return HERR_OK;
    case ENOENT: return HERR_FILE_NOT_FOUND;
    case ENOTDIR: return HERR_PATH_NOT_FOUND;
    case EMFILE: case ENFILE: return HERR_TOO_MANY_OPEN;
    case EACCES: case EPERM: case EROFS: return HERR_ACCESS_DENIED;
    case EBADF: return HERR_INVALID_HANDLE;
    case EEXIST: return HERR_ALREADY_EXISTS;
    case ENAMETOOLONG: case EINVAL: return HERR_INVALID_PARAMETER;
    case EPIPE: return HERR_BROKEN_PIPE;
    case ELOOP: return HERR_INVALID_NAME;
    default: return HERR_ACCESS_DENIED;
    }
}

uint16_t host_errno_segment(int e)
{
    // EINVAL has to be caught ahead of host_errno, which would turn it into
    // HERR_INVALID_PARAMETER; E2BIG would end as HERR_ACCESS_DENIED.
    return e == EINVAL || e == E2BIG ? HERR_NO_MEMORY : host_errno(e);
}
