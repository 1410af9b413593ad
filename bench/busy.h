// Programs that only compute, pinned beside a benchmark's processes: a
// crowded CPU, where every yield may hand a whole time slice to one of them.
#pragma once
#include "bench.h"
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// K of them, each on the next CPU of cpus in turn (none: not pinned); each
// ends with the benchmark, however it ends.
inline std::vector<pid_t> start_busy(int k, const std::vector<int> &cpus)
{
    std::vector<pid_t> v;
    for (int i = 0; i < k; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            pin(cpus.empty() ? -1 : cpus[(size_t)i % cpus.size()]);
            for (;;)
                asm volatile("" ::: "memory");
        }
        if (pid > 0)
            v.push_back(pid);
    }
    return v;
}

inline void stop_busy(const std::vector<pid_t> &busy)
{
    for (pid_t pid : busy) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}
