// Running P writer/reader process pairs at once, each pinned, all released
// together: the pair benchmarks' common frame. A pair's reader process sets
// the pair up, starts its writer, and both wait for the same go; the rate is
// the readers' verified units over the time from the go to the last reader's
// end. The context switches of both ends of every pair (voluntary and not)
// are summed too: each turn the ends take costs two.
#pragma once
#include "bench.h"
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// "4,5" or "4,4" or "4-11": the CPUs the processes are pinned to, in order.
// Empty: not pinned.
inline std::vector<int> parse_cpus(const char *s)
{
    std::vector<int> v;
    while (s && *s) {
        char *end;
        long a = strtol(s, &end, 10), b = a;
        if (end == s)
            break;
        if (*end == '-')
            b = strtol(end + 1, &end, 10);
        for (long c = a; c <= b; c++)
            v.push_back((int)c);
        s = *end == ',' ? end + 1 : end;
    }
    return v;
}

inline std::string cpus_text(const std::vector<int> &cpus)
{
    if (cpus.empty())
        return "not pinned";
    std::string t;
    for (int c : cpus)
        t += (t.empty() ? "" : ",") + std::to_string(c);
    return t;
}

// Pair k's writer goes on the (2k)th CPU of the list, its reader on the
// (2k+1)th, round the list: "4,5" puts every writer on 4 and every reader on 5.
inline int pair_cpu(const std::vector<int> &cpus, int k, bool reader)
{
    return cpus.empty() ? -1 : cpus[(size_t)(2 * k + (reader ? 1 : 0)) % cpus.size()];
}

struct pair_ctx {
    int k;          // the pair's number
    int fd[2];      // set up by the caller's setup (e.g. a socket pair), or unused
};

struct pair_report {
    uint64_t units;     // verified by the reader
    double end;         // the reader's clock at its last unit
    int ok;             // the writer ended well
    uint64_t sw;        // context switches of the reader from the go, and of its writer
};

inline uint64_t switches(int who)
{
    struct rusage u = {};
    getrusage(who, &u);
    return (uint64_t)(u.ru_nvcsw + u.ru_nivcsw);
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// setup(ctx) runs in the reader process before the writer is forked (false:
// the pair fails); writer(ctx) returns an exit status; reader(ctx) returns
// the units it verified. Returns units per second, or 0 when any pair fell
// short of expect units or failed; *sw, when given, the switches of all pairs.
template <class Setup, class Writer, class Reader>
double run_pairs(int pairs, const std::vector<int> &cpus, uint64_t expect, Setup setup,
                 Writer writer, Reader reader, uint64_t *sw = nullptr)
{
    int go[2], ready[2], res[2];
    if (pipe(go) != 0 || pipe(ready) != 0 || pipe(res) != 0)
        return 0;
    fflush(nullptr);
    std::vector<pid_t> kids;
    for (int k = 0; k < pairs; k++) {
        pid_t r = fork();
        if (r == 0) {
            close(go[1]);
            pin(pair_cpu(cpus, k, true));
            pair_ctx c = {k, {-1, -1}};
            pair_report rep = {0, 0, 0, 0};
            char b = 0;
            if (!setup(&c)) {
                (void)!write(ready[1], "xx", 2);
                (void)!write(res[1], &rep, sizeof rep);
                _exit(1);
            }
            pid_t w = fork();
            if (w == 0) {
                pin(pair_cpu(cpus, k, false));
                (void)!write(ready[1], "w", 1);
                if (read(go[0], &b, 1) != 0)
                    _exit(9);
                _exit(writer(&c));
            }
            (void)!write(ready[1], "r", 1);
            if (read(go[0], &b, 1) != 0)
                _exit(9);
            uint64_t sw0 = switches(RUSAGE_SELF);
            rep.units = reader(&c);
            rep.end = now_s();
            int st = 0;
            waitpid(w, &st, 0);
            rep.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
            rep.sw = switches(RUSAGE_SELF) - sw0 + switches(RUSAGE_CHILDREN);
            (void)!write(res[1], &rep, sizeof rep);
            _exit(0);
        }
        kids.push_back(r);
    }
    close(res[1]);
    close(ready[1]);
    char b[2];
    for (int i = 0; i < 2 * pairs; i++)
        if (read(ready[0], b, 1) != 1)
            break;
    double t0 = now_s(), t1 = t0;
    close(go[1]);                            // the go: every read of go[0] ends
    bool ok = true;
    uint64_t all = 0;
    for (int k = 0; k < pairs; k++) {
        pair_report rep = {0, 0, 0, 0};
        if (read(res[0], &rep, sizeof rep) != sizeof rep)
            rep.ok = 0;
        ok = ok && rep.ok && rep.units == expect;
        t1 = std::max(t1, rep.end);
        all += rep.sw;
    }
    if (sw)
        *sw = all;
    for (pid_t r : kids)
        waitpid(r, nullptr, 0);
    close(go[0]);
    close(ready[0]);
    close(res[0]);
    return ok && t1 > t0 ? (double)expect * pairs / (t1 - t0) : 0;
}
