// The biased lock's slow side (bias.h): the threads' records, the plain
// futex lock, the revocation of a bias with its process-wide barrier, and
// the hand-over of the bias.
#include "host/core/bias.h"
#include "host/core/core.h"
#include "host/core/syscall.h"
#include <ctime>
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <new>
#include <sched.h>
#include <unistd.h>

constinit thread_local uint64_t host_bias_me __attribute__((tls_model("initial-exec"))) = BIAS_UNNAMED;

namespace {
constexpr uint32_t REBIAS = 64;          // plain takes in a row by one thread that earn the bias
constexpr long SLICE_NS = 1000000;       // a taker's sleep on the biased thread, at most

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the owner word is read with a plain load");
std::atomic<int> barrier_state{0};       // 0 not asked, 1 membarrier registered, -1 never bias
std::atomic<host_bias_rec *> all{nullptr};

// A record left by a thread that ended, else a new one; null when memory
// is short (the thread then takes every lock the plain way). The list only
// grows, by as many records as threads ever ran at once.
host_bias_rec *claim(void)
{
    for (host_bias_rec *r = all.load(std::memory_order_acquire); r; r = r->next) {
        uint32_t free = 0;
        if (r->used.load(std::memory_order_relaxed) == 0
            && r->used.compare_exchange_strong(free, 1, std::memory_order_acquire))
            return r;
    }
    auto *r = new (std::nothrow) host_bias_rec;
    if (!r)
        return nullptr;
    r->next = all.load(std::memory_order_relaxed);
    while (!all.compare_exchange_weak(r->next, r, std::memory_order_release, std::memory_order_relaxed))
        ;
    return r;
}

// Gives the record back as its thread ends, unless the thread ends inside
// a biased hold: that lock stays held, as a mutex would.
struct keeper {
    host_bias_rec *r = nullptr;
    ~keeper()
    {
        if (!r || r->in.load(std::memory_order_relaxed) != nullptr)
            return;
        host_bias_me = BIAS_UNNAMED;
        r->used.store(0, std::memory_order_release);
    }
};
thread_local keeper keep;

uint64_t me(void)
{
    if (host_bias_me == BIAS_UNNAMED) {
        if (host_bias_rec *r = claim()) {
            keep.r = r;
            host_bias_me = (uint64_t)(uintptr_t)r;
        }
    }
    return host_bias_me;
}

// The bias is handed out only once the process has registered for the
// barrier; a failed registration (old kernel, a filter) leaves the plain lock.
bool may_bias(void)
{
    int s = barrier_state.load(std::memory_order_relaxed);
    if (s == 0) {
        int got = host_sys.membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 ? 1 : -1;
        if (barrier_state.compare_exchange_strong(s, got, std::memory_order_relaxed))
            s = got;                     // else s is what another thread found, a failure kept
    }
    return s == 1;
}

// Without membarrier: this thread runs once on every CPU the process may
// use, and a thread switched out for it has passed a full barrier there.
void visit_every_cpu(void)
{
    cpu_set_t was, one;
    long n = sysconf(_SC_NPROCESSORS_CONF);
    if (sched_getaffinity(0, sizeof was, &was) != 0) {
        CPU_ZERO(&was);                  // not known: leave it free to run anywhere
        for (long c = 0; c < n && c < CPU_SETSIZE; c++)
            CPU_SET(c, &was);
    }
    for (long c = 0; c < n && c < CPU_SETSIZE; c++) {
        CPU_ZERO(&one);
        CPU_SET(c, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    sched_setaffinity(0, sizeof was, &was);
}

// Every thread of the process passes a full barrier before this returns. A
// failing call turns the bias off for good, the one it has to take away
// being taken by the slow way.
void barrier_all(void)
{
    if (may_bias() && host_sys.membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0)
        return;
    barrier_state.store(-1, std::memory_order_relaxed);
    visit_every_cpu();
}

// A slice of sleep while w reads v. On the futex itself, not host_wait:
// an interrupt adds to every word host_wait sleeps on, which would make a
// lock word lie, and host_wait returns at once once the limit has passed,
// which would make a waiter spin. The caller looks at host_wait_over
// between slices instead, so the limit and an interrupt end this wait too.
void nap(std::atomic<uint32_t> &w, uint32_t v)
{
    struct timespec ts = {0, SLICE_NS};
    host_sys.futex((uint32_t *)&w, FUTEX_WAIT_PRIVATE, v, &ts);
}

uint16_t plain_lock(std::atomic<uint32_t> &w)
{
    uint32_t v = 0;
    if (w.compare_exchange_strong(v, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return 0;
    while (w.exchange(2, std::memory_order_acquire) != 0) {
        if (uint16_t rc = host_wait_over())
            return rc;                   // the word stays 2: the holder wakes nobody, no harm
        nap(w, 2);
    }
    return 0;
}

void plain_unlock(std::atomic<uint32_t> &w)
{
    if (w.exchange(0, std::memory_order_release) == 2)
        host_sys.futex((uint32_t *)&w, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

// Until the thread of record r has left its hold of b. Its unlock wakes us
// when it sees the revocation; the sleep is in slices all the same, so a
// lost wake costs a slice, not a hang. No spin of yields first: on a
// crowded CPU each yield can cost a whole slice of another process.
uint16_t wait_out(host_bias_rec *r, host_bias *b)
{
    for (;;) {
        uint32_t seen = r->left.load(std::memory_order_acquire);
        if (r->in.load(std::memory_order_acquire) != b)
            return 0;
        if (uint16_t rc = host_wait_over())
            return rc;
        nap(r->left, seen);
    }
}

// Once the barrier has run, the thread the lock was biased to sees owner 0
// at its next take and goes the plain way; it may still be inside this one.
void revoke(host_bias *b, uint64_t owner)
{
    b->was = owner;
    b->owner.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    barrier_all();
}
} // namespace

uint16_t host_bias_take(host_bias *b)
{
    uint64_t id = me();
    if (uint16_t rc = plain_lock(b->word))
        return rc;
    if (uint64_t o = b->owner.load(std::memory_order_relaxed))
        revoke(b, o);
    // Also after a taker before us gave up waiting for the biased thread.
    if (b->was) {
        if (uint16_t rc = wait_out((host_bias_rec *)(uintptr_t)b->was, b)) {
            plain_unlock(b->word);
            return rc;
        }
        b->was = 0;
    }
    b->run = b->last == id ? b->run + 1 : 1;
    b->last = id;
    return 0;
}

void host_bias_give(host_bias *b)
{
    if (b->run >= REBIAS && b->last != BIAS_UNNAMED && b->word.load(std::memory_order_relaxed) == 1
        && may_bias()) {
        b->run = 0;
        b->owner.store(b->last, std::memory_order_release);
    }
    plain_unlock(b->word);
}

void host_bias_backoff(host_bias_rec *r)
{
    r->in.store(nullptr, std::memory_order_release);
    r->left.fetch_add(1, std::memory_order_release);
    host_sys.futex((uint32_t *)&r->left, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
}

void host_bias_forget(void)
{
    barrier_state.store(0, std::memory_order_relaxed);
}
