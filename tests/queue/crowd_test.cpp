// Many messages: eight writer processes into one owner, and a million from
// one writer; nothing lost, doubled or reordered, every segment freed.
#include "host/core/errors.h"
#include "qtest.h"
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr unsigned SCALE = 10;           // the same runs, shorter, under the sanitizers
#else
constexpr unsigned SCALE = 1;
#endif

// Sends n messages of (w, i) with lengths cycling up to max_len; an enqueue
// that finds no room is retried after a short sleep. Writes the retry count
// to fd. Exit code 0 when all went.
int writer(const char *name, unsigned w, unsigned n, unsigned max_len, int fd)
{
    ipcqueue q;
    if (!_ipcqueue_new(&q, name, 0))
        return 1;
    uint8_t body[256];
    unsigned retries = 0;
    for (unsigned i = 0; i < n; i++) {
        unsigned len = 8 + i % (max_len - 7);
        body_fill(body, len, w, i);
        while (!_ipcqueue_enqueue(&q, 0, (uint16_t)w, (uint16_t)len, body)) {
            if (++retries > 1000000)
                return 2;
            usleep(50);
        }
    }
    _ipcqueue_destroy(&q);
    return write(fd, &retries, sizeof retries) == sizeof retries ? 0 : 3;
}

// Reads total messages; each writer's must come 0, 1, 2, ... with its body.
// Returns the first fault found, or an empty string.
std::string drain(ipcqueue *q, unsigned writers, unsigned total, unsigned max_len)
{
    std::vector<unsigned> next(writers, 0);
    uint8_t buf[256];
    for (unsigned k = 0; k < total; k++) {
        uint16_t length = 0;
        uint16_t w = _ipcqueue_dequeue(q, &length, buf);
        unsigned hw, i;
        memcpy(&hw, buf, 4);
        memcpy(&i, buf + 4, 4);
        if (length < 8 || length > max_len || w >= writers || hw != w)
            return "bad message " + std::to_string(k);
        if (i != next[w])
            return "writer " + std::to_string(w) + ": got " + std::to_string(i) + ", expected "
                   + std::to_string(next[w]);
        if (length != 8 + i % (max_len - 7) || !body_check(buf, length, w, i))
            return "body of " + std::to_string(w) + "/" + std::to_string(i);
        next[w]++;
    }
    return _ipcqueue_empty(q) == 1 ? "" : "more than sent";
}

TEST(QueueCrowd, eight_writer_processes_lose_double_and_reorder_nothing)
{
    constexpr unsigned WRITERS = 8;
    const unsigned n = 100000 / SCALE;
    ipcqueue q;
    ASSERT_NE(_ipcqueue_new(&q, "crowd", 1), nullptr);
    ready_pipe counts;
    std::vector<pid_t> ws;
    for (unsigned w = 0; w < WRITERS; w++)
        ws.push_back(spawn([&, w] { return writer("crowd", w, n, 64, counts.fd[1]); }));
    EXPECT_EQ(drain(&q, WRITERS, WRITERS * n, 64), "");
    unsigned retries = 0;
    for (pid_t p : ws) {
        EXPECT_EQ(reap(p), 0);
        unsigned r = 0;
        EXPECT_EQ(read(counts.fd[0], &r, sizeof r), (ssize_t)sizeof r);
        retries += r;
    }
    printf("[ info ] %u messages, %u enqueues retried for lack of room\n", WRITERS * n, retries);
    EXPECT_EQ(host_arena_census(0), 0u);
    _ipcqueue_destroy(&q);
}

// Threads of one process share one writer record's handle, and the owner
// reads with two threads: the host serialises both sides.
TEST(QueueCrowd, threads_share_handles_on_both_sides)
{
    constexpr unsigned THREADS = 4;
    const unsigned n = 20000 / SCALE;
    ipcqueue own, w;
    ASSERT_NE(_ipcqueue_new(&own, "threads", 1), nullptr);
    ASSERT_NE(_ipcqueue_new(&w, "threads", 0), nullptr);
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < THREADS; t++)
        ts.emplace_back([&, t] {
            uint8_t body[64];
            for (unsigned i = 0; i < n; i++) {
                body_fill(body, 64, t, i);
                while (!_ipcqueue_enqueue(&w, 0, (uint16_t)t, 64, body))
                    usleep(50);
            }
        });
    std::vector<unsigned> seen[2];
    auto reader = [&](int r) {
        uint8_t buf[64];
        uint16_t length;
        for (unsigned k = 0; k < THREADS * n / 2; k++) {
            uint16_t t = _ipcqueue_dequeue(&own, &length, buf);
            unsigned i;
            memcpy(&i, buf + 4, 4);
            seen[r].push_back(length == 64 && body_check(buf, 64, t, i) ? t * n + i : ~0u);
        }
    };
    std::thread r1(reader, 1);
    reader(0);
    r1.join();
    for (auto &t : ts)
        t.join();
    for (const auto &mine : seen) {      // a reader's takes keep each writer's order
        std::vector<unsigned> next(THREADS, 0);
        for (unsigned v : mine) {
            ASSERT_NE(v, ~0u);
            ASSERT_GE(v % n, next[v / n]) << "writer " << v / n;
            next[v / n] = v % n + 1;
        }
    }
    std::vector<unsigned> all(seen[0]);
    all.insert(all.end(), seen[1].begin(), seen[1].end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), THREADS * n);
    for (unsigned k = 0; k < all.size(); k++)
        ASSERT_EQ(all[k], k);            // each once, every body intact
    EXPECT_EQ(_ipcqueue_empty(&own), 1);
    EXPECT_EQ(host_arena_census(0), 0u);
    _ipcqueue_destroy(&w);
    _ipcqueue_destroy(&own);
}

// A writer process streams numbered messages; the owner reads them with one
// thread, then three at once, then a new one alone: each message once, and
// each reader's in the order written, its takes being a subsequence of one order.
TEST(QueueCrowd, owner_threads_reading_alone_and_together_take_a_stream_once_in_order)
{
    const unsigned n = 60000 / SCALE;    // a quarter, three sixths, a quarter
    ipcqueue q;
    ASSERT_NE(_ipcqueue_new(&q, "turns", 1), nullptr);
    ready_pipe counts;
    pid_t w = spawn([&] { return writer("turns", 0, n, 64, counts.fd[1]); });
    std::vector<unsigned> seen[5];
    auto reader = [&](unsigned r, unsigned k) {
        uint8_t buf[64];
        for (unsigned j = 0; j < k; j++) {
            uint16_t length = 0;
            uint16_t from = _ipcqueue_dequeue(&q, &length, buf);
            unsigned i;
            memcpy(&i, buf + 4, 4);
            bool good = from == 0 && length == 8 + i % 57 && body_check(buf, length, 0, i);
            seen[r].push_back(good ? i : ~0u);
        }
    };
    reader(0, n / 4);
    std::vector<std::thread> ts;
    for (unsigned r = 1; r <= 3; r++)
        ts.emplace_back(reader, r, n / 6);
    for (auto &t : ts)
        t.join();
    std::thread last(reader, 4, n - n / 4 - 3 * (n / 6));
    last.join();
    EXPECT_EQ(reap(w), 0);
    std::vector<unsigned> all;
    for (const auto &mine : seen) {
        for (unsigned k = 0; k < mine.size(); k++) {
            ASSERT_NE(mine[k], ~0u) << "a damaged message";
            if (k) {
                ASSERT_LT(mine[k - 1], mine[k]) << "a reader's takes out of order";
            }
        }
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), n);
    for (unsigned k = 0; k < n; k++)
        ASSERT_EQ(all[k], k);            // each once
    EXPECT_EQ(_ipcqueue_empty(&q), 1);
    EXPECT_EQ(host_arena_census(0), 0u);
    _ipcqueue_destroy(&q);
}

// The state letter of one of our threads ('S' asleep, 'R' running), '?' if
// it cannot be read.
char thread_state(pid_t tid)
{
    char path[64], line[512];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
    FILE *f = fopen(path, "r");
    if (!f)
        return '?';
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = 0;
    const char *p = strrchr(line, ')');
    return p && p[1] == ' ' ? p[2] : '?';
}

// One owner thread blocks in a read of an empty queue; a second one, with a
// limit, waits for it to be done with the queue: the limit ends that wait
// too, with the limit's code, while the first still reads. Whether the
// first holds the queue by the plain lock or, having read alone long enough,
// by its bias; either way a read after it finds the queue as it should.
TEST(QueueCrowd, a_limit_ends_a_wait_for_another_threads_read)
{
    for (unsigned earned : {0u, 200u}) {
        SCOPED_TRACE(earned ? "held by its bias" : "held by the plain lock");
        ipcqueue q, w;
        ASSERT_NE(_ipcqueue_new(&q, "held", 1), nullptr);
        ASSERT_NE(_ipcqueue_new(&w, "held", 0), nullptr);
        for (unsigned i = 0; i < earned; i++)
            ASSERT_EQ(_ipcqueue_enqueue(&w, 0, 1, 4, "abc"), 1);
        std::atomic<pid_t> first_tid{0};
        std::atomic<int> first_got{-1};
        std::thread first([&] {
            uint8_t buf[64];
            uint16_t length = 0;
            for (unsigned i = 0; i < earned; i++)
                if (_ipcqueue_dequeue(&q, &length, buf) != 1)
                    return;
            first_tid.store((pid_t)syscall(SYS_gettid));
            first_got.store(_ipcqueue_dequeue(&q, &length, buf));
        });
        // Until the first is asleep in its last read (a few looks in a row).
        for (unsigned asleep = 0, k = 0; asleep < 5 && k < 10000; k++) {
            pid_t t = first_tid.load();
            asleep = t && first_got.load() == -1 && thread_state(t) == 'S' ? asleep + 1 : 0;
            usleep(1000);
        }
        std::atomic<bool> second_done{false};
        uint16_t second_got = 1, second_err = 0;
        std::thread second([&] {
            rodora32_timeout(200);
            uint8_t buf[64];
            uint16_t length = 0;
            second_got = _ipcqueue_dequeue(&q, &length, buf);
            second_err = rodora32_lasterror();
            rodora32_timeout(0);
            second_done.store(true);
        });
        for (unsigned k = 0; k < 1000 && !second_done.load(); k++)
            usleep(10000);               // a guard only: the limit is 200 ms
        EXPECT_TRUE(second_done.load()) << "the limit did not end the wait for the other reader";
        EXPECT_EQ(first_got.load(), -1) << "the first reader should still be reading";
        ASSERT_EQ(_ipcqueue_enqueue(&w, 0, 7, 4, "abc"), 1);   // lets the first one go
        first.join();
        second.join();
        EXPECT_EQ(first_got.load(), 7);
        EXPECT_EQ(second_got, 0);
        EXPECT_EQ(second_err, RODORA32_TIMEDOUT);
        uint8_t buf[64];
        uint16_t length = 0;
        ASSERT_EQ(_ipcqueue_enqueue(&w, 0, 9, 4, "xyz"), 1);
        EXPECT_EQ(_ipcqueue_dequeue(&q, &length, buf), 9);
        EXPECT_EQ(memcmp(buf, "xyz", 4), 0);
        EXPECT_EQ(_ipcqueue_empty(&q), 1);
        _ipcqueue_destroy(&w);
        _ipcqueue_destroy(&q);
    }
}

TEST(QueueCrowd, a_million_messages_leave_no_segment_queue_or_semaphore)
{
    const unsigned n = 1000000 / SCALE;
    const auto before = root_now();
    ready_pipe created, counts, wrote;
    pid_t owner = spawn([&] {
        ipcqueue q;
        if (!_ipcqueue_new(&q, "million", 1))
            return 1;
        created.signal();
        std::string fault = drain(&q, 1, n, 200);
        if (!fault.empty()) {
            fprintf(stderr, "%s\n", fault.c_str());
            return 2;
        }
        // The writer frees its selector of the last message after the element
        // is written, so its block may be held a moment longer: wait for it.
        if (!wrote.wait(60000))
            return 4;
        if (host_arena_census(0) != 0)
            return 3;
        _ipcqueue_destroy(&q);
        return 0;
    });
    ASSERT_TRUE(created.wait());
    pid_t w = spawn([&] {
        int rc = writer("million", 0, n, 200, counts.fd[1]);
        wrote.signal();
        return rc;
    });
    EXPECT_EQ(reap(w, 60000), 0);
    EXPECT_EQ(reap(owner, 60000), 0);
    // Queue and semaphore went with their last holder; the arena stays until
    // a sweep finds that no one holds it.
    auto left = root_now();
    std::erase(left, arena_file());
    EXPECT_EQ(left, [&] { auto b = before; std::erase(b, arena_file()); return b; }());
    host_obj_sweep(nullptr, nullptr);
    EXPECT_EQ(root_now(), before);
}
} // namespace
