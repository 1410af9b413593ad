// The collecting server's parts beside rodora-collect.cpp (options, one
// record, one connection): out.cpp the --out directory, keep.cpp the limits
// on what it keeps, decode.cpp the library's own record types as JSON,
// stop.cpp the stop signals and who the client is, unit.cpp life under a
// service manager's unit.
#pragma once
#include "host/admin.h"
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// ---- out.cpp ----
// Creates dir with its missing parents (0700) and proves that a file can be
// made in it. On failure says why, removes what it made and returns the exit
// code; 0 when dir is ready.
int collect_out_prepare(const char *dir);
// Takes the lock file of dir (COLLECT_LOCK_FILE, "PID CHANNEL") for the
// collector's life; the kernel lets it go when the process ends, however it
// ends. Another collector holding it ends the start with its pid and channel
// (exit 1). The file itself stays: a file removed while held would let a
// third collector lock a new one beside the second.
#define COLLECT_LOCK_FILE ".rodora-collect.lock"
int collect_out_lock(const char *dir, uint16_t channel);
// A start that failed after the prepare: removes the directories it made
// (empty, as nothing was served yet).
void collect_out_abandon(void);
// A collector that was killed leaves DIR/.<n>-incoming: kept as DIR/<n>-unfinished.
// Only under the lock: a live collector's own connection is not left over.
void collect_out_recover(const char *out);
// The highest connection number already kept in out, so a collector started
// again on the same directory never writes over an earlier one.
unsigned collect_last_kept(const char *out);

// ---- keep.cpp ----
// --keep-days, --keep-size, --keep-count: 0 keeps everything.
struct collect_limits {
    unsigned days = 0;
    uint64_t size = 0;                   // bytes of disk use, as du counts them
    unsigned count = 0;
};
// SIZE in bytes, or with K, M or G (1024-based); false on anything else or 0.
bool collect_keep_size(const char *s, uint64_t *size);
// Takes the limits for dir (locked by collect_out_lock) and applies them
// once: the run at the start. Nothing is done later when no limit is set.
void collect_keep_start(const char *dir, const collect_limits &lim);
// The thread that runs them while the collector is idle, at least once an
// hour ($RODORA_COLLECT_KEEP_EVERY seconds). Start it with the stop
// signals blocked.
void collect_keep_watch(void);
// After every finished connection, kept as dir (null when it could not be
// named): the limits on what is known of DIR with it added.
void collect_keep_run(const char *dir);
// A write that failed with err: when it was for lack of room (ENOSPC,
// EDQUOT) and --keep-size or --keep-count is set, removes the oldest
// finished connections, at least need bytes of them. True when it removed
// one, so the write may be tried once more; errno is err after it.
bool collect_keep_room(int err, uint64_t need);
// The stop: no run after this, and the summary of what the limits removed.
void collect_keep_end(void);

// ---- decode.cpp ----
size_t collect_text_len(const unsigned char *p, size_t n);   // up to the zero byte
// Appends the decoded content of a record of the library's types to the line.
void collect_decode(std::string &line, uint32_t type, const unsigned char *p, size_t n);

// ---- stop.cpp ----
struct collect_peer {                    // the client, as it named itself to the host
    bool known;
    uint16_t hpid;
    uint32_t lpid;
    char mod[HOST_MODLEN];
};
extern std::atomic<bool> collect_stopping;   // a stop signal came
// Before any other thread starts: the stop signals blocked in every thread.
// Once the pipe is made: the thread that waits for them.
void collect_stop_prepare(void);
void collect_stop_watch(void);
// On the serving thread, around one connection: nothing refused yet, then
// whether the stop refused one of its reads (or waits).
void collect_conn_begin(void);
bool collect_refused(void);
collect_peer collect_client(uint16_t hpipe);   // the client just connected to hpipe

// ---- unit.cpp ----
// Marks error lines "<3>" when stderr is the journal's stream; call first.
void collect_unit_stderr(void);
// One state line (or lines) for the service manager, e.g. "READY=1"; says
// once on stderr when it cannot be sent. Nothing without $NOTIFY_SOCKET.
void collect_notify(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
