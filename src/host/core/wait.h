// What every wait of the host is made of: the processor's pause in a spin,
// the processor each side last waited on (is the peer on ours?), the test a
// yield gives of a crowded processor, and the futex sleep in slices between
// which the waiter asks after its peer. The pipes and the queues build their
// own policies on these (pipe/link.cpp, queue/ring.cpp).
#pragma once
#include "host/core/core.h"
#include <atomic>
#include <cstdint>

// One turn of a spin: the processor learns we wait (a sibling thread runs,
// and leaving the loop costs no mispredicted memory order).
inline void host_cpu_pause(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A processor as the shared words hold it: its number + 1; 0: not known,
// so that a word nobody wrote names no processor.
uint32_t host_cpu_mine(void);
// Puts ours in word, storing only when it changed: the peer reads the line.
void host_cpu_note(std::atomic<uint32_t> *word, uint32_t mine);
// The peer's word names our processor: it cannot run while we spin.
inline bool host_cpu_shared(const std::atomic<uint32_t> *peer, uint32_t mine)
{
    return mine != 0 && peer->load(std::memory_order_relaxed) == mine;
}

// A crowded processor. A yield that comes back HOST_YIELD_LATE_NS or more
// after it began ran another program's time slice: each further yield would
// cost one, while a sleeper that is woken runs at once. A late yield after
// which the peer is still not ready says crowded; one after which it is
// ready may be many waiters on one processor taking their turns, the peer
// among them, where a yield costs less than a sleep and its wake-up: only a
// second such yield says crowded, unless HOST_CALM_RUN waits paid without a
// late yield between the two.
constexpr uint64_t HOST_YIELD_LATE_NS = 2000000;
constexpr uint32_t HOST_LATE_RUN = 2;
constexpr uint32_t HOST_CALM_RUN = 16;

struct host_crowd {                      // per end or handle, in the waiter's memory
    uint32_t late;                       // late yields that found the peer ready
    uint32_t calm;                       // waits that paid with no late yield, in a row
};

inline bool host_yield_late(uint64_t before_ns, uint64_t after_ns)
{
    return after_ns - before_ns >= HOST_YIELD_LATE_NS;
}
// After a late yield, ready: whether the peer was ready after it. True: crowded.
bool host_crowd_late(host_crowd *c, bool ready);
// After a wait that paid; late: one of its yields came back late.
void host_crowd_paid(host_crowd *c, bool late);
void host_crowd_init(host_crowd *c);

// Sleeps on word until ready(), in slices of slice_us (host_wait). Before
// each slice arm() stores the waiter's flag and a seq_cst fence follows it,
// the pair of the waker's fence between its count and its look at the flag:
// one of the two sees the other's store, so no wake-up is lost. gone(probe)
// is asked before each slice and, with probe true, after one that timed out
// (the time to ask after the peer's process): a code other than 0 ends the
// sleep with it, as host_wait_over's does. 0 once ready.
template <class Arm, class Ready, class Gone>
uint16_t host_sleep_slices(std::atomic<uint32_t> *word, long slice_us, Arm arm, Ready ready, Gone gone)
{
    for (;;) {
        uint32_t seq = word->load();
        arm();
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (ready())
            return HERR_OK;
        if (uint16_t rc = gone(false))
            return rc;
        if (uint16_t rc = host_wait_over())
            return rc;
        if (!host_wait(word, seq, slice_us))
            if (uint16_t rc = gone(true))
                return rc;
    }
}
