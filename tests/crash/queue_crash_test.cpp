// Crash matrix of the queue channel: a writer killed anywhere in a message
// (allocating, giving, writing the element) leaves the owner every message
// before it, in order and intact, and at most the one segment the cut write
// gave it; an owner killed anywhere in a read leaves writers failing, not
// blocked. Nothing of either is left once both are gone.
#include "crash.h"
#include "host/seg/arena.h"
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {
const char *const WRITER_SVCS[] = {"DosAllocSeg", "DosGiveSeg", "DosWriteQueue", "DosFreeSeg"};
const char *const OWNER_SVCS[] = {"DosReadQueue", "DosSegAddr", "DosFreeSeg"};

std::string name_of(const crash_case &c) { return "CRASH" + std::to_string(c.index); }

struct message {
    uint16_t request, length;
    uint64_t seed;               // of its bytes
};

message message_of(uint64_t seed, unsigned i, std::mt19937 &rng)
{
    message m;
    m.request = (uint16_t)(1 + i % 0x7FFF);
    m.length = (uint16_t)(rng() % 16 == 0 ? rng() % 65536 : rng() % 300);
    m.seed = seed ^ ((uint64_t)i << 32);
    return m;
}

// A writer: the seeded messages, retrying a full queue; when a write fails
// and the queue is gone, later writes must fail too.
int write_messages(crash_ctx &x)
{
    ipcqueue q;
    if (!_ipcqueue_new(&q, name_of(*x.c).c_str(), 0))
        return 1;
    std::mt19937 rng((uint32_t)x.c->seed), pace(x.c->variant);
    std::vector<unsigned char> body(65536);
    int rc = 0;
    for (unsigned i = 0;; i++) {
        message m = message_of(x.c->seed, i, rng);
        crash_fill(m.seed, 0, body.data(), m.length);
        while (!_ipcqueue_enqueue(&q, 0, m.request, m.length, body.data())) {
            ipcqueue probe;
            if (!_ipcqueue_new(&probe, name_of(*x.c).c_str(), 0))
                goto gone;
            _ipcqueue_destroy(&probe);
            usleep(200);
        }
        crash_tick(x);
        if ((x.c->variant & 3) == 0 && pace() % 8 == 0)
            usleep(1000 + pace() % 2000);
    }
gone:
    usleep(10000);               // past the writer's next look at the owner
    for (int k = 0; k < 3; k++)
        if (_ipcqueue_enqueue(&q, 0, 1, 8, body.data()))
            rc = 5;              // written into nothing
    _ipcqueue_destroy(&q);
    return rc;
}

// The owner: reads until told the writer is gone (when it survives), then
// drains. Every message must be the next in line, intact.
int read_messages(crash_ctx &x)
{
    ipcqueue q;
    bool made = _ipcqueue_new(&q, name_of(*x.c).c_str(), 1);
    x.created->signal();
    if (!made)
        return 1;
    std::mt19937 rng((uint32_t)x.c->seed), pace(x.c->variant >> 8);
    std::vector<unsigned char> buf(65536);
    bool told = false;
    for (unsigned i = 0;; i++) {
        while (!told && _ipcqueue_empty(&q) && !(told = x.gone->wait(0)))
            usleep(200);
        if (told && _ipcqueue_empty(&q))
            break;
        message m = message_of(x.c->seed, i, rng);
        uint16_t length = 0;
        uint16_t request = _ipcqueue_dequeue(&q, &length, buf.data());
        if (request != m.request || length != m.length || crash_check(m.seed, 0, buf.data(), length) != length)
            return CRASH_CORRUPT;
        crash_tick(x);
        if ((x.c->variant & 3) == 1 && pace() % 8 == 0)
            usleep(1000 + pace() % 2000);
    }
    host_arena_reclaim();
    bool left = host_arena_census(0) > 1;    // one segment given by the cut write, at most
    _ipcqueue_destroy(&q);
    return left ? CRASH_LEFT : 0;
}

// As the victim, the owner blocks in its reads instead of polling.
int owner_victim(crash_ctx &x)
{
    ipcqueue q;
    bool made = _ipcqueue_new(&q, name_of(*x.c).c_str(), 1);
    x.created->signal();
    if (!made)
        return 1;
    std::vector<unsigned char> buf(65536);
    uint16_t length;
    for (;;) {
        _ipcqueue_dequeue(&q, &length, buf.data());
        crash_tick(x);
    }
}

void run_matrix(uint64_t base, unsigned count, bool victim_writes, const char *what)
{
    crash_tally t;
    for (unsigned i = 0; i < count; i++) {
        uint64_t seed = base + i * 0x1000193ull;
        crash_case c = victim_writes ? crash_draw(i, seed, WRITER_SVCS, 4, 12, 30000)
                                     : crash_draw(i, seed, OWNER_SVCS, 3, 12, 30000);
        c.victim_first = !victim_writes;     // the owner creates
        if (victim_writes)
            crash_run(t, c, read_messages, write_messages);
        else
            crash_run(t, c, owner_victim, write_messages);
    }
    t.expect_clean(what, count);
}

TEST(QueueCrash, a_killed_writer_leaves_the_owner_every_message_before_the_cut)
{
    run_matrix(0x51A000, 50, true, "queue channel, writer killed");
}

TEST(QueueCrash, a_killed_owner_leaves_writers_failing_and_nothing_behind)
{
    run_matrix(0x62B000, 40, false, "queue channel, owner killed");
}
} // namespace
