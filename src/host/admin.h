// What the operator tools need of the host, and all they see of it: the
// root and why it was refused, the namespace lock and the sweep, a
// read-only look at every object, the trace switch, the arena's census and
// the host codes in words. It includes what these speak in: the kinds and
// lengths of names (core/names.h) and the host codes (core/errors.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include "frame/infoseg.h"
#include "host/core/errors.h"
#include "host/core/names.h"

// ---- root (core/root.cpp) ----
// The directory every object lives in: $RODORA_HOST (absolute), else
// $XDG_RUNTIME_DIR/rodora when that is the user's own 0700 directory, else
// /dev/shm/rodora-<uid>. Created 0700; refused when another user owns it or
// others may enter it.
uint16_t host_root(int *fd);            // the root's directory fd, opened once
const char *host_root_path(void);       // its path (valid after host_root)
const char *host_root_why(void);        // why the root was refused; "" when it was not
// The path the rule gives, without making or checking anything (for the
// tools, which look without creating). False when it does not fit.
bool host_root_locate(char *out, size_t n);

// ---- the system's limits (core/shm.cpp) ----
// Why the calling thread's last making of a segment failed, in words for an
// operator (which of the system's limits, shared by every user of the
// machine, was reached, and its value); "" when it did not fail. The code
// itself stays HERR_NO_MEMORY.
const char *host_limit_why(void);

// ---- namespace lock (core/nslock.cpp) ----
// Serialises create/open/close of named objects across threads and processes
// (a mutex and a flock on <root>/.lock; the kernel drops the flock at death).
// Returns the host code when the lock file cannot be locked: the caller must
// then not touch the namespace, and still calls host_nslock_release. A lock file
// removed or replaced meanwhile is made again. host_obj_create and
// host_obj_open refuse with the same code while the lock is not really held.
uint16_t host_nslock_take(void);
void host_nslock_release(void);

// ---- holds (core/bytelock.cpp) ----
// Another open description holds a lock on byte at of fd (a live process
// holds the object file fd names when byte 0 is locked); true too when the
// kernel cannot tell, so that no caller takes a live holder for gone.
bool host_byte_held(int fd, off_t at);

// ---- sweep (core/object.cpp) ----
// Remove every object file under the root that no live process holds.
// Calls report(file, name) for each one removed. Returns how many.
unsigned host_obj_sweep(void (*report)(const char *file, const char *name, void *arg), void *arg);

// ---- inspection (info/inspect.cpp) ----
// Read-only looks at the objects under the root: what each object is, who
// holds it, and a pipe's or a queue's fill. Nothing here takes a hold or
// changes an object.
struct host_objinfo {
    char file[HOST_FILE_MAX];            // file name under the root
    char kind;                           // HOST_KIND_* or another letter
    bool held;                           // a live process holds it
    bool valid;                          // a header of ours (else: unreadable)
    uint64_t size;                       // bytes of its segment (0: no header of ours)
    int32_t shm_id;                      // its System V segment id, as ipcs -m shows it (-1: none)
    char name[HOST_NAMELEN];             // host name from its header
    // Pipes: connection state (NP_*), bytes written but not yet read, and
    // the host pids of server and client (0: none).
    uint32_t pipe_state;
    uint64_t pipe_waiting;
    uint16_t pipe_server, pipe_client;
    // Queues: elements written and not yet taken, the owner's host pid.
    uint32_t queue_waiting;
    uint16_t queue_owner;
    bool queue_closed;
};

// Calls fn for each object file under the root (temporary files left by a
// create in progress are skipped). Returns how many, or 0 with *rc set.
unsigned host_inspect_all(void (*fn)(const host_objinfo *, void *), void *arg, uint16_t *rc);
// The client connected to the server end h (pipe/inspect.cpp): its host
// pid, Linux pid and program. False when h is no server end or no client is
// connected.
bool host_pipe_peer(uint16_t h, uint16_t *pid, uint32_t *lpid, char mod[HOST_MODLEN]);

// ---- waiting for a busy pipe (pipe/client.cpp) ----
// fn(name) is called by each DosWaitNmPipe of this process that finds the
// pipe held (another client in it, or its server not listening) as it
// begins to wait, name as the caller gave it: a tool can say why it waits.
// Null: none. fn runs on the waiting thread, with no lock held.
void host_pipe_busy_hook(void (*fn)(const char *name));

// ---- process slots (process/table.cpp) ----
// The root's process table: returns its slots; *in_use the live ones and
// *shm_id its System V segment id, once this process has attached the root
// (before: 0 and -1, so that a look never creates the root).
unsigned host_proc_slots(unsigned *in_use, int32_t *shm_id);

// ---- interrupting waits (core/futex.cpp) ----
// on: every blocking wait of this process ends within a few ms with
// HERR_WAIT_INTERRUPTED, and so does every later one, until it is called
// with false. Safe in a signal handler and from any thread (DosWaitStop).
void host_wait_stop(bool on);
// From ms after the call, a read of a pipe whose writer is still connected
// ends at once with HERR_WAIT_INTERRUPTED and nothing read, bytes in the
// ring or not: a writer that keeps the pipe full never lets its reader wait,
// so the interrupt alone would not end that reader. What a writer that
// closed (or died) left is still read. host_wait_stop(false) lifts it.
void host_read_stop(uint32_t ms);

// ---- trace switch (info/trace.cpp) ----
// Sets the root's trace flags (all zero: tracing off). Switching from all
// zero to any set starts a new trace: earlier records are no longer returned.
uint16_t host_trace_set(const uint8_t flags[HOST_TRACE_FLAGS]);
// Copies the root's flags; zeros (and the host code) when the root has no
// usable trace state.
uint16_t host_trace_flags(uint8_t out[HOST_TRACE_FLAGS]);

// ---- arena census (seg/arena.cpp) ----
// Attaches the arena (creating it if no live process holds one). 0 or a host
// code; later calls cost one load.
uint16_t host_arena_attach(void);
// Drops every hold of a process that has ended. Returns the blocks freed.
unsigned host_arena_reclaim(void);
// Per size class (six of them, smallest first): its block size and the
// blocks in use by anyone. Zeros before host_arena_attach.
void host_arena_classes(uint32_t size[6], unsigned used[6]);
// The arena's file name under the root (for tools and tests).
void host_arena_file(char file[HOST_FILE_MAX]);
