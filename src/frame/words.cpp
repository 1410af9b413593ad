// The host's result codes in words: what rodora32_strerror gives a caller
// and what the tools print beside a code.
#include "frame/codes.h"

// Turns a result code into a fixed English phrase through one switch, with no state and no
// allocation. Each phrase is a string literal, so it stays valid for the whole run, and a caller
// must neither free nor change it. The result is never null, whatever the code.
const char *host_strerror(uint16_t code)
{
    // Two cases of equal value would not compile, so each code listed here has a value of its own.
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
    case HERR_NAME_TOO_LONG: return "name too long";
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
    // Worded apart from the "time-out" of HERR_SEM_TIMEOUT, so printed text still tells the two
    // codes apart.
    case HERR_WAIT_TIMEOUT: return "timed out";
    case HERR_WAIT_INTERRUPTED: return "interrupted";
    // The compiler joins the two adjacent literals into one string; the space ending the first
    // keeps "share" and "one" apart.
    case HERR_OTHER_IPC_NAMESPACE:
        return "the root's objects live in another IPC namespace; processes of one root must share "
               "one (for containers: --ipc=container:NAME or a shared pod)";
    // Any value without a case lands here, so a newly added code reads as this general phrase
    // until it gets its own.
    default: return "host error";
    }
}
