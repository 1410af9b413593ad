// errno becomes a host result code here and nowhere else.
#include "host/core/errors.h"
#include <cerrno>

uint16_t host_errno(int e)
{
    switch (e) {
    case 0: return HERR_OK;
    case ENOENT: return HERR_FILE_NOT_FOUND;
    case ENOTDIR: return HERR_PATH_NOT_FOUND;
    case EMFILE: case ENFILE: return HERR_TOO_MANY_OPEN;
    case EACCES: case EPERM: case EROFS: return HERR_ACCESS_DENIED;
    case EBADF: return HERR_INVALID_HANDLE;
    case ENOMEM: case ENOSPC: case EDQUOT: case EFBIG: return HERR_NO_MEMORY;   // no room for the file
    case EEXIST: return HERR_ALREADY_EXISTS;
    case ENAMETOOLONG: case EINVAL: return HERR_INVALID_PARAMETER;
    case EPIPE: return HERR_BROKEN_PIPE;
    case ELOOP: return HERR_INVALID_NAME;
    default: return HERR_ACCESS_DENIED;
    }
}

const char *host_strerror(uint16_t code)
{
    switch (code) {
    case HERR_OK: return "success";
    case HERR_FILE_NOT_FOUND: return "not found";
    case HERR_PATH_NOT_FOUND: return "path not found";
    case HERR_TOO_MANY_OPEN: return "too many open handles";
    case HERR_ACCESS_DENIED: return "access denied";
    case HERR_INVALID_HANDLE: return "invalid handle";
    case HERR_NO_MEMORY: return "out of memory";
    case HERR_BAD_FORMAT: return "object of another layout";
    case HERR_NOT_SUPPORTED: return "not supported";
    case HERR_INVALID_PARAMETER: return "invalid parameter";
    case HERR_TOO_MANY_SEMAPHORES: return "too many semaphores";
    case HERR_BROKEN_PIPE: return "broken pipe";
    case HERR_BUFFER_OVERFLOW: return "buffer too small";
    case HERR_SEM_TIMEOUT: return "time-out";
    case HERR_INVALID_NAME: return "invalid name";
    case HERR_ALREADY_EXISTS: return "already exists";
    case HERR_SEM_NOT_FOUND: return "semaphore not found";
    case HERR_BAD_PIPE: return "not a pipe";
    case HERR_PIPE_BUSY: return "pipe busy";
    case HERR_NO_DATA: return "no data";
    case HERR_PIPE_NOT_CONNECTED: return "pipe not connected";
    case HERR_INVALID_PROCID: return "no such process";
    case HERR_QUE_PROC_NOT_OWNED: return "queue not owned by this process";
    case HERR_QUE_DUPLICATE: return "queue exists";
    case HERR_QUE_ELEMENT_NOT_EXIST: return "no such element";
    case HERR_QUE_NO_MEMORY: return "queue full";
    case HERR_QUE_INVALID_HANDLE: return "invalid queue handle";
    case HERR_QUE_EMPTY: return "queue empty";
    case HERR_QUE_NAME_NOT_EXIST: return "no such queue";
    case HERR_OTHER_IPC_NAMESPACE:
        return "the root's objects live in another IPC namespace; processes of one root must share "
               "one (for containers: --ipc=container:NAME or a shared pod)";
    default: return "host error";
    }
}
