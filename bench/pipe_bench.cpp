// Bulk transfer between two processes: a pipe stream (_ipcpipe_io, 64 KiB
// writes, 65,280-byte reads) against a Linux pipe(2) and a Unix stream socket
// moving the same bytes with the same call sizes, in the same run.
//   pipe_bench [--bytes N] [--runs R] [--cpus W,R] [--only 0|1|2]
// --cpus pins the writing and the reading process (the same CPU twice: both
// on one core). Prints each rate in GB/s, the median of R runs, and the ratio
// of the pipe stream to the faster of the two anchors. --only runs one kind
// (0 the stream, 1 pipe(2), 2 the socket), for profiling.
#include "bench.h"
#include "tree.h"
#include "rodora32.h"
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr size_t WRITE_SIZE = 65536;
constexpr size_t READ_SIZE = 65280;

struct options {
    uint64_t bytes = 1ull << 30;
    int runs = 3;
    int cpu_w = -1, cpu_r = -1;
    int only = -1;                           // one kind alone (for profiling)
};

// Writer side: the same 64 KiB block again and again; the reader touches
// what it gets (a sum of one word per cache line) so nothing is elided.
int run_writer(const options &o, int kind, int fd)
{
    static unsigned char block[WRITE_SIZE];
    for (size_t i = 0; i < sizeof block; i++)
        block[i] = (unsigned char)(i * 7);
    ipcpipe *p = nullptr;
    if (kind == 0 && (!(p = _ipcpipe_new(nullptr, "BENCH", 0, 1, nullptr, 0)) || !(_ipcpipe_open(p) & 0xFF)))
        return 1;
    for (uint64_t left = o.bytes; left > 0;) {
        size_t n = (size_t)std::min<uint64_t>(left, WRITE_SIZE);
        if (kind == 0) {
            if (_ipcpipe_io(p, (uint32_t)n, block) != n)
                return 2;
        } else {
            for (size_t off = 0; off < n;) {
                ssize_t w = write(fd, block + off, n - off);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return 2;
                off += (size_t)w;
            }
        }
        left -= n;
    }
    if (kind == 0) {
        _ipcpipe_close(p);
        _ipcpipe_destroy(p);
    }
    return 0;
}

uint64_t touch(const unsigned char *b, size_t n)
{
    uint64_t s = 0;
    for (size_t i = 0; i < n; i += 64)
        s += b[i];
    return s;
}

// Reader side: returns the bytes received (must be o.bytes) and the time.
uint64_t run_reader(int kind, ipcpipe *p, int fd, double *secs)
{
    static unsigned char area[READ_SIZE];
    uint64_t got = 0, sum = 0;
    double t0 = 0;
    for (;;) {
        uint64_t n;
        if (kind == 0) {
            n = _ipcpipe_io(p, READ_SIZE, area);
        } else {
            ssize_t r = read(fd, area, READ_SIZE);
            if (r < 0 && errno == EINTR)
                continue;
            n = r > 0 ? (uint64_t)r : 0;
        }
        if (got == 0)
            t0 = now_s();                    // from the first batch on
        if (n == 0)
            break;
        sum += touch(area, n);
        got += n;
    }
    *secs = now_s() - t0;
    if (sum == 1)
        fprintf(stderr, "%llu\n", (unsigned long long)sum);
    return got;
}

// One run: a writer child and the reader in a second child; returns GB/s.
double run_once(const options &o, int kind)
{
    int fds[2] = {-1, -1}, res[2];
    if (pipe(res) != 0)
        return 0;
    if (kind == 1 && pipe(fds) != 0)
        return 0;
    if (kind == 2 && socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    pid_t rd = fork();
    if (rd == 0) {
        pin(o.cpu_r);
        ipcpipe *p = nullptr;
        if (kind == 0 && !(p = _ipcpipe_new(nullptr, "BENCH", 1, 0, nullptr, 0)))
            _exit(3);
        pid_t wr = fork();
        if (wr == 0) {
            pin(o.cpu_w);
            if (kind != 0)
                close(fds[0]);
            _exit(run_writer(o, kind, fds[1]));
        }
        if (kind != 0)
            close(fds[1]);
        if (kind == 0 && !(_ipcpipe_open(p) & 0xFF))
            _exit(4);
        double secs = 0;
        uint64_t got = run_reader(kind, p, fds[0], &secs);
        if (kind == 0) {
            _ipcpipe_close(p);
            _ipcpipe_destroy(p);
        }
        int st = 0;
        waitpid(wr, &st, 0);
        double rate = got == o.bytes && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? got / secs / 1e9 : 0;
        (void)!write(res[1], &rate, sizeof rate);
        _exit(0);
    }
    if (fds[0] >= 0) {
        close(fds[0]);
        close(fds[1]);
    }
    close(res[1]);
    double rate = 0;
    if (read(res[0], &rate, sizeof rate) != sizeof rate)
        rate = 0;
    close(res[0]);
    waitpid(rd, nullptr, 0);
    return rate;
}

bool parse(int argc, char **argv, options *o)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--bytes" && i + 1 < argc)
            o->bytes = strtoull(argv[++i], nullptr, 0);
        else if (a == "--runs" && i + 1 < argc)
            o->runs = atoi(argv[++i]);
        else if (a == "--cpus" && i + 1 < argc && sscanf(argv[++i], "%d,%d", &o->cpu_w, &o->cpu_r) == 2)
            continue;
        else if (a == "--only" && i + 1 < argc)
            o->only = atoi(argv[++i]);
        else
            return false;
    }
    return o->bytes > 0 && o->runs > 0;
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: pipe_bench [--bytes N] [--runs R] [--cpus W,R] [--only 0|1|2]\n");
        return 2;
    }
    char tmpl[] = "/dev/shm/rodora-bench-XXXXXX";
    std::string root;
    if (!getenv("RODORA_HOST") && mkdtemp(tmpl)) {
        root = tmpl;
        setenv("RODORA_HOST", tmpl, 1);
    }
    const char *names[3] = {"pipe stream (_ipcpipe_io)", "Linux pipe(2)", "Unix stream socket"};
    double med[3];
    printf("%.2f GiB per run, %d runs, writer cpu %d, reader cpu %d\n", o.bytes / 1073741824.0,
           o.runs, o.cpu_w, o.cpu_r);
    // Runs alternate between the kinds, so each sees the same share of a
    // noisy machine.
    std::vector<double> r[3];
    for (int i = 0; i < o.runs; i++)
        for (int k = 0; k < 3; k++)
            if (o.only < 0 || o.only == k)
                r[k].push_back(run_once(o, k));
    for (int k = 0; k < 3; k++) {
        med[k] = 0;
        if (r[k].empty())
            continue;
        std::sort(r[k].begin(), r[k].end());
        med[k] = r[k][r[k].size() / 2];
        printf("  %-28s median %6.2f GB/s  (min %.2f, max %.2f)\n", names[k], med[k], r[k].front(), r[k].back());
    }
    double anchor = std::max(med[1], med[2]);
    printf("  ratio to the faster anchor (%s): %.2f\n", med[1] > med[2] ? "pipe(2)" : "socket",
           anchor > 0 ? med[0] / anchor : 0);
    if (!root.empty())
        remove_tree(root);
    return med[0] > 0 ? 0 : 1;
}
