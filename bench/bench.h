// What the benchmarks share: a monotonic clock in seconds and pinning the
// calling process to one CPU.
#pragma once
#include <cstdio>
#include <ctime>
#include <sched.h>

inline double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// cpu < 0 leaves the process where the scheduler puts it.
inline void pin(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        perror("sched_setaffinity");
}
