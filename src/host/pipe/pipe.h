// Named pipes of the host, private to src/host: the shared layout of one pipe
// (control words, a writer's line, a reader's line, a ring of 61,440 bytes),
// one process's end of it, and the waits and wake-ups between the two ends.
// server.cpp: create, connect, disconnect. client.cpp: open, wait. ends.cpp:
// this process's ends, close. write.cpp: write, the wait for room, the wake of
// the reader. read.cpp: read, peek, the wait for data, the wake of the writer.
// watch.cpp: the watched sleep. link.cpp: what both sides share, the link, the
// spin and the sleep in slices. inspect.cpp: what the tools see.
#pragma once
#include "host/core/core.h"
#include "host/core/wait.h"
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

constexpr uint16_t PIPE_LAYOUT = 4;          // layout version of kind 'p'
constexpr uint32_t PIPE_PIECE = 2048;        // copies stay clear of slow long memcpy paths
constexpr long PIPE_SLICE_US = 50000;        // a blocked end re-checks its peer this often

enum : uint32_t {                            // what a sleeping reader waits for
    PIPE_WAIT_NONE = 0,
    PIPE_WAIT_DATA = 1,                      // any byte (DosRead on an empty ring)
    PIPE_WAIT_FULL = 2,                      // a full ring or the end (a watched DosSleep)
};

struct pipe_shm {
    host_objhdr hdr;                         // magic, layout, name
    // Connection, changed under the namespace lock.
    alignas(64) std::atomic<uint32_t> state; // NP_DISCONNECTED .. NP_CLOSING
    std::atomic<uint32_t> conn_seq;          // futex: bumped at every connection change
    std::atomic<uint32_t> gen;               // connection number; a client keeps its own
    std::atomic<uint32_t> server;            // server's process token, 0 once it closed
    std::atomic<uint32_t> client;            // connected client's token, 0 when none
    std::atomic<uint32_t> client_in;         // gen of the client inside a read or write
    std::atomic<uint32_t> drain;             // outbound disconnect: the client takes the rest
    uint32_t omode;                          // 0 inbound (server reads), 1 outbound
    uint32_t timeout;                        // default wait of DosWaitNmPipe, ms
    // Written by the writing end.
    alignas(64) std::atomic<uint64_t> head;  // bytes ever put in this connection
    std::atomic<uint32_t> data_seq;          // futex: data, full, end
    std::atomic<uint32_t> writer_asleep;     // the writer sleeps for room
    std::atomic<uint32_t> writer_cpu;        // CPU the writer last waited on, + 1 (0: none yet)
    std::atomic<uint64_t> writer_beat;       // the writer's clock as it spins and ends a write
    // Written by the reading end.
    alignas(64) std::atomic<uint64_t> tail;  // bytes ever taken in this connection
    std::atomic<uint32_t> room_seq;          // futex: room
    std::atomic<uint32_t> reader_asleep;     // PIPE_WAIT_*: the reader sleeps
    std::atomic<uint32_t> reader_cpu;        // CPU the reader last waited on, + 1 (0: none yet)
    std::atomic<uint64_t> reader_beat;       // the reader's clock as it spins and ends a read
    // Who joined this connection, written by the client as it joins and
    // kept until the next listen: the server can name a client that left.
    alignas(64) uint32_t joined;             // the client's token, 0 before the first
    uint32_t joined_lpid;                    // its Linux process id
    char joined_mod[HOST_MODLEN];            // its program, as the process table has it
    alignas(4096) unsigned char ring[PIPE_FULL];
};
static_assert(sizeof(pipe_shm) == 4096 + PIPE_FULL);

// Bytes in the ring. Counts that say more than the ring holds are a ring
// being reset, or a damaged segment: either way the link has ended for whoever
// sees them, and PIPE_BROKEN says so.
constexpr uint32_t PIPE_BROKEN = UINT32_MAX;
inline uint32_t host_pipe_used(const pipe_shm *s)
{
    uint64_t tail = s->tail.load(std::memory_order_acquire);
    uint64_t d = s->head.load(std::memory_order_acquire) - tail;
    return d <= PIPE_FULL ? (uint32_t)d : PIPE_BROKEN;
}

// One writer and one reader share the ring through two running counts (head:
// put, tail: taken), each side copying in pieces of PIPE_PIECE. Orderings: the
// writer copies in, then stores head (release); the reader loads head
// (acquire), then copies out, so it reads the bytes written. The reader copies
// out, then stores tail (release); the writer loads tail (acquire) before it
// copies over that room, so no byte is overwritten before it is read. The
// counts are reset only with no end in the ring.

// The compiler turns a copy whose size it can bound into rep movs, which runs
// many times slower here when the destination lies a few bytes past the source
// modulo 4 KiB, as ring offsets drift into; hiding the size keeps the library
// memcpy.
inline void host_pipe_copy(void *dst, const void *src, size_t n)
{
    asm("" : "+r"(n));
    memcpy(dst, src, n);
}

// The next piece at count pos: at most want, there, PIPE_PIECE, and the
// bytes to the ring's end.
inline uint32_t host_pipe_piece(uint64_t pos, uint32_t want, uint32_t there)
{
    uint32_t off = (uint32_t)(pos % PIPE_FULL);
    return std::min({want, there, PIPE_PIECE, PIPE_FULL - off});
}

struct pipe_spin {                           // adaptive spin before a sleep, per end
    uint32_t budget;                         // ns we may spin; 0: sleep at once
    uint32_t probe;                          // sleeps since the budget ran out
    host_crowd crowd;                        // what the yields said of our CPU
};

struct pipe_end {                            // one process's end of a pipe
    host_obj obj;                            // the hold on the shared object
    pipe_shm *shm;
    uint32_t gen;                            // client: the connection it joined
    uint32_t peer;                           // client: the server's token
    uint32_t dead;                           // token of a peer a probe found dead
    bool server;
    bool reads;                              // this end reads
    uint64_t checked;                        // last liveness probe, ns
    pipe_spin spin;
    pipe_end *next;                          // this process's ends
};

// ---- ends (ends.cpp) ----
pipe_end *host_pipe_end(uint16_t h);         // null: not a pipe handle
pipe_end *host_pipe_end_new(void);           // listed for the fork reset
void host_pipe_end_free(pipe_end *e);
// A new end of an open or make call: the host attached, the end listed and
// given a handle; nothing is left when it fails. Drop undoes it.
uint16_t host_pipe_end_make(pipe_end **e, uint16_t *hh);
void host_pipe_end_drop(pipe_end *e, uint16_t hh);
uint16_t host_pipe_norm(const char *name, char norm[HOST_NAMELEN]);
bool host_pipe_server_gone(const pipe_shm *s);   // closed, or its process died
void host_pipe_wake_all(pipe_shm *s);

// ---- the link seen by one end, shared by both sides (link.cpp) ----
enum pipe_link { PIPE_UP, PIPE_ENDED, PIPE_NONE };
// PIPE_ENDED: the other end closed, died or was dropped; PIPE_NONE: a server
// with no client. probe: also ask whether the peer process still runs.
pipe_link host_pipe_link(pipe_end *e, bool probe);
// The client enters and leaves the ring, so a disconnect can wait for it.
bool host_pipe_enter(pipe_end *e);
void host_pipe_leave(pipe_end *e);
void host_pipe_spin_init(pipe_spin *sp);
void host_pipe_beat(pipe_end *e);            // this end runs: its clock in the pipe
// Spins until ready(e), as long as it pays and for cap ns at most; true when
// ready. Then the sleep: on word, flag set to want while asleep, until
// ready(e) or the link ends; 0, HERR_BROKEN_PIPE when the link ended, or the
// code of a wait that the caller's limit or an interrupt ended.
bool host_pipe_spin_for(pipe_end *e, bool (*ready)(pipe_end *), uint64_t cap = UINT64_MAX);
uint16_t host_pipe_sleep_until(pipe_end *e, std::atomic<uint32_t> *word, std::atomic<uint32_t> *flag,
                               uint32_t want, bool (*ready)(pipe_end *));

// ---- each side's wait and the wake of the other (write.cpp, read.cpp) ----
// Blocks until the ring has room (writer) or data (reader) or the link ends.
// 0; HERR_BROKEN_PIPE when the link ended; or the code of a wait that the
// caller's limit or an interrupt ended (host_wait_over).
uint16_t host_pipe_wait_room(pipe_end *e);   // write.cpp
void host_pipe_notify_reader(pipe_shm *s, bool full);
uint16_t host_pipe_wait_data(pipe_end *e);   // read.cpp
void host_pipe_notify_writer(pipe_shm *s);

// ---- the watched DosSleep (watch.cpp; host_pipe_sleep: process/process.h) ----
// A peek that saw "not full, not ended" notes the pipe; other calls forget it.
void host_pipe_watch(uint16_t h);
void host_pipe_unwatch(void);

// ---- what the tools see (inspect.cpp; host_pipe_peer: host/admin.h) ----
// Fills o's pipe fields from the segment at base, attached for the file
// whose header is h; a pipe of another layout leaves them as they are.
struct host_objinfo;
void host_pipe_look(const host_filehdr *h, const void *base, host_objinfo *o);
