// Soak: 16 processes against each other for a while (RODORA_SOAK_SECONDS,
// 20 by default): two pipe streams, two record channels that reconnect
// again and again, one queue with seven writers, and override lookups mixed
// into all of them. Afterwards every process has ended on its own, the counts
// of bytes, records and messages sent and received match, and nothing is
// left under the root. Label "soak": ctest -LE soak leaves it out.
#include "host/admin.h"
#include "host/core/core.h"
#include "pct/pct.h"
#include "rodora32.h"
#include "testenv.h"
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// The run's process count depends on this: four pipe processes, four record processes and one
// queue owner plus these seven make the 16 that the test asserts twice.
constexpr int WRITERS = 7;               // queue writers besides the owner
constexpr uint32_t LOOKUP_FLAGS = 0x3F, LOOKUP_WANT = 0x1038;
// Lies below 0x1000, the lowest type record_of can give, so no ordinary record is taken for the
// end.
constexpr uint32_t END_TYPE = 0xE0F;     // a record channel client's last record

// The values also index the first dimension of sent and got when the parent adds up the tallies.
enum kind : uint64_t { PIPE_BYTES, RECORDS, MESSAGES };
// Seven 64-bit fields make 56 bytes, far below PIPE_BUF, so the children can share one pipe and
// each tally still arrives unbroken. bad counts failed checks and must end at zero.
struct tally {                           // one child's counts, sent to the parent
    uint64_t kind, id, sent, sent_bytes, got, got_bytes, bad;
};

// Both globals are set before the first spawn, so every child starts with the same deadline and
// the same pipe to report on.
uint64_t deadline_ms;
int report_fd;

// Data is computed, not stored: a receiver that knows how much it has already taken works out the
// byte that must come next and compares.
unsigned char soak_byte(uint64_t stream, uint64_t i)
{
    // x stays the same for 16 offsets in a row, and the low byte of i tells those 16 apart. For
    // stream 0, offsets 0 to 15, x is 0 and the bytes are simply 0 to 15.
    uint64_t x = (i >> 4) * 0x9E3779B97F4A7C15ull ^ (stream << 40);
    return (unsigned char)((x ^ x >> 31) >> 24) ^ (unsigned char)i;
}

// The override lookup mixed into every process: the table never changes.
bool lookup_ok(std::mt19937 &rng)
{
    // Seven calls in eight return true without a lookup, so the lookups are sprinkled over the
    // traffic.
    return rng() % 8 || _pct_override("SOAK", "PROC", "ITEM", LOOKUP_FLAGS) == LOOKUP_WANT;
}

// The result becomes the child's exit status, so a bad count shows up in the parent twice: in the
// failed counter and in the summed bad. A tally that could not be written leaves reports below 16.
int report(const tally &t)
{
    (void)!write(report_fd, &t, sizeof t);
    return t.bad ? 1 : 0;
}

int pipe_writer(int s)
{
    std::mt19937 rng(100 + s);
    tally t = {PIPE_BYTES, (uint64_t)s, 0, 0, 0, 0, 0};
    std::string name = "SOAK" + std::to_string(s);
    ipcpipe *p = _ipcpipe_new(nullptr, name.c_str(), 0, 1, nullptr, 0);
    if (!p || !(_ipcpipe_open(p) & 0xFF))
        return t.bad = 1, report(t);
    // Must hold the largest transfer: 1 + 69999 = 70000 bytes.
    std::vector<unsigned char> v(70000);
    while (now_ms() < deadline_ms) {
        // Three blocks in four have at most 500 bytes, the fourth up to 70000, which mixes small
        // transfers with very large ones.
        uint32_t n = 1 + rng() % (rng() % 4 ? 500 : 70000);
        for (uint32_t k = 0; k < n; k++)
            v[k] = soak_byte(s, t.sent_bytes + k);
        // Only the accepted bytes are counted, and the next block's pattern starts from that
        // count. After a short transfer the stream therefore goes on without a gap.
        t.sent_bytes += _ipcpipe_io(p, n, v.data());
        t.bad += !lookup_ok(rng);
    }
    _ipcpipe_close(p);
    _ipcpipe_destroy(p);
    return report(t);
}

int pipe_reader(int s, ready_pipe *up)
{
    std::mt19937 rng(200 + s);
    tally t = {PIPE_BYTES, (uint64_t)s, 0, 0, 0, 0, 0};
    std::string name = "SOAK" + std::to_string(s);
    ipcpipe *p = _ipcpipe_new(nullptr, name.c_str(), 1, 0, nullptr, 0);
    // Given before the open, because the parent starts the writer only after this signal, and
    // given even if the creation failed, so that the parent hears of it through the tally and does
    // not wait in vain.
    up->signal();
    if (!p || !(_ipcpipe_open(p) & 0xFF))
        return t.bad = 1, report(t);
    std::vector<unsigned char> v(70000);
    for (;;) {
        // Read sizes are drawn independently of the writer's, so block borders at the two ends do
        // not line up.
        uint32_t n = 1 + rng() % 70000;
        uint32_t r = _ipcpipe_io(p, n, v.data());
        for (uint32_t k = 0; k < r; k++)
            t.bad += v[k] != soak_byte(s, t.got_bytes + k);
        t.got_bytes += r;
        t.bad += !lookup_ok(rng);
        // A short read is taken as the end of the stream. Its bytes were checked and counted
        // above, so the tail is not lost.
        if (r != n)
            break;
    }
    _ipcpipe_close(p);
    _ipcpipe_destroy(p);
    return report(t);
}

// Record i of channel c: its type and payload length.
void record_of(std::mt19937 &rng, uint32_t *type, uint32_t *len)
{
    *type = 0x1000 + rng() % 0x1000;
    *len = rng() % 16 ? rng() % 300 : rng() % 20000;
}

int record_client(int c)
{
    // seq has the same seed as in record_server and may feed record_of only. Any other draw from
    // it would shift all later types and lengths against the server, so connection sizes and
    // lookups use rng.
    std::mt19937 seq(300 + c), rng(400 + c);
    tally t = {RECORDS, (uint64_t)c, 0, 0, 0, 0, 0};
    std::vector<unsigned char> v(20000);
    for (bool last = false; !last;) {
        // Decided before connecting, so the last connection carries the end record alone and no
        // ordinary records.
        last = now_ms() >= deadline_ms;
        ipcpipe p;
        if (!(_svc_new(&p, 1, 0, (uint16_t)(10 + c), nullptr, 0) & 0xFF) || !(_svc_open(&p) & 0xFF))
            return t.bad = 1, report(t);
        for (unsigned n = last ? 0 : 1 + rng() % 200; n; n--) {
            uint32_t type, len;
            record_of(seq, &type, &len);
            for (uint32_t k = 0; k < len; k++)
                v[k] = soak_byte(c + 16, t.sent_bytes + k);
            t.bad += _svc_wrdata(&p, type, v.data(), len) != len;
            t.sent++;
            t.sent_bytes += len;
            t.bad += !lookup_ok(rng);
        }
        if (last)
            _svc_wrdata(&p, END_TYPE, nullptr, 0);
        // Closing ends the server's header loop for this connection; the next round builds a fresh
        // client end on the same channel.
        _svc_close(&p);
        _ipcpipe_destroy(&p);
    }
    return report(t);
}

int record_server(int c, ready_pipe *up)
{
    std::mt19937 seq(300 + c), rng(500 + c);
    tally t = {RECORDS, (uint64_t)c, 0, 0, 0, 0, 0};
    ipcpipe p;
    bool made = _svc_new(&p, 0, 0, (uint16_t)(10 + c), nullptr, 0) & 0xFF;
    up->signal();
    if (!made)
        return t.bad = 1, report(t);
    std::vector<unsigned char> v(20000);
    // One server end is opened and closed once per client connection, while seq and the byte count
    // run on across all of them.
    for (bool end = false; !end;) {
        if (!(_svc_open(&p) & 0xFF))
            return t.bad = 1, report(t);
        svc_hdr h;
        while (_svc_rdhdr(&p, &h) & 0xFF) {
            // The header's length includes its own 8 bytes, so 8 means an empty payload. The loop
            // reads on until the client's close, and the end record is not counted at either end.
            if (h.type == END_TYPE && h.len == 8) {
                end = true;
                continue;
            }
            uint32_t type, len;
            record_of(seq, &type, &len);
            t.bad += h.type != type || h.len != len + 8;
            // The read is made for empty records too, but its result counts only when there was a
            // payload.
            t.bad += _svc_rddata(&p, v.data(), &h, len) != len && len;
            for (uint32_t k = 0; k < len; k++)
                t.bad += v[k] != soak_byte(c + 16, t.got_bytes + k);
            t.got++;
            t.got_bytes += len;
            t.bad += !lookup_ok(rng);
        }
        _svc_close(&p);
    }
    _ipcpipe_destroy(&p);
    return report(t);
}

int queue_writer(int w)
{
    std::mt19937 rng(600 + w);
    tally t = {MESSAGES, (uint64_t)w, 0, 0, 0, 0, 0};
    ipcqueue q;
    if (!_ipcqueue_new(&q, "SOAK", 0))
        return t.bad = 1, report(t);
    std::vector<unsigned char> v(4000);
    for (uint32_t i = 0;; i++) {
        bool last = now_ms() >= deadline_ms;
        uint16_t len = last ? 8 : (uint16_t)(8 + rng() % 3000);
        memcpy(&v[0], &w, 4);
        memcpy(&v[4], &i, 4);
        // Each message owns 4096 pattern offsets, more than the longest body of 3007 bytes, so
        // ranges never overlap: byte 8 of message 2 is offset 8200.
        for (uint16_t k = 8; k < len; k++)
            v[k] = soak_byte(w + 32, i * 4096ull + k);
        // Retried until accepted, so each message counts once. Ordinary requests stay within 1 to
        // 1000, which leaves 0xFFFF to mark the last one.
        while (!_ipcqueue_enqueue(&q, 0, last ? 0xFFFF : (uint16_t)(1 + i % 1000), len, v.data()))
            usleep(200);
        t.sent++;
        t.sent_bytes += len;
        t.bad += !lookup_ok(rng);
        if (last)
            break;
    }
    _ipcqueue_destroy(&q);
    return report(t);
}

int queue_owner(ready_pipe *up)
{
    std::mt19937 rng(700);
    tally t = {MESSAGES, 0, 0, 0, 0, 0, 0};
    ipcqueue q;
    bool made = _ipcqueue_new(&q, "SOAK", 1);
    up->signal();
    if (!made)
        return t.bad = 1, report(t);
    std::vector<unsigned char> v(65536);
    uint32_t next[WRITERS] = {};
    for (int done = 0; done < WRITERS;) {
        uint16_t len = 0;
        uint16_t req = _ipcqueue_dequeue(&q, &len, v.data());
        int32_t w;
        uint32_t i;
        memcpy(&w, &v[0], 4);
        memcpy(&i, &v[4], 4);
        // The range check on w comes first, since it guards the index into next. Messages of one
        // writer must arrive without gap or repeat; after a mismatch the order cannot be
        // recovered, so the owner stops.
        if (len < 8 || w < 0 || w >= WRITERS || i != next[w]++) {
            t.bad++;
            break;
        }
        for (uint16_t k = 8; k < len; k++)
            t.bad += v[k] != soak_byte(w + 32, i * 4096ull + k);
        t.bad += req == 0xFFFF ? len != 8 : req != 1 + i % 1000;
        done += req == 0xFFFF;
        t.got++;
        t.got_bytes += len;
        t.bad += !lookup_ok(rng);
    }
    _ipcqueue_destroy(&q);
    return report(t);
}

void write_table()
{
    std::string dir = test_root();
    // dir grows with each part, so every directory is made inside the one before it.
    for (const char *part : {"drives", "C", "ZAR", "SYSTEM", "VOK"})
        mkdir((dir += std::string("/") + part).c_str(), 0700);
    std::string image(PCT_ROW * 2, '\0');
    const char *row = " SOAK.PROC.ITEM /f 0 /y 0 /p 0";
    memcpy(&image[0], row, strlen(row));
    int fd = open((dir + "/VOKPCT.VOK").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(write(fd, image.data(), image.size()), (ssize_t)image.size());
    close(fd);
}
} // namespace

TEST(Soak, sixteen_processes_mix_everything_and_every_count_matches)
{
    const char *env = getenv("RODORA_SOAK_SECONDS");
    // An unset, non-numeric, zero or negative value gives 20 seconds.
    unsigned seconds = env && atoi(env) > 0 ? (unsigned)atoi(env) : 20;
    write_table();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    report_fd = fds[1];
    deadline_ms = now_ms() + seconds * 1000ull;
    std::vector<pid_t> kids;
    for (int s = 0; s < 2; s++) {
        ready_pipe up;
        kids.push_back(spawn([&] { return pipe_reader(s, &up); }));
        ASSERT_TRUE(up.wait());
        kids.push_back(spawn([=] { return pipe_writer(s); }));
    }
    for (int c = 0; c < 2; c++) {
        ready_pipe up;
        kids.push_back(spawn([&] { return record_server(c, &up); }));
        ASSERT_TRUE(up.wait());
        kids.push_back(spawn([=] { return record_client(c); }));
    }
    ready_pipe up;
    kids.push_back(spawn([&] { return queue_owner(&up); }));
    ASSERT_TRUE(up.wait());
    for (int w = 0; w < WRITERS; w++)
        kids.push_back(spawn([=] { return queue_writer(w); }));
    ASSERT_EQ(kids.size(), 16u);
    unsigned stuck = 0, failed = 0;
    for (pid_t k : kids) {
        // Each wait allows the whole run plus a minute. A result of -1 counts as stuck and as
        // failed.
        int rc = reap(k, (int)(seconds * 1000 + 60000));
        stuck += rc == -1;
        failed += rc != 0;
    }
    // The parent's own write end must go first, or the read loop below would never see the end of
    // the pipe. The 16 tallies are only 896 bytes, so they can wait in the pipe until all children
    // are reaped.
    close(fds[1]);
    uint64_t sent[3][2] = {}, got[3][2] = {}, bad = 0;
    tally t;
    unsigned reports = 0;
    while (read(fds[0], &t, sizeof t) == (ssize_t)sizeof t) {
        sent[t.kind][0] += t.sent, sent[t.kind][1] += t.sent_bytes;
        got[t.kind][0] += t.got, got[t.kind][1] += t.got_bytes;
        bad += t.bad;
        reports++;
    }
    close(fds[0]);
    printf("soak, %u s: pipe bytes %llu/%llu, records %llu/%llu (%llu bytes), messages %llu/%llu (%llu bytes);"
           " stuck %u, failed %u, bad %llu\n",
           seconds, (unsigned long long)sent[PIPE_BYTES][1], (unsigned long long)got[PIPE_BYTES][1],
           (unsigned long long)sent[RECORDS][0], (unsigned long long)got[RECORDS][0],
           (unsigned long long)got[RECORDS][1], (unsigned long long)sent[MESSAGES][0],
           (unsigned long long)got[MESSAGES][0], (unsigned long long)got[MESSAGES][1], stuck, failed,
           (unsigned long long)bad);
    EXPECT_EQ(stuck, 0u);
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(reports, 16u);
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(sent[PIPE_BYTES][1], 0u);
    EXPECT_GT(sent[RECORDS][0], 0u);
    // The final messages alone make seven, so only a larger number shows that ordinary ones were
    // sent.
    EXPECT_GT(sent[MESSAGES][0], (uint64_t)WRITERS);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(sent[k][0], got[k][0]) << "kind " << k;
        EXPECT_EQ(sent[k][1], got[k][1]) << "kind " << k;
    }
    host_obj_sweep(nullptr, nullptr);
    EXPECT_TRUE(root_objects().empty());
}
