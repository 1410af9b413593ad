// A lock of this process biased to the thread that takes it most: that
// thread takes and leaves it with plain loads and stores, and any other
// thread may still take it at any time.
//
// Why the biased path needs no fence: the biased thread stores inside = 1,
// then loads owner; a thread taking the lock from it stores owner = 0, then
// calls membarrier, which runs a full barrier on every thread of the process
// (or finds it switched out, which is one), then loads inside. Whichever of
// the two orders the barrier falls in, one side sees the other: either the
// biased thread sees owner = 0 and backs off, or the taker sees inside = 1
// and waits for the unlock. The store of inside = 0 is a release and the
// taker's load of it an acquire, so the thread sanitizer sees the hand-over
// as the lock it is.
//
// The plain lock under it is a futex word; after REBIAS takes of it in a row
// by one thread with nobody waiting, its unlock hands that thread the bias,
// so threads that take turns never pay the barrier, and one that reads
// alone soon pays nothing. Where membarrier cannot be had the lock is the
// plain one and never biases. A thread waiting for another's hold stops at
// its limit or an interrupt, as every wait of the process does.
#pragma once
#include <atomic>
#include <cstdint>

struct host_bias {
    std::atomic<uint32_t> word{0};       // the plain lock: 0 free, 1 held, 2 held with a waiter
    std::atomic<uint64_t> owner{0};      // the thread it is biased to (host_bias_me); 0: none
    std::atomic<uint32_t> inside{0};     // 1 while the owner may hold it by its bias
    uint64_t last = 0;                   // the thread that took the plain lock last (under it)
    uint32_t run = 0;                    // how many times in a row
};

// This thread's id for the lock (BIAS_UNNAMED, which no owner word ever
// holds, until its first plain take): our own count, 64 bits wide so that
// it never comes round, and a thread that ended leaves nobody who could
// take its bias for its own. In the static TLS block: the shared library
// reads it with one load, not a call.
constexpr uint64_t BIAS_UNNAMED = UINT64_MAX;
extern constinit thread_local uint64_t host_bias_me __attribute__((tls_model("initial-exec")));

uint16_t host_bias_take(host_bias *b);   // the plain lock, revoking a bias (see bias_lock)
void host_bias_give(host_bias *b);       // leaves the plain lock, maybe biasing it
void host_bias_backoff(host_bias *b);    // the biased thread steps out for a taker

// 0 once held, *biased saying whether by the bias (give it back to
// bias_unlock); or the code of host_wait_over when the thread's limit or an
// interrupt ends the wait for another thread's hold, the lock not held.
inline uint16_t bias_lock(host_bias *b, bool *biased)
{
    uint64_t me = host_bias_me;
    if (b->owner.load(std::memory_order_relaxed) == me) {
        b->inside.store(1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (b->owner.load(std::memory_order_relaxed) == me) [[likely]] {
            *biased = true;
            return 0;
        }
        host_bias_backoff(b);
    }
    *biased = false;
    return host_bias_take(b);
}

inline void bias_unlock(host_bias *b, bool biased)
{
    if (!biased) {
        host_bias_give(b);
        return;
    }
    b->inside.store(0, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (b->owner.load(std::memory_order_relaxed) != host_bias_me) [[unlikely]]
        host_bias_backoff(b);            // revoked while we held it: the taker may sleep
}
