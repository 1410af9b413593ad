// The queue owner's reader lock: a thread taking and leaving it alone, as
// the owner's reader does, beside the plain futex lock it was before (one
// compare-and-swap and one exchange a hold) and std::mutex; and what taking
// it from a biased thread costs, the process-wide barrier included.
//   lock_bench [--n N] [--rounds R]
// Every hold increments a plain counter; the totals are checked.
#include "host/core/bias.h"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {
using clk = std::chrono::steady_clock;
uint64_t counter;

// The plain lock's uncontended path, the anchor (a contended one would sleep).
struct plain {
    std::atomic<uint32_t> w{0};
    void lock()
    {
        uint32_t v = 0;
        while (!w.compare_exchange_strong(v, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            v = 0;
            std::this_thread::yield();
        }
    }
    void unlock() { w.exchange(0, std::memory_order_release); }
};

double ns_since(clk::time_point t0, uint64_t n)
{
    return std::chrono::duration<double, std::nano>(clk::now() - t0).count() / (double)n;
}

template <class L>
double held(L &l, uint64_t n)
{
    auto t0 = clk::now();
    for (uint64_t i = 0; i < n; i++) {
        l.lock();
        counter++;
        l.unlock();
    }
    return ns_since(t0, n);
}

host_bias lk;

double biased(uint64_t n)
{
    auto t0 = clk::now();
    for (uint64_t i = 0; i < n; i++) {
        bool b;
        if (bias_lock(&lk, &b))
            return -1;                   // no limit is set here: never
        counter++;
        bias_unlock(&lk, b);
    }
    return ns_since(t0, n);
}

// A thread earns the bias, then another takes the lock once: that take.
double taken_from_bias(unsigned rounds)
{
    double total = 0;
    for (unsigned r = 0; r < rounds; r++) {
        std::thread a([] { biased(256); });
        a.join();
        auto t0 = clk::now();
        bool b;
        if (bias_lock(&lk, &b))
            return -1;                   // no limit is set here: never
        counter++;
        bias_unlock(&lk, b);
        total += ns_since(t0, 1);
    }
    return total / rounds;
}
} // namespace

int main(int argc, char **argv)
{
    uint64_t n = 20000000;
    unsigned rounds = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--n"))
            n = strtoull(argv[i + 1], nullptr, 10);
        else if (!strcmp(argv[i], "--rounds"))
            rounds = (unsigned)atoi(argv[i + 1]);
    }
    if (!n || !rounds) {
        fprintf(stderr, "usage: lock_bench [--n N] [--rounds R]\n");
        return 2;
    }
    plain p;
    std::mutex m;
    std::thread([] { biased(1000); }).join();  // a process that has had threads: the C
                                               // library's locks keep their atomic steps
    biased(1000);                        // earns the bias
    double ours = biased(n), anchor = held(p, n), mtx = held(m, n);
    double revoke = taken_from_bias(rounds);
    printf("one thread alone: biased lock %.2f ns a hold   plain lock %.2f ns   ratio %.2f   "
           "std::mutex %.2f ns   ratio %.2f\n",
           ours, anchor, anchor / ours, mtx, mtx / ours);
    printf("a take from a biased thread: %.0f ns (the barrier included), %u rounds\n", revoke, rounds);
    uint64_t want = 2000 + 3 * n + rounds * 257ull;
    if (counter != want) {
        fprintf(stderr, "lock_bench: %llu holds counted, %llu made\n", (unsigned long long)counter,
                (unsigned long long)want);
        return 1;
    }
    return 0;
}
