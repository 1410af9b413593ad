// SIGKILL at a random moment: a writer killed mid-stream leaves the owner
// reading what was written; an owner killed leaves writers failing, not
// blocked. Once everyone is gone, nothing of theirs is left under the root.
#include "host/process/process.h"
#include "host/core/errors.h"
#include "qtest.h"
#include <gtest/gtest.h>
#include <random>
#include <signal.h>
#include <unistd.h>

namespace {
unsigned random_us(unsigned max)
{
    static std::mt19937 rng(std::random_device{}());
    return std::uniform_int_distribution<unsigned>(0, max)(rng);
}

// Writes (0, i) for i = 0, 1, ... until killed; the first message carries
// the writer's token.
int endless_writer(const char *name, ready_pipe *started)
{
    ipcqueue q;
    if (!_ipcqueue_new(&q, name, 0))
        return 1;
    uint32_t tok = host_self_token();
    uint8_t body[64];
    for (unsigned i = 0;; i++) {
        unsigned len = 8 + i % 57;
        body_fill(body, len, 0, i);
        if (i == 0)
            memcpy(body, &tok, 4);
        while (!_ipcqueue_enqueue(&q, 0, 1, (uint16_t)len, body))
            usleep(50);
        if (i == 100)
            started->signal();
    }
}

// The owner: reads until told the writer is gone, then drains what is left.
// Every message must be the next in line. After a reclaim the dead writer
// holds nothing and the owner at most the one segment given to it by a write
// the kill cut short.
int owner_of_killed_writer(ready_pipe *created, ready_pipe *gone)
{
    ipcqueue q;
    if (!_ipcqueue_new(&q, "victim", 1))
        return 1;
    created->signal();
    uint8_t buf[64];
    uint16_t length;
    uint32_t writer_tok = 0;
    unsigned next = 0;
    bool told = false;
    for (;;) {
        if (!told && gone->wait(0))
            told = true;
        if (_ipcqueue_empty(&q)) {
            if (told)
                break;
            usleep(100);
            continue;
        }
        _ipcqueue_dequeue(&q, &length, buf);
        unsigned i;
        memcpy(&i, buf + 4, 4);
        if (next == 0)
            memcpy(&writer_tok, buf, 4);
        else if (!body_check(buf, length, 0, i))
            return 2;
        if (i != next++)
            return 3;
    }
    host_arena_reclaim();
    if (next < 100 || host_arena_census(writer_tok) != 0 || host_arena_census(host_self_token()) > 1)
        return 4;
    _ipcqueue_destroy(&q);
    return 0;
}

TEST(QueueDeath, a_killed_writer_leaves_the_owner_reading_and_nothing_behind)
{
    const auto before = root_now();
    for (int round = 0; round < 3; round++) {
        ready_pipe created, started, gone;
        pid_t o = spawn([&] { return owner_of_killed_writer(&created, &gone); });
        ASSERT_TRUE(created.wait());
        pid_t w = spawn([&] { return endless_writer("victim", &started); });
        ASSERT_TRUE(started.wait());
        usleep(random_us(20000));
        kill(w, SIGKILL);
        EXPECT_EQ(reap(w), 128 + SIGKILL);
        gone.signal();
        EXPECT_EQ(reap(o), 0) << "round " << round;
        host_obj_sweep(nullptr, nullptr);
        EXPECT_EQ(root_now(), before);
    }
}

// A writer whose enqueue fails checks that the queue is gone: no room would
// leave the name there.
int writer_of_killed_owner(ready_pipe *started)
{
    ipcqueue q;
    if (!_ipcqueue_new(&q, "victim", 0))
        return 1;
    uint8_t body[64] = {};
    for (unsigned i = 0;; i++) {
        if (i == 100)
            started->signal();
        if (_ipcqueue_enqueue(&q, 0, 1, 64, body))
            continue;
        ipcqueue probe;
        if (!_ipcqueue_new(&probe, "victim", 0))
            break;                       // gone
        _ipcqueue_destroy(&probe);
        usleep(50);
    }
    usleep(10000);                       // a writer looks at the owner's life every 2 ms
    for (int i = 0; i < 10; i++)
        if (_ipcqueue_enqueue(&q, 0, 1, 64, body) || _ipcqueue_enqueue_raw(&q, 0, 1, 0, 0))
            return 2;                    // written into nothing
    _ipcqueue_destroy(&q);
    return 0;
}

TEST(QueueDeath, a_killed_owner_leaves_writers_failing_and_nothing_behind)
{
    const auto before = root_now();
    for (int round = 0; round < 3; round++) {
        ready_pipe created, started;
        pid_t o = spawn([&] {
            ipcqueue q;
            if (!_ipcqueue_new(&q, "victim", 1))
                return 1;
            created.signal();
            uint8_t buf[64];
            uint16_t length;
            for (;;)
                _ipcqueue_dequeue(&q, &length, buf);
        });
        ASSERT_TRUE(created.wait());
        pid_t w = spawn([&] { return writer_of_killed_owner(&started); });
        ASSERT_TRUE(started.wait());
        usleep(random_us(20000));
        kill(o, SIGKILL);
        EXPECT_EQ(reap(o), 128 + SIGKILL);
        EXPECT_EQ(reap(w), 0) << "round " << round;
        host_obj_sweep(nullptr, nullptr);
        EXPECT_EQ(root_now(), before);
    }
}

TEST(QueueDeath, a_killed_owner_wakes_no_one_but_its_name_is_free)
{
    ASSERT_EQ(host_arena_attach(), 0);   // this process stays, holding the arena
    const auto before = root_now();
    ready_pipe created;
    pid_t o = spawn([&] {
        ipcqueue q;
        if (!_ipcqueue_new(&q, "victim", 1))
            return 1;
        created.signal();
        uint16_t length;
        char buf[8];
        _ipcqueue_dequeue(&q, &length, buf);   // killed while it waits
        return 2;
    });
    ASSERT_TRUE(created.wait());
    ipcqueue w;
    ASSERT_NE(_ipcqueue_new(&w, "victim", 0), nullptr);
    usleep(2000);                        // let it reach its sleep
    kill(o, SIGKILL);
    EXPECT_EQ(reap(o), 128 + SIGKILL);
    ipcqueue again;                      // the old writer still holds the dead queue
    ASSERT_NE(_ipcqueue_new(&again, "victim", 1), nullptr);
    EXPECT_EQ(again.owner, 1);
    ipcqueue w2;
    ASSERT_NE(_ipcqueue_new(&w2, "victim", 0), nullptr);
    EXPECT_EQ(w2.pid, self_pid());
    EXPECT_EQ(_ipcqueue_enqueue(&w2, 0, 6, 2, "ok"), 1);
    char buf[2];
    uint16_t length;
    EXPECT_EQ(_ipcqueue_dequeue(&again, &length, buf), 6);
    _ipcqueue_destroy(&w2);
    _ipcqueue_destroy(&w);
    _ipcqueue_destroy(&again);
    host_arena_reclaim();
    EXPECT_EQ(host_arena_census(0), 0u);
    host_obj_sweep(nullptr, nullptr);
    EXPECT_EQ(root_now(), before);
}
} // namespace
