// Host queues: the layout every holder of a queue attaches, and the element ring
// the queue services stand on (ring.cpp). Writers of any process put; the
// owner's process alone takes, one thread at a time.
#pragma once
#include "host/core/core.h"
#include "host/core/wait.h"

constexpr uint16_t QUE_VERSION = 6;
// More elements than the arena has blocks: at the copying level the arena
// runs out (nothing given yet) before a ring can fill (segment already given).
constexpr uint32_t QUE_CAP = 16384;

// A cell for position p: free (seq p, no token), reserved by a writer (seq p,
// its token), published (seq p + 1), taken (seq p + QUE_CAP, free again).
// A control word of 0 in cell i reads as free for position i: cells are
// written first when they are first used, so an idle queue's ring costs no
// memory (0 is no other state of a cell but 0's). Any other sequence number
// in the cells a queue looks at is damage: the queue is then broken and
// fails every read and write.
struct que_cell {
    std::atomic<uint64_t> ctl;           // seq (23 bits), given (1), priority (8), writer's token (32)
    std::atomic<uint64_t> data;          // value (32), request (16), length (16)
};

struct que_hdr {
    host_objhdr obj;
    uint32_t owner;                      // token of the creating process
    std::atomic<uint32_t> closed;        // 1 once the owner has closed it, 2: found damaged
    alignas(64) std::atomic<uint32_t> enq;       // where a writer starts: at most a few positions behind the next free one
    std::atomic<uint32_t> writer_cpu;    // processor of the last writer, + 1 (0: none yet)
    alignas(64) std::atomic<uint32_t> sleeping;  // 1: the owner waits on bell
    std::atomic<uint32_t> bell;          // futex word the owner sleeps on
    std::atomic<uint32_t> owner_cpu;     // processor of the owner, + 1 (0: not yet known)
    alignas(64) uint32_t deq;            // the owner's next position, for inspection: it reads its own copy
    alignas(64) que_cell cell[QUE_CAP];
};

struct que_elem {
    uint32_t value;
    uint16_t request;
    uint16_t length;
    uint16_t pid;                        // writer's host pid
    uint16_t code;                       // element code for a later peek or read
    uint8_t priority;
    uint8_t given;                       // the value is a segment given to the owner by its writer
};

struct que_wait {                        // the owner's adaptive wait, per handle
    uint32_t spin_ns;                    // spin this long for an element first
    uint32_t yields;                     // then give the processor away so often
    uint32_t deq;                        // the owner's next position, in its own memory
    uint32_t run;                        // elements read since the last wait without waiting
    uint32_t lone;                       // waits in a row that each found one element
    host_crowd crowd;                    // what the yields said of the owner's CPU
    uint32_t quiet;                      // waits left that only sleep: the CPU was crowded
};

void host_que_init(void *base, void *owner_token);
// Puts e at the tail. HERR_QUE_NO_MEMORY when the ring is full (or the
// owner stepped over our cell, taking us for dead), HERR_BAD_FORMAT when
// the tail's cell is in no state a queue makes.
// next: where this process's last put left the tail (its own word, a hint).
uint16_t host_que_put(que_hdr *q, uint32_t me, const que_elem *e, std::atomic<uint32_t> *next);
// The next position a writer would take, as the cells show it (the shared
// tail may lag a few positions): for those who look at the queue.
uint32_t host_que_tail(const que_hdr *q);
// Calls fn for each published element from the owner's position on (the
// owner's close: what nobody will read).
void host_que_each_unread(que_hdr *q, const que_wait *w, void (*fn)(const que_elem *e));
// The head (element 0) or the element named by a code. remove: take it (a
// code must then name the head); else peek (a code: the element after it).
// Skips cells whose writer died before publishing. HERR_QUE_EMPTY when
// nowait and nothing is there, HERR_QUE_ELEMENT_NOT_EXIST for a bad code,
// HERR_BAD_FORMAT for a damaged ring, the code of host_wait_over when the
// caller's limit or an interrupt ends the wait.
uint16_t host_que_get(que_hdr *q, uint16_t element, bool nowait, bool remove, que_wait *w,
                      que_elem *out);

// What the tools see (inspect.cpp): fills o's queue fields from the segment
// at base, attached for the file whose header is h; a queue of another
// layout leaves them as they are.
struct host_objinfo;
void host_que_look(const host_filehdr *h, const void *base, host_objinfo *o);
