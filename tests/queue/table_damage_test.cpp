// A queue stream while another process of the user writes random bytes over
// the root's process table (the live segment, which holds the trace state
// too): every dequeue delivers its message exactly or fails, every enqueue
// that returned 1 is delivered or the owner's read failed, and the damaged
// trace state switches no tracing on.
#include "frame/infoseg.h"
#include "host/admin.h"
#include "qtest.h"
#include "shmfile.h"
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {
constexpr unsigned MESSAGES = 20000;
constexpr uint16_t BODY = 100;
constexpr uint16_t REQ_MSG = 1, REQ_END = 2;

struct owner_report {
    uint32_t exact;                      // messages delivered whole and in order
    uint32_t wrong;                      // delivered with a length or bytes not written
    uint32_t failed;                     // reads that failed
    uint32_t traced;                     // trace flags this process saw set
};

// Writes random bytes over the whole live segment, round after round, until
// it is killed; says so after its first round.
int scribbler(ready_pipe *scribbled)
{
    size_t size = 0;
    auto *m = (unsigned char *)attach_named(".procs", &size);
    if (!m || size == 0)
        return 1;
    uint64_t x = 0x9E3779B97F4A7C15ull ^ (uint64_t)getpid();
    for (bool said = false;; said = true) {
        for (size_t i = 0; i + 8 <= size; i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            memcpy(m + i, &x, 8);
        }
        if (!said)
            scribbled->signal();
        usleep(500);
    }
}

unsigned traced_flags()
{
    uint16_t gs = 0, ls = 0;
    void *g = nullptr;
    unsigned n = 0;
    if (DosGetInfoSeg(&gs, &ls) == 0 && DosSegAddr(gs, &g) == 0)
        for (uint8_t f : ((const host_ginfo *)g)->trace)
            n += f != 0;
    uint8_t flags[HOST_TRACE_FLAGS];
    host_trace_flags(flags);
    for (uint8_t f : flags)
        n += f != 0;
    return n;
}

TEST(QueueDamage, random_bytes_over_the_process_table_never_empty_a_message)
{
    int report[2], acked[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(acked), 0);
    ready_pipe made, first, go, scribbled;
    pid_t owner = spawn([&] {
        ipcqueue *q = _ipcqueue_new(nullptr, "scrawl", 1);
        if (!q)
            return 10;
        made.signal();
        owner_report r = {};
        static uint8_t buf[65535];
        unsigned next = 0;
        while (r.failed < 100000) {
            uint16_t len = 0;
            uint16_t req = _ipcqueue_dequeue(q, &len, buf);
            if (req == REQ_END)
                break;
            if (req == 0) {
                r.failed++;
                continue;
            }
            unsigned w, i;
            memcpy(&w, buf, 4);
            memcpy(&i, buf + 4, 4);
            // Enqueues that returned 0 leave gaps; what arrives comes in order.
            if (req == REQ_MSG && len == BODY && w == 1 && i >= next && body_check(buf, len, 1, i)) {
                r.exact++;
                next = i + 1;
            } else {
                r.wrong++;
            }
        }
        r.traced = traced_flags();
        (void)!write(report[1], &r, sizeof r);
        _ipcqueue_destroy(q);
        return 0;
    });
    ASSERT_TRUE(made.wait());
    pid_t writer = spawn([&] {
        ipcqueue *q = _ipcqueue_new(nullptr, "scrawl", 0);
        if (!q)
            return 10;
        uint8_t body[BODY];
        uint32_t ok = 0;
        for (unsigned i = 0; i < MESSAGES; i++) {
            body_fill(body, BODY, 1, i);
            ok += _ipcqueue_enqueue(q, 0, REQ_MSG, BODY, body) == 1;
            if (i == 0) {
                first.signal();          // then the rest under damage
                if (!go.wait(30000))
                    return 11;
            }
        }
        (void)!write(acked[1], &ok, sizeof ok);
        // The end must arrive: the arena may be short while the owner is slow.
        while (!_ipcqueue_enqueue(q, 0, REQ_END, 1, "e"))
            usleep(1000);
        _ipcqueue_destroy(q);
        return 0;
    });
    close(report[1]);
    close(acked[1]);
    ASSERT_TRUE(first.wait());
    pid_t scrib = spawn([&] { return scribbler(&scribbled); });
    EXPECT_TRUE(scribbled.wait());
    go.signal();
    EXPECT_EQ(reap(writer, 60000), 0) << "-1: the writer did not finish";
    EXPECT_EQ(reap(owner, 60000), 0) << "-1: the owner did not finish";
    kill(scrib, SIGKILL);
    EXPECT_EQ(reap(scrib), 128 + SIGKILL) << "the scribbler could not attach the table";
    uint32_t ok = 0;
    owner_report r = {};
    ASSERT_EQ(read(acked[0], &ok, sizeof ok), (ssize_t)sizeof ok);
    ASSERT_EQ(read(report[0], &r, sizeof r), (ssize_t)sizeof r);
    EXPECT_EQ(r.wrong, 0u) << "messages reached the owner empty or changed";
    EXPECT_LE(r.exact, ok) << "more messages than enqueues acknowledged";
    EXPECT_GE(r.exact + r.failed, ok) << "an acknowledged message was lost without a failed read";
    EXPECT_GT(r.exact, 0u);
    EXPECT_EQ(r.traced, 0u) << "the damaged trace state switched tracing on";
    close(report[0]);
    close(acked[0]);
}
} // namespace
