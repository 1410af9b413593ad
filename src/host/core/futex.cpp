// Blocking waits on words in shared memory (futexes, shared between processes).
#include "host/core/core.h"
#include <cerrno>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

bool host_wait(std::atomic<uint32_t> *word, uint32_t val, long timeout_us)
{
    struct timespec ts, *tp = nullptr;
    if (timeout_us >= 0) {
        ts.tv_sec = timeout_us / 1000000;
        ts.tv_nsec = (timeout_us % 1000000) * 1000;
        tp = &ts;
    }
    long r = syscall(SYS_futex, (uint32_t *)word, FUTEX_WAIT, val, tp, nullptr, 0);
    return !(r != 0 && errno == ETIMEDOUT);
}

void host_wake(std::atomic<uint32_t> *word, int n)
{
    syscall(SYS_futex, (uint32_t *)word, FUTEX_WAKE, n, nullptr, nullptr, 0);
}

uint64_t host_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}
