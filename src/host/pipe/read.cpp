// Named pipes: the reader's side. DosRead copies out of the ring in pieces of
// 2 KiB and publishes tail after every piece, so a spinning writer goes on at
// once, and wakes a writer that sleeps for room once per call; while the ring
// is empty the reader waits for data. DosPeekNmPipe looks without taking and
// arms the watched sleep (watch.cpp).
#include "host/services.h"
#include "host/pipe/pipe.h"
#include "frame/host.h"
#include <algorithm>

namespace {
constexpr uint64_t PROBE_NS = 20000000;      // a polling reader asks after its peer this often

bool data_or_end(pipe_end *e)
{
    return host_pipe_used(e->shm) != 0 || host_pipe_link(e, false) != PIPE_UP;
}

// State as this end sees it: 4 once the other end closed, died or dropped it.
uint16_t seen_state(pipe_end *e, bool waiting)
{
    bool probe = waiting && host_now_ns() - e->checked > PROBE_NS;
    pipe_link l = host_pipe_link(e, probe);
    if (!e->server)
        return l == PIPE_UP ? NP_CONNECTED : NP_CLOSING;
    uint32_t st = e->shm->state.load();
    if (st < NP_DISCONNECTED || st > NP_CLOSING)
        return NP_CLOSING;                   // a damaged word: the pipe can only end
    return st == NP_CONNECTED && l == PIPE_ENDED ? (uint16_t)NP_CLOSING : (uint16_t)st;
}

// Copies up to count bytes at tail without taking them.
uint16_t peek_bytes(const pipe_shm *s, uint64_t tail, uint32_t used, void *buf, uint16_t count)
{
    uint32_t k = std::min<uint32_t>(count, used), off = (uint32_t)(tail % PIPE_FULL);
    uint32_t a = std::min(k, PIPE_FULL - off);
    host_pipe_copy(buf, s->ring + off, a);
    host_pipe_copy((unsigned char *)buf + a, s->ring, k - a);
    return (uint16_t)k;
}
} // namespace

uint16_t host_pipe_wait_data(pipe_end *e)
{
    pipe_shm *s = e->shm;
    if (host_pipe_spin_for(e, data_or_end))
        return HERR_OK;
    return host_pipe_sleep_until(e, &s->data_seq, &s->reader_asleep, PIPE_WAIT_DATA, data_or_end);
}

void host_pipe_notify_writer(pipe_shm *s)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);   // the sleeper's pair (see link.cpp)
    if (s->writer_asleep.load(std::memory_order_relaxed) && s->writer_asleep.exchange(0)) {
        s->room_seq.fetch_add(1);
        host_wake(&s->room_seq, INT32_MAX);
    }
}

// What the ring held when the read began, up to count; blocks while it is
// empty and the writer is there; 0 bytes with result 0 once the writer is
// gone and the ring empty, 0 bytes with the wait's code when the caller's
// limit or an interrupt ended it (and at once, writer there, once the
// process's read stop is due). Bytes that arrive while it copies stay for the
// next read: a reader that polls for a full pipe then reads exactly the pipe,
// whatever the writer does meanwhile.
uint16_t host_DosRead(uint16_t h, void *buf, uint16_t count, uint16_t *done)
{
    pipe_end *e = host_pipe_end(h);
    if (!e)
        return HERR_INVALID_HANDLE;
    host_pipe_unwatch();
    *done = 0;
    if (!e->reads)
        return HERR_ACCESS_DENIED;
    if (host_pipe_link(e, false) == PIPE_NONE)
        return HERR_PIPE_NOT_CONNECTED;
    if (host_reads_over() && host_pipe_link(e, true) == PIPE_UP) [[unlikely]]
        return HERR_WAIT_INTERRUPTED;        // the process's read stop: a live writer could hold it
    if (count == 0 || !host_pipe_enter(e))
        return HERR_OK;                      // a dropped client reads the end
    pipe_shm *s = e->shm;
    uint64_t tail = s->tail.load(std::memory_order_relaxed);
    uint32_t there = host_pipe_used(s);
    uint16_t rc = HERR_OK;
    while (there == 0) {
        // The writer puts its last bytes before it goes: look once more.
        rc = host_pipe_link(e, false) == PIPE_UP ? host_pipe_wait_data(e) : HERR_BROKEN_PIPE;
        there = host_pipe_used(s);
        if (rc && there == 0)
            break;
    }
    if (rc == HERR_BROKEN_PIPE || there)
        rc = HERR_OK;                        // the end reads as 0 bytes; bytes that came are read
    if (there == PIPE_BROKEN)
        there = 0;                           // damaged counts read as the end
    auto *dst = (unsigned char *)buf;
    uint32_t want = std::min<uint32_t>(count, there), n = 0;
    while (n < want) {
        uint32_t k = host_pipe_piece(tail, want - n, want - n);
        host_pipe_copy(dst + n, s->ring + tail % PIPE_FULL, k);
        tail += k;
        n += k;
        s->tail.store(tail, std::memory_order_release);
        if (!e->server && s->gen.load(std::memory_order_relaxed) != e->gen)
            break;                           // dropped: the ring is no longer ours
    }
    host_pipe_notify_writer(s);
    host_pipe_beat(e);
    host_pipe_leave(e);
    *done = (uint16_t)n;
    return rc;
}

// Bytes in the ring and the state; a reader told "neither full nor ended"
// is noted, so that its next DosSleep wakes when the pipe fills or ends.
uint16_t host_DosPeekNmPipe(uint16_t h, void *buf, uint16_t count, uint16_t *done,
                            host_avail *avail, uint16_t *state)
{
    pipe_end *e = host_pipe_end(h);
    if (!e)
        return HERR_INVALID_HANDLE;
    pipe_shm *s = e->shm;
    uint64_t tail = s->tail.load(std::memory_order_acquire);
    uint64_t d = s->head.load(std::memory_order_acquire) - tail;
    bool broken = d > PIPE_FULL;             // a reset under way, or a damaged file
    uint32_t used = broken ? 0 : (uint32_t)d;
    uint16_t st = broken ? (uint16_t)NP_CLOSING : seen_state(e, used < PIPE_FULL);
    uint16_t k = buf ? peek_bytes(s, tail, used, buf, count) : 0;
    if (done)
        *done = k;
    if (avail)
        *avail = {(uint16_t)used, 0};
    if (state)
        *state = st;
    if (e->reads && st == NP_CONNECTED && used < PIPE_FULL)
        host_pipe_watch(h);
    else
        host_pipe_unwatch();
    return HERR_OK;
}
