// Host processes: the table of the root's live processes, tokens that name
// one life of a process, liveness, thread ids; and what DosSleep asks of a
// pipe.
#pragma once
#include "host/core/core.h"

// ---- the process table (table.cpp) ----
constexpr unsigned HOST_MAX_PROCS = 4096;
struct host_proc {                       // one slot of the process table (shared)
    std::atomic<uint32_t> gen;          // bumped each time the slot is claimed
    uint32_t lpid;                      // Linux process id
    uint16_t ppid;                      // parent's host pid, 0 if none
    uint16_t pad;
    uint32_t nthreads;                  // threads that have asked for an id
    uint64_t started;                   // CLOCK_REALTIME ns at claim
    char     modname[HOST_MODLEN];      // program path, cut to fit
};
static_assert(sizeof(host_proc) == 128);

// Registers the calling process with the root on first use (16-bit id unique
// among the live processes of the root). 0 or a host code.
uint16_t host_attach(void);
// This process's life: its pid (0 before host_attach succeeds) and the
// generation of its slot. Read inline: every message's road asks for them.
struct host_life {
    std::atomic<uint16_t> pid;
    uint32_t gen;
};
extern host_life host_self;
inline uint16_t host_self_pid(void) { return host_self.pid.load(std::memory_order_acquire); }
// (gen << 16) | pid: names this life of pid
inline uint32_t host_self_token(void) { return (host_self.gen << 16) | host_self_pid(); }
bool host_proc_alive(uint32_t token);   // the process of token still runs
uint16_t host_token_pid(uint32_t token);
const host_proc *host_proc_slot(uint16_t pid);   // null when out of range
uint16_t host_self_tid(void);
// 0 unless the root's process table lives in another IPC namespace than the
// caller's and processes there still use it (HERR_OTHER_IPC_NAMESPACE): the
// check of every creation and open, so that such a process is told why in
// place of "not found". A pass is remembered for the caller's namespace.
uint16_t host_root_ipcns(void);
// The trace area of the root's live segment (info/trace.cpp's, zeroes when the
// segment is made); null when the process cannot attach.
constexpr size_t HOST_TRACE_AREA = 48 * 1024;
void *host_trace_area(void);

// ---- the watched sleep (host/pipe/watch.cpp) ----
// DosSleep asks first: true when the pause was spent watching a pipe that the
// thread's last peek found neither full nor ended (it ends early on either).
bool host_pipe_sleep(uint32_t ms);
