// Named pipes: the writer's side. DosWrite copies into the ring in pieces of
// 2 KiB and publishes head after every piece, so a spinning reader goes on at
// once; a sleeping reader is woken once per call (or when the ring fills), not
// per piece: on a shared CPU each wake-up is a switch. While the ring is full
// the writer waits for room.
#include "host/services.h"
#include "host/pipe/pipe.h"
#include "frame/host.h"

namespace {
bool room_or_end(pipe_end *e)
{
    return host_pipe_used(e->shm) != PIPE_FULL || host_pipe_link(e, false) != PIPE_UP;
}
} // namespace

uint16_t host_pipe_wait_room(pipe_end *e)
{
    pipe_shm *s = e->shm;
    uint16_t rc = host_pipe_spin_for(e, room_or_end)
        ? HERR_OK : host_pipe_sleep_until(e, &s->room_seq, &s->writer_asleep, 1, room_or_end);
    return rc || host_pipe_link(e, false) == PIPE_UP ? rc : HERR_BROKEN_PIPE;
}

void host_pipe_notify_reader(pipe_shm *s, bool full)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);   // the sleeper's pair (see link.cpp)
    uint32_t w = s->reader_asleep.load(std::memory_order_relaxed);
    if (w == PIPE_WAIT_NONE || (w == PIPE_WAIT_FULL && !full))
        return;
    if (s->reader_asleep.compare_exchange_strong(w, PIPE_WAIT_NONE)) {
        s->data_seq.fetch_add(1);
        host_wake(&s->data_seq, INT32_MAX);
    }
}

// Blocks while the ring is full until every byte is in; 109 with the count
// done once the reader is gone, the wait's code (with the count done) when
// the caller's limit or an interrupt ended the wait.
uint16_t host_DosWrite(uint16_t h, const void *buf, uint16_t count, uint16_t *done)
{
    pipe_end *e = host_pipe_end(h);
    if (!e)
        return HERR_INVALID_HANDLE;
    host_pipe_unwatch();
    *done = 0;
    if (e->reads)
        return HERR_ACCESS_DENIED;
    pipe_link l = host_pipe_link(e, false);
    if (l != PIPE_UP)
        return l == PIPE_NONE ? HERR_PIPE_NOT_CONNECTED : HERR_BROKEN_PIPE;
    if (count == 0)
        return HERR_OK;
    if (!host_pipe_enter(e))
        return HERR_BROKEN_PIPE;
    pipe_shm *s = e->shm;
    auto *src = (const unsigned char *)buf;
    uint64_t head = s->head.load(std::memory_order_relaxed);
    uint64_t tail = s->tail.load(std::memory_order_acquire);
    uint32_t n = 0;
    uint16_t rc = HERR_OK;
    while (n < count) {
        if (host_pipe_link(e, false) != PIPE_UP) {
            rc = HERR_BROKEN_PIPE;
            break;
        }
        if (head - tail >= PIPE_FULL && head - (tail = s->tail.load(std::memory_order_acquire)) >= PIPE_FULL) {
            if (head - tail > PIPE_FULL || host_pipe_used(s) == PIPE_BROKEN) {
                rc = HERR_BROKEN_PIPE;
                break;
            }
            if ((rc = host_pipe_wait_room(e)))
                break;                       // ended, or a wait the caller's limit ended
            tail = s->tail.load(std::memory_order_acquire);
            continue;
        }
        uint32_t k = host_pipe_piece(head, count - n, PIPE_FULL - (uint32_t)(head - tail));
        host_pipe_copy(s->ring + head % PIPE_FULL, src + n, k);
        head += k;
        n += k;
        s->head.store(head, std::memory_order_release);
        if (head - tail == PIPE_FULL)
            host_pipe_notify_reader(s, true);
    }
    host_pipe_notify_reader(s, false);
    host_pipe_beat(e);
    host_pipe_leave(e);
    *done = (uint16_t)n;
    return rc;
}
