// What the benchmarks share: a monotonic clock in seconds, pinning the
// calling process to one CPU, a pipe-borne step between a benchmark and its
// children, a child on a CPU, and a host root of the benchmark's own.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sched.h>
#include <string>
#include <unistd.h>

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

// A pipe-borne step between a benchmark and its children: ready, go, counts.
struct chan {
    int fd[2];
    chan() { (void)!pipe(fd); }
    ~chan() { close(fd[0]), close(fd[1]); }
    chan(const chan &) = delete;
    chan &operator=(const chan &) = delete;
    void put(const void *p, size_t n) { (void)!write(fd[1], p, n); }
    bool get(void *p, size_t n) { return read(fd[0], p, n) == (ssize_t)n; }
};

// fn in a child pinned to cpu, which ends with fn's result: by _exit, or by
// exit when by_exit (a peer's runtime says goodbye at exit).
template <class F>
pid_t fork_run(int cpu, F fn, bool by_exit = false)
{
    fflush(nullptr);
    pid_t p = fork();
    if (p == 0) {
        pin(cpu);
        int rc = fn();
        if (by_exit)
            exit(rc);
        _exit(rc);
    }
    return p;
}

// A host root of the benchmark's own under /dev/shm, unless $RODORA_HOST
// names one: its path, for the benchmark to remove at the end; "" when the
// caller's root is used (or none could be made: the host then says why).
inline std::string own_root(void)
{
    char tmpl[] = "/dev/shm/rodora-bench-XXXXXX";
    if (getenv("RODORA_HOST") || !mkdtemp(tmpl))
        return "";
    setenv("RODORA_HOST", tmpl, 1);
    return tmpl;
}
