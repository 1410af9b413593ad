// A lock of this process biased to the thread that takes it most: that
// thread takes and leaves it with plain loads and stores, and any other
// thread may still take it at any time.
//
// Why the biased path needs no fence: the biased thread stores, in a record
// of its own, the lock it enters, then loads owner; a thread taking the lock
// from it stores owner = 0, then calls membarrier, which runs a full barrier
// on every thread of the process (or finds it switched out, which is one),
// then loads that record. Whichever of the two orders the barrier falls in,
// one side sees the other: either the biased thread sees owner = 0 and backs
// off, or the taker sees the record naming this lock and waits for the
// unlock. The mark is in the thread's record, not in the lock, because a
// thread that loaded owner as itself just before its bias was taken may
// store its mark long after, when the bias has moved on: in its own record
// that mark delays a taker of this lock until it backs off; in a word of the
// lock, its backing off would wipe the mark of the thread biased now. Marks
// are stored with release and loaded with acquire, so the thread sanitizer
// sees the hand-over as the lock it is.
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

struct host_bias;

// A thread's record; only that thread writes in and left. Records are never
// freed: a thread that ends leaves its record to the next thread that comes,
// which takes over any bias it had, so a lock never names memory that is gone.
struct alignas(64) host_bias_rec {
    std::atomic<host_bias *> in{nullptr};   // the lock held by its bias, or being entered
    std::atomic<uint32_t> left{0};          // counts its backings off: a taker sleeps on it
    std::atomic<uint32_t> used{1};          // 0 once its thread ended
    host_bias_rec *next = nullptr;          // every record there is, in one list
};

struct host_bias {
    std::atomic<uint32_t> word{0};       // the plain lock: 0 free, 1 held, 2 held with a waiter
    std::atomic<uint64_t> owner{0};      // the record of the thread it is biased to; 0: none
    uint64_t was = 0;                    // under the plain lock: a record not yet seen out of it
    uint64_t last = 0;                   // the thread that took the plain lock last (under it)
    uint32_t run = 0;                    // how many times in a row
};

// This thread's record, as a number (BIAS_UNNAMED, which no owner word ever
// holds, until its first plain take). In the static TLS block: the shared
// library reads it with one load, not a call.
constexpr uint64_t BIAS_UNNAMED = UINT64_MAX;
extern constinit thread_local uint64_t host_bias_me __attribute__((tls_model("initial-exec")));

uint16_t host_bias_take(host_bias *b);   // the plain lock, revoking a bias (see bias_lock)
void host_bias_give(host_bias *b);       // leaves the plain lock, maybe biasing it
void host_bias_backoff(host_bias_rec *r); // the biased thread steps out for a taker

// 0 once held, *biased saying whether by the bias (give it back to
// bias_unlock); or the code of host_wait_over when the thread's limit or an
// interrupt ends the wait for another thread's hold, the lock not held.
inline uint16_t bias_lock(host_bias *b, bool *biased)
{
    uint64_t me = host_bias_me;
    if (b->owner.load(std::memory_order_relaxed) == me) {
        auto *r = (host_bias_rec *)(uintptr_t)me;
        if (r->in.load(std::memory_order_relaxed) == nullptr) {   // one biased hold at a time
            r->in.store(b, std::memory_order_release);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (b->owner.load(std::memory_order_relaxed) == me) [[likely]] {
                *biased = true;
                return 0;
            }
            host_bias_backoff(r);
        }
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
    uint64_t me = host_bias_me;
    auto *r = (host_bias_rec *)(uintptr_t)me;
    r->in.store(nullptr, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (b->owner.load(std::memory_order_relaxed) != me) [[unlikely]]
        host_bias_backoff(r);            // revoked while we held it: the taker may sleep
}
