// Crash matrix of the pipe stream: either end, server or client, writing or
// reading, killed at a random moment; the other end returns, a reader with
// exactly a prefix of the seeded stream, a writer with a short count.
#include "crash.h"
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
const char *const WRITER_SVCS[] = {"DosWrite"};
const char *const READER_SVCS[] = {"DosRead", "DosPeekNmPipe"};

struct pipe_plan {
    bool server_writes;          // outbound pipe: the server end writes
    bool slow_reader;            // the writer meets a full pipe often
    bool slow_writer;            // the reader waits for data often
    uint32_t max_chunk;          // largest single _ipcpipe_io
};

pipe_plan plan_of(const crash_case &c)
{
    pipe_plan p;
    p.server_writes = c.variant & 1;
    p.slow_reader = (c.variant >> 1) % 4 == 0;
    p.slow_writer = (c.variant >> 3) % 4 == 0;
    p.max_chunk = (c.variant >> 5) % 2 ? 70000 : 300;
    return p;
}

std::string name_of(const crash_case &c) { return "CRASH" + std::to_string(c.index); }

// Writes the seeded stream in seeded pieces until a piece comes back short.
int write_stream(crash_ctx &x, ipcpipe *p, const pipe_plan &pl)
{
    std::mt19937 rng((uint32_t)x.c->seed ^ 0x5717);
    std::vector<unsigned char> v(pl.max_chunk);
    uint64_t pos = 0;
    for (;;) {
        uint32_t n = 1 + rng() % pl.max_chunk;
        crash_fill(x.c->seed, pos, v.data(), n);
        uint32_t r = _ipcpipe_io(p, n, v.data());
        pos += r;
        crash_tick(x);
        if (r != n)
            return 0;
        if (pl.slow_writer && rng() % 8 == 0)
            usleep(1000 + rng() % 3000);
    }
}

// Reads to the end of the stream, checking every byte against the stream.
int read_stream(crash_ctx &x, ipcpipe *p, const pipe_plan &pl)
{
    std::mt19937 rng((uint32_t)x.c->seed ^ 0x4EAD);
    std::vector<unsigned char> v(pl.max_chunk);
    uint64_t pos = 0;
    for (;;) {
        uint32_t n = 1 + rng() % pl.max_chunk;
        uint32_t r = _ipcpipe_io(p, n, v.data());
        if (r > n || crash_check(x.c->seed, pos, v.data(), r) != r)
            return CRASH_CORRUPT;
        pos += r;
        crash_tick(x);
        if (r != n)
            return 0;
        if (pl.slow_reader && rng() % 8 == 0)
            usleep(1000 + rng() % 3000);
    }
}

int run_end(crash_ctx &x, bool server)
{
    pipe_plan pl = plan_of(*x.c);
    bool writes = server == pl.server_writes;
    ipcpipe *p = _ipcpipe_new(nullptr, name_of(*x.c).c_str(), server, writes, nullptr, 0);
    if (server)
        x.created->signal();
    if (!p || !(_ipcpipe_open(p) & 0xFF))
        return 1;
    int rc = writes ? write_stream(x, p, pl) : read_stream(x, p, pl);
    _ipcpipe_close(p);
    _ipcpipe_destroy(p);
    return rc;
}

void run_matrix(uint64_t base, unsigned count, bool victim_writes, const char *what)
{
    crash_tally t;
    for (unsigned i = 0; i < count; i++) {
        uint64_t seed = base + i * 0x1000193ull;
        crash_case c = victim_writes ? crash_draw(i, seed, WRITER_SVCS, 1, 12, 30000)
                                     : crash_draw(i, seed, READER_SVCS, 2, 12, 30000);
        // The victim is the server when it writes on an outbound pipe or
        // reads on an inbound one.
        c.victim_first = plan_of(c).server_writes == victim_writes;
        crash_run(t, c, [](crash_ctx &x) { return run_end(x, true); },
                  [](crash_ctx &x) { return run_end(x, false); });
    }
    t.expect_clean(what, count);
}

TEST(PipeCrash, a_killed_writer_leaves_the_reader_a_prefix_and_nothing_behind)
{
    run_matrix(0x9E37000, 40, true, "pipe stream, writer killed");
}

TEST(PipeCrash, a_killed_reader_leaves_the_writer_a_short_count_and_nothing_behind)
{
    run_matrix(0x7F4A000, 40, false, "pipe stream, reader killed");
}
} // namespace
