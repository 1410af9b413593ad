// The kernel services the library calls, and nothing else of the host.
// Every service goes through one table (host_services); the default entries
// are src/host. A test replaces entries one by one with host_service_set and
// puts them all back with a null name: that is the fault-injection point.
// Each service returns 0 or a 16-bit host error number (src/host/errors.h).
#pragma once
#include <cstdint>

struct host_pidinfo {           // DosGetPID's three words
    uint16_t pid;               // host process id
    uint16_t tid;               // thread id, 1 for the first thread
    uint16_t ppid;              // parent's host process id, 0 if none
};

struct host_avail {             // DosPeekNmPipe's two counts
    uint16_t pipe;              // bytes in the pipe
    uint16_t msg;               // bytes in the current message
};

struct host_qresult {           // DosReadQueue's result area
    uint16_t pid;               // sender's host process id
    uint16_t request;           // element's request word (event code)
};

// X(name, parameter list, argument list)
#define HOST_SERVICES(X)                                                        \
    X(DosEnterCritSec, (void), ())                                              \
    X(DosExitCritSec, (void), ())                                               \
    X(DosGetPID, (host_pidinfo *pi), (pi))                                      \
    X(DosSleep, (uint32_t ms), (ms))                                            \
    X(DosMakeNmPipe, (const char *name, uint16_t *h, uint16_t omode,            \
                      uint16_t pmode, uint16_t outsize, uint16_t insize,        \
                      uint32_t timeout),                                        \
      (name, h, omode, pmode, outsize, insize, timeout))                        \
    X(DosConnectNmPipe, (uint16_t h), (h))                                      \
    X(DosDisConnectNmPipe, (uint16_t h), (h))                                   \
    X(DosOpen, (const char *name, uint16_t *h, uint16_t *action,               \
                uint32_t size, uint16_t attr, uint16_t flag, uint16_t mode,     \
                uint32_t reserved),                                             \
      (name, h, action, size, attr, flag, mode, reserved))                      \
    X(DosClose, (uint16_t h), (h))                                              \
    X(DosWaitNmPipe, (const char *name, uint32_t timeout), (name, timeout))     \
    X(DosRead, (uint16_t h, void *buf, uint16_t count, uint16_t *done),         \
      (h, buf, count, done))                                                    \
    X(DosWrite, (uint16_t h, const void *buf, uint16_t count, uint16_t *done),  \
      (h, buf, count, done))                                                    \
    X(DosPeekNmPipe, (uint16_t h, void *buf, uint16_t count, uint16_t *done,    \
                      host_avail *avail, uint16_t *state),                      \
      (h, buf, count, done, avail, state))                                      \
    X(DosSegAddr, (uint16_t sel, void **addr), (sel, addr))                    \
    X(DosAllocShrSeg, (uint16_t size, const char *name, uint16_t *sel),         \
      (size, name, sel))                                                        \
    X(DosGetShrSeg, (const char *name, uint16_t *sel), (name, sel))             \
    X(DosOpenRaw, (const char *path, int *fd), (path, fd))

struct host_services {
#define HOST_FIELD(name, params, args) uint16_t(*name) params;
    HOST_SERVICES(HOST_FIELD)
#undef HOST_FIELD
};

extern host_services host_table;          // the entries in force
extern const host_services host_defaults; // src/host's own

// Replace one entry by name (fn null: its default); a null name restores all.
// Returns the entry that was in force, or null for an unknown name.
void *host_service_set(const char *name, void *fn);
void *host_service_get(const char *name);

#define HOST_WRAP(name, params, args) \
    inline uint16_t name params { return host_table.name args; }
HOST_SERVICES(HOST_WRAP)
#undef HOST_WRAP

// Pipe states reported by DosPeekNmPipe.
enum : uint16_t {
    NP_DISCONNECTED = 1,
    NP_LISTENING = 2,
    NP_CONNECTED = 3,
    NP_CLOSING = 4,
};
