// Named pipes: the watched DosSleep of a reader that polls for a full pipe.
// A peek that finds the pipe neither full nor ended notes it for the thread;
// any other call on a pipe forgets it; the next DosSleep sleeps on the ring
// until the writer fills or closes the pipe.
#include "host/process/process.h"
#include "host/pipe/pipe.h"
#include "frame/host.h"

namespace {
constexpr long WATCH_SLICE_US = 250000;      // the longest a watched sleep lasts

thread_local uint16_t watched;               // noted by a peek, taken by the next DosSleep

bool full_or_end(pipe_end *e)
{
    return host_pipe_used(e->shm) >= PIPE_FULL || host_pipe_link(e, false) != PIPE_UP;
}
} // namespace

void host_pipe_watch(uint16_t h)
{
    watched = h;
}

void host_pipe_unwatch(void)
{
    watched = 0;
}

// DosSleep right after a peek that found a reader's pipe neither full nor
// ended: the reader's loop of short pauses can end only when the pipe fills
// or the writer goes, so the pause lasts until then (the writer wakes it),
// or a quarter of a second at most, after which the caller's next peek asks
// after the writer's process. A polling reader then costs a few host calls a
// second, not one every pause, and its program still gets control back.
bool host_pipe_sleep(uint32_t ms)
{
    uint16_t h = watched;
    watched = 0;
    pipe_end *e = h ? host_pipe_end(h) : nullptr;
    if (!e || !e->reads)
        return false;
    pipe_shm *s = e->shm;
    if (host_pipe_spin_for(e, full_or_end, (uint64_t)ms * 1000000u))
        return true;
    uint64_t end = host_now_ns() + WATCH_SLICE_US * 1000;
    for (;;) {
        uint32_t seq = s->data_seq.load();
        s->reader_asleep.store(PIPE_WAIT_FULL);
        std::atomic_thread_fence(std::memory_order_seq_cst);   // the notify's pair (see link.cpp)
        uint64_t t = host_now_ns();
        if (full_or_end(e) || t >= end || host_wait_over())
            break;                           // the caller's DosSleep reports a wait that is over
        host_wait(&s->data_seq, seq, (long)((end - t + 999) / 1000));
    }
    uint32_t w = PIPE_WAIT_FULL;
    s->reader_asleep.compare_exchange_strong(w, PIPE_WAIT_NONE);
    return true;
}
