// Bulk transfer between processes: a pipe stream (_ipcpipe_io, 64 KiB
// writes, 65,280-byte reads) against a Linux pipe(2) and a Unix stream socket
// moving the same bytes with the same call sizes, in the same run.
//   pipe_bench [--bytes N] [--runs R] [--cpus LIST] [--pairs P] [--only 0|1|2]
// N bytes in all, split over P pairs that run at once. --cpus pins pair k's
// writer to the (2k)th CPU of LIST and its reader to the (2k+1)th, round the
// list ("4,5": two CPUs, "4,4": one). Prints each total rate in GB/s, the
// median of R runs, and the ratios of the pipe stream to both anchors. Every
// reader checks a word of each 64 bytes against the pattern the writer sent
// at that place of the stream. --only runs one kind (0 the stream, 1 pipe(2),
// 2 the socket), for profiling.
#include "pairs.h"
#include "tree.h"
#include "rodora32.h"
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr size_t WRITE_SIZE = 65536;
constexpr size_t READ_SIZE = 65280;

struct options {
    uint64_t bytes = 1ull << 30;
    int runs = 5;
    int pairs = 1;
    int only = -1;
    std::vector<int> cpus;
};
options opt;

uint64_t per_pair() { return opt.bytes / (uint64_t)opt.pairs; }

// The writer's block, twice over, so that a check at any stream place reads
// 8 bytes without wrapping.
unsigned char pattern[2 * WRITE_SIZE];

void make_pattern()
{
    for (size_t j = 0; j < sizeof pattern / 8; j++) {
        uint64_t w = (uint64_t)(j % (WRITE_SIZE / 8) + 1) * 0x9E3779B97F4A7C15ull;
        memcpy(pattern + 8 * j, &w, 8);
    }
}

// A word of each 64 bytes of what came at stream place off, against the pattern.
bool intact(const unsigned char *b, size_t n, uint64_t off)
{
    for (size_t i = 0; i + 8 <= n; i += 64) {
        uint64_t got, want;
        memcpy(&got, b + i, 8);
        memcpy(&want, pattern + (off + i) % WRITE_SIZE, 8);
        if (got != want)
            return false;
    }
    return true;
}

std::string pipe_name(int k) { return "BENCH" + std::to_string(k); }

ipcpipe server;                          // a pair's reading end, made by its setup

bool setup(int kind, pair_ctx *c)
{
    if (kind == 0)
        return _ipcpipe_new(&server, pipe_name(c->k).c_str(), 1, 0, nullptr, 0) != nullptr;
    if (kind == 1)
        return pipe(c->fd) == 0;
    return socketpair(AF_UNIX, SOCK_STREAM, 0, c->fd) == 0;
}

int writer(int kind, pair_ctx *c)
{
    ipcpipe p{};
    if (kind == 0) {
        if (!_ipcpipe_new(&p, pipe_name(c->k).c_str(), 0, 1, nullptr, 0) || !(_ipcpipe_open(&p) & 0xFF))
            return 1;
    } else {
        close(c->fd[0]);
    }
    for (uint64_t left = per_pair(); left > 0;) {
        size_t n = (size_t)std::min<uint64_t>(left, WRITE_SIZE);
        if (kind == 0) {
            if (_ipcpipe_io(&p, (uint32_t)n, pattern) != n)
                return 2;
        } else {
            for (size_t off = 0; off < n;) {
                ssize_t w = write(c->fd[1], pattern + off, n - off);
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
        _ipcpipe_close(&p);
        _ipcpipe_destroy(&p);
    } else {
        close(c->fd[1]);
    }
    return 0;
}

// Returns the bytes that came intact, up to the first damaged read.
uint64_t reader(int kind, pair_ctx *c)
{
    static unsigned char area[READ_SIZE];
    if (kind == 0 && !(_ipcpipe_open(&server) & 0xFF))
        return 0;
    if (kind != 0)
        close(c->fd[1]);
    uint64_t got = 0;
    for (;;) {
        uint64_t n;
        if (kind == 0) {
            n = _ipcpipe_io(&server, READ_SIZE, area);
        } else {
            ssize_t r = read(c->fd[0], area, READ_SIZE);
            if (r < 0 && errno == EINTR)
                continue;
            n = r > 0 ? (uint64_t)r : 0;
        }
        if (n == 0 || !intact(area, n, got))
            break;
        got += n;
    }
    if (kind == 0) {
        _ipcpipe_close(&server);
        _ipcpipe_destroy(&server);
    } else {
        close(c->fd[0]);
    }
    return got;
}

double run_kind(int kind)
{
    double r = run_pairs(
        opt.pairs, opt.cpus, per_pair(), [&](pair_ctx *c) { return setup(kind, c); },
        [&](pair_ctx *c) { return writer(kind, c); }, [&](pair_ctx *c) { return reader(kind, c); });
    return r / 1e9;
}

bool parse(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--bytes")
            opt.bytes = strtoull(argv[i + 1], nullptr, 0);
        else if (a == "--runs")
            opt.runs = atoi(argv[i + 1]);
        else if (a == "--pairs")
            opt.pairs = atoi(argv[i + 1]);
        else if (a == "--only")
            opt.only = atoi(argv[i + 1]);
        else if (a == "--cpus")
            opt.cpus = parse_cpus(argv[i + 1]);
        else
            return false;
    }
    return argc % 2 == 1 && opt.runs > 0 && opt.pairs > 0 && per_pair() > 0;
}
} // namespace

int main(int argc, char **argv)
{
    if (!parse(argc, argv)) {
        fprintf(stderr, "usage: pipe_bench [--bytes N] [--runs R] [--cpus LIST] [--pairs P] [--only 0|1|2]\n");
        return 2;
    }
    make_pattern();
    std::string root = own_root();
    // Runs alternate between the kinds, so each sees the same share of a
    // noisy machine.
    std::vector<double> r[3];
    for (int i = 0; i < opt.runs; i++)
        for (int k = 0; k < 3; k++)
            if (opt.only < 0 || opt.only == k)
                r[k].push_back(run_kind(k));
    if (!root.empty())
        remove_tree(root);
    printf("%.2f GiB per run in %d pair(s), %d runs, cpus %s\n", (double)(per_pair() * opt.pairs) / 1073741824.0,
           opt.pairs, opt.runs, cpus_text(opt.cpus).c_str());
    const char *names[3] = {"pipe stream (_ipcpipe_io)", "Linux pipe(2)", "Unix stream socket"};
    double med[3] = {0, 0, 0};
    bool failed = false;
    for (int k = 0; k < 3; k++) {
        if (r[k].empty())
            continue;
        med[k] = median(r[k]);
        auto [lo, hi] = std::minmax_element(r[k].begin(), r[k].end());
        printf("  %-28s median %6.2f GB/s  (min %.2f, max %.2f)\n", names[k], med[k], *lo, *hi);
        failed = failed || *lo <= 0;
    }
    if (med[0] > 0 && med[1] > 0 && med[2] > 0)
        printf("  ratio pipe stream / pipe(2): %.2f   / socket: %.2f\n", med[0] / med[1], med[0] / med[2]);
    if (failed)
        printf("run failed: a pair lost or damaged bytes\n");
    return failed ? 1 : 0;
}
