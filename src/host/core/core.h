// The host's core, under every object kind: the root, names, named shared
// objects, the namespace lock, handles, waits and the fork reset. Pipes,
// queues, semaphores and segments build on these; nothing here knows a
// library record. What the operator tools use of it is declared in
// host/admin.h: a file of the host that calls one of those includes it.
#pragma once
#include "host/core/errors.h"
#include "host/core/names.h"
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sys/types.h>

// A lock that cannot throw: no exception may cross the C interface, and
// std::lock_guard may throw std::system_error.
template <class M>
struct host_guard {
    M &m;
    explicit host_guard(M &mu) : m(mu) { pthread_mutex_lock(m.native_handle()); }
    ~host_guard() { pthread_mutex_unlock(m.native_handle()); }
    host_guard(const host_guard &) = delete;
    host_guard &operator=(const host_guard &) = delete;
};

// ---- root (root.cpp; the root itself: host/admin.h) ----
// Opens (creating, mode 0600) a file of the root that must be a regular file
// of ours closed to others; -1 with errno EACCES when it is not, or the
// errno of the call that failed.
int host_open_private(int dir, const char *name);

// ---- reserving file space (object.cpp) ----
// Every file the host makes has its pages reserved when it is made, so a
// full file system fails the creation (a test fails it through the entry
// posix_fallocate of host/core/syscall.h).
uint16_t host_reserve(int fd, size_t size);  // HERR_NO_MEMORY on a full file system

// ---- names (names.cpp; kinds and lengths: names.h) ----
// Checks name against prefix (e.g. "\\PIPE\\"), case-folded, and writes its
// upper-cased form to norm. Refuses control bytes, empty last parts, names
// too long: HERR_INVALID_NAME / HERR_FILE_NOT_FOUND (wrong prefix).
uint16_t host_name_norm(const char *name, const char *prefix, char norm[HOST_NAMELEN]);
// File name under the root for a normalised name: kind letter, '-', 32 hex
// digits of two independent hashes. No caller byte reaches a path.
void host_name_file(char kind, const char *norm, char file[HOST_FILE_MAX]);

// ---- namespace lock (nslock.cpp; host_nslock_take/unlock: host/admin.h) ----
uint16_t host_nslock_held(void);            // 0 while this thread holds the lock for real

// ---- byte locks (bytelock.cpp) ----
// Open-file-description locks on byte at of fd: the kernel drops one when
// the last descriptor of its description closes, and so at death. Neither
// call waits.
// Sets type (F_RDLCK, F_WRLCK, or F_UNLCK to let go); false with errno when
// another description holds a lock in the way, or the call fails.
bool host_byte_lock(int fd, off_t at, short type);
// Another open description holds a lock on some byte of [at, at + len).
// True too when the kernel cannot tell.
bool host_bytes_held(int fd, off_t at, off_t len);
// host_byte_held: host/admin.h.

// ---- System V segments (shm.cpp) ----
// The bytes every holder shares live in System V shared memory, whose size is
// fixed when it is made and which no process can shrink; a small file names
// the segment. The file is read with pread, never mapped: a file truncated or
// rewritten breaks later opens, never a process using the segment.
constexpr uint32_t HOST_MAGIC = 0x52443332;   // "RD32"
struct host_filehdr {                    // all a file holds of its object
    uint32_t magic;                      // HOST_MAGIC
    uint16_t version;                    // layout version of the kind
    uint16_t kind;                       // HOST_KIND_* (or the file's own letter)
    uint64_t size;                       // bytes of the segment
    int32_t  key;                        // System V key it was made with
    int32_t  id;                         // its id; -1 until it is made and marked removed
    int32_t  maker;                      // Linux pid of the process that made it
    uint32_t ipcns;                      // the maker's IPC namespace (host_ipc_ns; 0: unknown)
    uint64_t nonce;                      // also the segment's first 8 bytes
    char     name[HOST_NAMELEN];        // normalised host name
};
// The calling process's IPC namespace, where its System V segments live: the
// inode of /proc/self/ns/ipc, asked each time (a process may move), 0 when
// it cannot be read. A segment made in one namespace cannot be reached from
// another, whatever the root's files say.
uint32_t host_ipc_ns(void);
// Makes a segment of h->size zero bytes for the file fd, whose header (kind,
// version, name, size set by the caller) is written first with the key and
// again with the id, so that a maker killed at any step leaves a segment the
// next look at the file removes (host_shm_drop_made). The segment is marked
// removed once attached: it ends with its last user. Called with the
// namespace lock held. HERR_NO_MEMORY when the system has no room.
uint16_t host_shm_make(int fd, host_filehdr *h, void **base);
// Reads fd's header into h. False when it is short or not ours.
bool host_shm_header(int fd, host_filehdr *h);
// Attaches the segment h names (read-only with rdonly) and checks its size
// and nonce. HERR_FILE_NOT_FOUND when it is gone, HERR_BAD_FORMAT when what
// the id names is not it, HERR_OTHER_IPC_NAMESPACE when it was made in
// another IPC namespace than the caller's.
uint16_t host_shm_attach(const host_filehdr *h, bool rdonly, void **base);
void host_shm_detach(void *base);
// Removes the segment a dead maker of fd's header made but never marked
// removed. Called with the namespace lock held, when the maker is gone.
void host_shm_drop_made(int fd);

// ---- named shared objects (object.cpp) ----
struct host_objhdr {                     // first bytes of every object's segment
    uint64_t nonce;                      // the file header's nonce
    uint32_t magic;
    uint16_t version;                    // layout version of the kind
    uint16_t kind;                       // HOST_KIND_*
    uint64_t size;                       // bytes of the segment
    char     name[HOST_NAMELEN];        // normalised host name
};
struct host_obj {                        // one process's hold on an object
    int fd;                              // holds a shared lock: the hold itself
    void *base;                          // the attached segment, size bytes
    size_t size;
    char file[HOST_FILE_MAX];            // file name under the root
};
using host_obj_init = void (*)(void *base, void *arg);

// Both called with the namespace lock held (else they fail with the lock's code).
// create: exclusive; a stale object of the name (no live holder) is reclaimed
// first, and so are temporaries of creators that died, with any segment they
// left. HERR_NO_MEMORY when the file system is full or the system has no
// room for the segment; init fills the object before it is published.
// HERR_ALREADY_EXISTS.
uint16_t host_obj_create(char kind, uint16_t version, const char *norm,
                         size_t size, host_obj_init init, void *arg, host_obj *o);
// open: an existing, live object of that kind and layout version.
// HERR_FILE_NOT_FOUND when there is none, HERR_BAD_FORMAT on a mismatch.
uint16_t host_obj_open(char kind, uint16_t version, const char *norm, host_obj *o);
bool host_obj_others_hold(const host_obj *o);  // another open description holds it
void host_obj_unlink(const host_obj *o);        // remove the name (if still ours)
void host_obj_close(host_obj *o);               // detach and drop the hold
// Drop the hold; remove the name too when no one else holds the object.
void host_obj_release(host_obj *o);
// Calls fn for each file of the root that names an object and, with temps,
// for each object still being built. 0, or the host code of a root that
// cannot be read.
uint16_t host_obj_scan(bool temps, void (*fn)(int root, const char *file, void *arg), void *arg);
// host_obj_sweep, which removes what no live process holds: host/admin.h.

// ---- handles (handles.cpp) ----
// One table per process for every kind of handle; 0 is never a handle.
enum : uint8_t { HOST_H_FREE = 0, HOST_H_PIPE, HOST_H_QUEUE, HOST_H_SEM };
constexpr unsigned HOST_MAX_HANDLES = 4096;
uint16_t host_handle_new(uint8_t kind, void *obj, uint16_t *h);   // HERR_TOO_MANY_OPEN
// In a forked child: every handle of kind is given to drop (which lets go of
// the object's inherited hold) and freed.
void host_handle_drop(uint8_t kind, void (*drop)(void *obj));
void *host_handle_obj(uint16_t h, uint8_t kind);                  // null: not that kind
void host_handle_free(uint16_t h);

// ---- waits (futex.cpp) ----
// Futex on a word in shared memory. timeout_us < 0: no limit. Returns false
// on time-out. Spurious wake-ups are possible; callers re-check. A sleep
// ends at the thread's time limit too, and at once while the process's
// waits are interrupted (host_wait_stop, host/admin.h): every loop around
// it asks host_wait_over before it sleeps again.
bool host_wait(std::atomic<uint32_t> *word, uint32_t val, long timeout_us);
void host_wake(std::atomic<uint32_t> *word, int n);
uint64_t host_now_ns(void);              // CLOCK_MONOTONIC
// The calling thread's waits end ms from now (DosWaitLimit); 0: no limit.
void host_wait_limit(uint32_t ms);
// HERR_WAIT_INTERRUPTED while interrupted, HERR_WAIT_TIMEOUT once the
// thread's limit passed, else 0. A load or two, and a clock read under a limit.
uint16_t host_wait_over(void);
// True once the process's read stop (host_read_stop, host/admin.h) is due.
bool host_reads_over(void);

// ---- per-process reset (fork.cpp) ----
// A forked child inherits no handle, hold or lock of its parent. One child
// handler, registered when the program starts, calls each kind's reset in
// the order fork.cpp lists; each forgets that kind's per-process state.
void host_fork_arm(void);               // registers the handler (once; the root asks too)
void host_wait_forget(void);            // futex.cpp: other threads' sleeps, the interrupt
void host_proc_forget(void);            // process/table.cpp: slot, lock, thread ids
void host_nslock_forget(void);              // nslock.cpp: the namespace lock
void host_pipe_forget(void);            // pipe/ends.cpp: ends and their holds
void host_queue_forget(void);           // queue/services.cpp: queue handles
void host_sem_forget(void);             // queue/sem.cpp: semaphore handles
void host_shrseg_forget(void);          // seg/shared.cpp: shared segment holds
void host_arena_forget(void);           // seg/arena.cpp: the arena's hold
void host_handle_forget(void);          // handles.cpp: empties the handle table
void host_env_forget(void);             // info/env.cpp: the environment selector
void host_infoseg_forget(void);         // info/infoseg.cpp: information selectors
void host_trace_forget(void);           // info/trace.cpp: the attach lock
void host_sel_forget(void);             // seg/selector.cpp: every selector
void host_crit_forget(void);            // process/services.cpp: the critical section
void host_bias_forget(void);            // bias.cpp: the barrier's registration
