// The kernel services the library calls, and nothing else of the host.
// Every service goes through one table (host_services); the default entries
// are src/host's (host/services.h). A test replaces entries one by one with
// host_service_set and puts them all back with a null name: that is the
// fault-injection point.
// Each service returns 0 or a 16-bit host error number (frame/codes.h).
#pragma once
#include "frame/codes.h"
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
    X(DosSegAddr, (uint16_t sel, void **addr), (sel, addr))                     \
    X(DosCreateQueue, (uint16_t *h, uint16_t order, const char *name),          \
      (h, order, name))                                                         \
    X(DosOpenQueue, (uint16_t *owner_pid, uint16_t *h, const char *name),       \
      (owner_pid, h, name))                                                     \
    X(DosWriteQueue, (uint16_t h, uint16_t request, uint16_t length,            \
                      uint32_t value, uint16_t priority),                       \
      (h, request, length, value, priority))                                    \
    X(DosReadQueue, (uint16_t h, host_qresult *r, uint16_t *length,             \
                     uint32_t *value, uint16_t element, uint8_t nowait,         \
                     uint8_t *priority, uint32_t hsem),                         \
      (h, r, length, value, element, nowait, priority, hsem))                   \
    X(DosPeekQueue, (uint16_t h, host_qresult *r, uint16_t *length,             \
                     uint32_t *value, uint16_t *element, uint8_t nowait,        \
                     uint8_t *priority, uint32_t hsem),                         \
      (h, r, length, value, element, nowait, priority, hsem))                   \
    X(DosCloseQueue, (uint16_t h), (h))                                         \
    X(DosCreateSem, (uint16_t noexcl, uint32_t *hsem, const char *name),        \
      (noexcl, hsem, name))                                                     \
    X(DosOpenSem, (uint32_t *hsem, const char *name), (hsem, name))             \
    X(DosCloseSem, (uint32_t hsem), (hsem))                                     \
    X(DosAllocSeg, (uint16_t size, uint16_t *sel, uint16_t flags),              \
      (size, sel, flags))                                                       \
    X(DosGiveSeg, (uint16_t sel, uint16_t pid, uint16_t *recipient_sel),        \
      (sel, pid, recipient_sel))                                                \
    X(DosFreeSeg, (uint16_t sel), (sel))                                        \
    X(DosGetInfoSeg, (uint16_t *gsel, uint16_t *lsel), (gsel, lsel))            \
    X(DosGetModName, (uint16_t hmod, uint16_t len, char *buf), (hmod, len, buf)) \
    X(DosGetEnv, (uint16_t *envsel, uint16_t *cmdoff), (envsel, cmdoff))        \
    X(DosQProcStatus, (void *buf, uint16_t len), (buf, len))                    \
    X(DosGetTrace, (void *buf, uint16_t len), (buf, len))                       \
    X(DosSegSize, (const void *p, uint32_t *bytes), (p, bytes))                 \
    X(DosAllocShrSeg, (uint16_t size, const char *name, uint16_t *sel),         \
      (size, name, sel))                                                        \
    X(DosGetShrSeg, (const char *name, uint16_t *sel), (name, sel))             \
    X(DosOpenRaw, (const char *path, int *fd), (path, fd))                      \
    X(DosWaitLimit, (uint32_t ms), (ms))                                        \
    X(DosWaitStop, (uint16_t on), (on))                                         \
    X(DosPeerNmPipe, (uint16_t h, uint16_t *pid, char *mod, uint16_t len),      \
      (h, pid, mod, len))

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

// Tracing (src/host/info/trace.cpp): host_trace_gate points at a word that is
// nonzero while a trace flag of the root is set; every call is then noted.
// Until the first call it points at a nonzero word of this process, so that
// call finds the root's flags. Otherwise the cost is one predictable branch.
enum : uint16_t {
#define HOST_IDX(name, params, args) HOST_SVC_##name,
    HOST_SERVICES(HOST_IDX)
#undef HOST_IDX
    HOST_SVC_COUNT
};
extern const uint32_t *host_trace_gate;
void host_trace_note(uint16_t svc, uint16_t rc);
inline bool host_tracing(void)
{
    return __atomic_load_n(__atomic_load_n(&host_trace_gate, __ATOMIC_ACQUIRE), __ATOMIC_RELAXED);
}

// The code of the calling thread's last failed service (frame/caller.cpp),
// what rodora32_lasterror reports: one store, on failures only.
extern constinit thread_local uint16_t frame_lasterr;

#define HOST_WRAP(name, params, args)                                           \
    inline uint16_t name params                                                 \
    {                                                                           \
        uint16_t rc = host_table.name args;                                     \
        if (rc) [[unlikely]]                                                    \
            frame_lasterr = rc;                                                 \
        if (host_tracing()) [[unlikely]]                                        \
            host_trace_note(HOST_SVC_##name, rc);                               \
        return rc;                                                              \
    }
HOST_SERVICES(HOST_WRAP)
#undef HOST_WRAP
