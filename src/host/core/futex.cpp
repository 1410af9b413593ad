// Blocking waits on words in shared memory (futexes, shared between
// processes), and the two things that end them early: the calling thread's
// time limit and the process's interrupt. A thread about to sleep names its
// word in a slot of this process; an interrupt bumps and wakes every word
// named there, so no sleeper misses it, whoever wakes the word otherwise.
// The read stop ends, from its deadline, the reads that never wait.
#include "host/core/core.h"
#include "host/admin.h"
#include "host/core/syscall.h"
#include <cerrno>
#include <ctime>
#include <linux/futex.h>
#include <sched.h>

namespace {
constexpr unsigned SLOTS = 64;           // sleepers named at once; others sleep in short slices
constexpr long UNNAMED_SLICE_US = 2000;  // the longest sleep of a sleeper without a slot
constexpr uintptr_t POKED = 1;           // low bit: an interrupt is at the word, wait to clear

std::atomic<uintptr_t> sleepers[SLOTS];  // words this process's threads sleep on
std::atomic<uint32_t> stopped;           // 1: every wait of the process ends
std::atomic<uint64_t> reads_end;         // host_now_ns() from which reads of a live writer end; 0: never
thread_local uint64_t deadline;          // this thread's waits end then (ns); 0: no limit

long futex_wait(std::atomic<uint32_t> *word, uint32_t val, long timeout_us)
{
    struct timespec ts, *tp = nullptr;
    if (timeout_us >= 0) {
        ts.tv_sec = timeout_us / 1000000;
        ts.tv_nsec = (timeout_us % 1000000) * 1000;
        tp = &ts;
    }
    return host_sys.futex((uint32_t *)word, FUTEX_WAIT, val, tp);
}

int name_word(std::atomic<uint32_t> *word)
{
    static thread_local unsigned hint;
    for (unsigned i = 0; i < SLOTS; i++) {
        unsigned k = (hint + i) % SLOTS;
        uintptr_t free = 0;
        if (sleepers[k].compare_exchange_strong(free, (uintptr_t)word)) {
            hint = k;
            return (int)k;
        }
    }
    return -1;
}

// An interrupt may be at the word (it holds the slot marked): the word must
// stay mapped until it is done.
void unname_word(int k)
{
    for (;;) {
        uintptr_t v = sleepers[k].load();
        if (v & POKED) {
            sched_yield();
            continue;
        }
        if (sleepers[k].compare_exchange_weak(v, 0))
            return;
    }
}
} // namespace

bool host_wait(std::atomic<uint32_t> *word, uint32_t val, long timeout_us)
{
    uint64_t end = deadline;
    if (end) {
        uint64_t now = host_now_ns();
        if (now >= end)
            return false;
        long left = (long)((end - now + 999) / 1000);
        if (timeout_us < 0 || left < timeout_us)
            timeout_us = left;
    }
    int k = name_word(word);
    if (k < 0 && (timeout_us < 0 || timeout_us > UNNAMED_SLICE_US))
        timeout_us = UNNAMED_SLICE_US;
    long r = 0;
    if (!stopped.load())                 // after naming the word: an interrupt sees one or the other
        r = futex_wait(word, val, timeout_us);
    if (k >= 0)
        unname_word(k);
    return !(r != 0 && errno == ETIMEDOUT);
}

void host_wake(std::atomic<uint32_t> *word, int n)
{
    host_sys.futex((uint32_t *)word, FUTEX_WAKE, (uint32_t)n, nullptr);
}

uint64_t host_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void host_wait_limit(uint32_t ms)
{
    deadline = ms ? host_now_ns() + (uint64_t)ms * 1000000u : 0;
}

// Atomics and two system calls: safe in a signal handler. The bump makes a
// sleeper that has named its word but not yet entered the kernel return at
// once; the peers sleeping on the same word wake, find nothing new and sleep
// again.
void host_wait_stop(bool on)
{
    stopped.store(on ? 1 : 0);
    if (!on) {
        reads_end.store(0);
        return;
    }
    for (std::atomic<uintptr_t> &s : sleepers) {
        uintptr_t v = s.load();
        if (!v || (v & POKED) || !s.compare_exchange_strong(v, v | POKED))
            continue;
        auto *word = (std::atomic<uint32_t> *)v;
        word->fetch_add(1);
        host_wake(word, INT32_MAX);
        uintptr_t poked = v | POKED;
        s.compare_exchange_strong(poked, v);
    }
}

uint16_t host_wait_over(void)
{
    if (stopped.load(std::memory_order_relaxed)) [[unlikely]]
        return HERR_WAIT_INTERRUPTED;
    uint64_t end = deadline;
    if (end && host_now_ns() >= end) [[unlikely]]
        return HERR_WAIT_TIMEOUT;
    return HERR_OK;
}

// Nothing to wake: a reader that finds bytes does not sleep, and one that
// finds none sleeps under the interrupt's rule.
void host_read_stop(uint32_t ms)
{
    uint64_t at = host_now_ns() + (uint64_t)ms * 1000000u;
    reads_end.store(at ? at : 1);
}

bool host_reads_over(void)
{
    uint64_t at = reads_end.load(std::memory_order_relaxed);
    return at && host_now_ns() >= at;
}

void host_wait_forget(void)
{
    for (std::atomic<uintptr_t> &s : sleepers)
        s.store(0);
    stopped.store(0);
    reads_end.store(0);
}
