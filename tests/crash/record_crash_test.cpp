// Crash matrix of the record channel: a client writing seeded data, text and
// number records, or the server reading them, killed at a random moment, often
// in the middle of a record. The server gets every record intact up to the
// cut and then the end; a client gets a short count.
#include "crash.h"
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {
const char *const WRITER_SVCS[] = {"DosWrite"};
const char *const READER_SVCS[] = {"DosRead", "DosPeekNmPipe"};

struct record {
    unsigned kind;               // 0 data, 1 text, 2 number
    uint32_t type;
    uint32_t value;              // number records
    uint16_t radix;
    std::vector<unsigned char> payload;   // as it travels
};

// Record i of the stream of seed: the same in writer and reader.
record record_of(uint64_t seed, std::mt19937 &rng)
{
    record r;
    r.kind = rng() % 3;
    r.type = rng();
    uint32_t big = rng() % 8 == 0 ? 70000 : 400;
    if (r.kind == 2) {
        r.value = rng();
        r.radix = (uint16_t)(2 + rng() % 35);
        uint32_t v = r.value;
        std::string digits;
        do {
            digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % r.radix]);
            v /= r.radix;
        } while (v);
        r.payload.assign(digits.begin(), digits.end());
        r.payload.push_back(0);
        return r;
    }
    r.payload.resize(rng() % big);
    crash_fill(seed ^ rng(), 0, r.payload.data(), r.payload.size());
    if (r.kind == 1)
        r.payload.push_back(0);
    return r;
}

// The client: records until one is cut short.
int write_records(crash_ctx &x, ipcpipe *p)
{
    std::mt19937 rng((uint32_t)x.c->seed), pace(x.c->variant);
    for (;;) {
        record r = record_of(x.c->seed, rng);
        uint32_t n = (uint32_t)r.payload.size(), got, want;
        if (r.kind == 0)
            got = _svc_wrdata(p, r.type, r.payload.data(), want = n);
        else if (r.kind == 1)
            got = _svc_wrtext(p, r.type, (const char *)r.payload.data(), n - 1), want = 1;
        else
            got = _svc_wrul(p, r.type, r.value, r.radix), want = n;
        crash_tick(x);
        if (got != want)
            return 0;
        if ((x.c->variant & 7) == 0 && pace() % 16 == 0)
            usleep(2000);
    }
}

// The server: every record as sent, until the stream ends; a record cut by
// the end is the last thing seen.
int read_records(crash_ctx &x, ipcpipe *p)
{
    std::mt19937 rng((uint32_t)x.c->seed), pace(x.c->variant);
    std::vector<unsigned char> buf(70000);
    svc_hdr h;
    bool cut = false;
    while (_svc_rdhdr(p, &h) & 0xFF) {
        record r = record_of(x.c->seed, rng);
        uint32_t n = (uint32_t)r.payload.size();
        if (cut || h.len != n + 8 || h.type != r.type)
            return CRASH_CORRUPT;
        uint32_t got = _svc_rddata(p, buf.data(), &h, n);
        if (got == n && n && memcmp(buf.data(), r.payload.data(), n))
            return CRASH_CORRUPT;
        cut = got != n;
        crash_tick(x);
        if ((x.c->variant & 7) == 1 && pace() % 16 == 0)
            usleep(2000);
    }
    return 0;
}

int run_end(crash_ctx &x, bool server)
{
    ipcpipe p;
    uint16_t chan = (uint16_t)(100 + x.c->index);
    bool made = _svc_new(&p, server ? 0 : 1, 0, chan, nullptr, 0) & 0xFF;
    if (server)
        x.created->signal();
    if (!made || !(_svc_open(&p) & 0xFF))
        return 1;
    int rc = server ? read_records(x, &p) : write_records(x, &p);
    _svc_close(&p);
    _ipcpipe_destroy(&p);
    return rc;
}

void run_matrix(uint64_t base, unsigned count, bool victim_writes, const char *what)
{
    crash_tally t;
    for (unsigned i = 0; i < count; i++) {
        uint64_t seed = base + i * 0x1000193ull;
        crash_case c = victim_writes ? crash_draw(i, seed, WRITER_SVCS, 1, 12, 30000)
                                     : crash_draw(i, seed, READER_SVCS, 2, 12, 30000);
        c.victim_first = !victim_writes;     // the server reads
        crash_run(t, c, [](crash_ctx &x) { return run_end(x, true); },
                  [](crash_ctx &x) { return run_end(x, false); });
    }
    t.expect_clean(what, count);
}

TEST(RecordCrash, a_killed_client_leaves_the_server_its_records_up_to_the_cut)
{
    run_matrix(0x4C0000, 60, true, "record channel, client killed");
}

TEST(RecordCrash, a_killed_server_leaves_the_client_a_short_count_and_nothing_behind)
{
    run_matrix(0x5D0000, 40, false, "record channel, server killed");
}
} // namespace
