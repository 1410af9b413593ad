// Queues against leaks and damage: the segments of unread and refused
// messages come back, and a ring whose shared words were overwritten fails
// reads and writes with a code instead of spinning or misleading.
#include "qtest.h"
#include "host/process/process.h"
#include "host/queue/queue.h"
#include <gtest/gtest.h>
#include <signal.h>
#include "shmfile.h"
#include <sys/shm.h>
#include <fcntl.h>
#include <unistd.h>

namespace {
// A writer process that opens the queue and runs fn on it.
int writer(const char *name, std::function<int(ipcqueue *)> fn)
{
    return reap(spawn([&] {
        ipcqueue w;
        if (!_ipcqueue_new(&w, name, 0))
            return 90;
        int rc = fn(&w);
        _ipcqueue_destroy(&w);
        return rc;
    }));
}

TEST(QueueLeaks, closing_a_queue_frees_the_segments_of_its_unread_messages)
{
    for (int round = 0; round < 3; round++) {
        ipcqueue *q = _ipcqueue_new(nullptr, "unread", 1);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(writer("unread", [](ipcqueue *w) {
            char body[100] = "x";
            for (int i = 0; i < 100; i++)
                if (!_ipcqueue_enqueue(w, 0, 1, (uint16_t)(i % 3 == 0 ? 0 : sizeof body), body))
                    return 1;
            return 0;
        }), 0);
        EXPECT_EQ(host_arena_census(0), 100u);
        _ipcqueue_destroy(q);
        EXPECT_EQ(host_arena_census(0), 0u) << "round " << round << ": the owner keeps the segments";
    }
}

TEST(QueueLeaks, a_refused_copied_write_leaves_no_segment_behind)
{
    ipcqueue *q = _ipcqueue_new(nullptr, "full", 1);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(writer("full", [](ipcqueue *w) {
        unsigned n = 0;
        while (n <= QUE_CAP && _ipcqueue_enqueue_raw(w, 0, 1, 0, 0x12345678))
            n++;
        if (n != QUE_CAP)
            return 1;                    // the ring holds exactly its capacity
        for (int i = 0; i < 50; i++)
            if (_ipcqueue_enqueue(w, 0, 2, 10, "0123456789"))
                return 2;
        return 0;
    }), 0);
    uint16_t len;
    uint32_t addr;
    for (unsigned i = 0; i < QUE_CAP; i++)
        ASSERT_EQ(_ipcqueue_dequeue_raw(q, &len, &addr), 1);
    EXPECT_EQ(_ipcqueue_empty(q), 1);
    EXPECT_EQ(host_arena_census(0), 0u) << "refused writes left their segments with the owner";
    _ipcqueue_destroy(q);
}

TEST(QueueLeaks, a_write_after_the_owner_closed_fails_and_takes_its_segment_back)
{
    ready_pipe opened, closed;
    pid_t owner = spawn([&] {
        ipcqueue *q = _ipcqueue_new(nullptr, "gone", 1);
        if (!q)
            return 1;
        opened.signal();
        closed.wait(20000);              // the writer has opened it
        _ipcqueue_destroy(q);
        opened.signal();
        pause();                         // alive, but the queue is closed
        return 0;
    });
    ASSERT_TRUE(opened.wait());
    ipcqueue w;
    ASSERT_NE(_ipcqueue_new(&w, "gone", 0), nullptr);
    closed.signal();
    ASSERT_TRUE(opened.wait());
    EXPECT_EQ(_ipcqueue_enqueue(&w, 0, 1, 5, "hello"), 0);
    EXPECT_EQ(host_arena_census(0), 0u);
    _ipcqueue_destroy(&w);
    kill(owner, SIGKILL);
    reap(owner);
}

// The queue's segment, attached by the test so that it can damage it.
que_hdr *map_queue(void)
{
    for (const std::string &f : objects_of(HOST_KIND_QUEUE))
        if (void *m = attach_named(f))
            return (que_hdr *)m;
    return nullptr;
}

TEST(QueueDamage, overwritten_cells_break_the_queue_for_reader_and_writers)
{
    // In a child: a reader that waits for ever on the damage is a hang (-1).
    int rc = reap(spawn([] {
        ipcqueue *q = _ipcqueue_new(nullptr, "dmg", 1);
        ipcqueue w;
        if (!q || !_ipcqueue_new(&w, "dmg", 0) || !_ipcqueue_enqueue_raw(&w, 0, 7, 0, 0))
            return 10;
        que_hdr *h = map_queue();
        if (!h)
            return 11;
        srand(7);
        for (int i = 0; i < 64; i++)
            h->cell[i].ctl.store((uint64_t)rand() << 33 | (uint64_t)rand() << 9 | 0x1F0000);
        uint16_t len;
        uint32_t addr;
        if (_ipcqueue_dequeue_raw(q, &len, &addr) != 0)
            return 1;
        if (_ipcqueue_reset(q) != HERR_BAD_FORMAT)
            return 2;
        if (_ipcqueue_enqueue_raw(&w, 0, 8, 0, 0) != 0)
            return 3;                    // a broken queue took a write
        shmdt(h);
        _ipcqueue_destroy(&w);
        _ipcqueue_destroy(q);
        return 0;
    }));
    EXPECT_EQ(rc, 0);
}

TEST(QueueDamage, a_tail_count_that_breaks_its_invariant_fails_the_write_instead_of_spinning)
{
    // Cell 100 named a whole lap early (it reads as ahead of the tail: the
    // old writer spun for ever), and a position no lap has reached (it read
    // as a full ring).
    const uint32_t tails[] = {100u - QUE_CAP, 0x123456};
    for (uint32_t t : tails) {
        std::string name = "tail" + std::to_string(t);
        ipcqueue *q = _ipcqueue_new(nullptr, name.c_str(), 1);
        ASSERT_NE(q, nullptr);
        que_hdr *h = map_queue();
        ASSERT_NE(h, nullptr);
        h->enq.store(t);
        EXPECT_EQ(writer(name.c_str(), [](ipcqueue *w) { return _ipcqueue_enqueue_raw(w, 0, 1, 0, 0); }), 0)
            << "tail " << t << ": -1 is a writer spinning for ever";
        EXPECT_EQ(_ipcqueue_reset(q), HERR_BAD_FORMAT) << "tail " << t;
        shmdt(h);
        _ipcqueue_destroy(q);
    }
}

TEST(QueueDamage, a_rewritten_generation_in_the_process_table_does_not_free_a_live_owner_s_name)
{
    ready_pipe made;
    int tell[2];
    ASSERT_EQ(pipe(tell), 0);
    pid_t owner = spawn([&] {
        if (!_ipcqueue_new(nullptr, "mine", 1))
            return 1;
        uint16_t pid = self_pid();
        (void)!write(tell[1], &pid, sizeof pid);
        pause();
        return 0;
    });
    uint16_t pid = 0;
    ASSERT_EQ(read(tell[0], &pid, sizeof pid), (ssize_t)sizeof pid);
    // The table every process of the root shares, as any of them may write it.
    auto *slot = const_cast<host_proc *>(host_proc_slot(pid));
    ASSERT_NE(slot, nullptr);
    slot->gen.fetch_add(1);
    EXPECT_EQ(_ipcqueue_new(nullptr, "mine", 1), nullptr) << "a second owner took a live owner's name";
    ipcqueue w;
    EXPECT_NE(_ipcqueue_new(&w, "mine", 0), nullptr);
    kill(owner, SIGKILL);
    reap(owner);
    close(tell[0]);
    close(tell[1]);
}
// A damaged queue while its owner waits: a process of the same user (not
// the owner, not a writer) rewrites a word of the queue's segment. Writers
// are refused or write where the owner never looks; the owner's dequeue must
// fail (0, then code 11 for the queue) instead of waiting for ever.
struct wait_damage {
    const char *what;
    void (*damage)(que_hdr *h);
};

const wait_damage wait_damages[] = {
    {"closed word set", [](que_hdr *h) { h->closed.store(1); }},
    {"closed word random", [](que_hdr *h) { h->closed.store(0x5EC0FFEE); }},
    {"tail a lap behind", [](que_hdr *h) { h->enq.store(0u - QUE_CAP - 5); }},
    {"tail far ahead", [](que_hdr *h) { h->enq.store(0x9E3779B9); }},
    {"tail ahead within the lap", [](que_hdr *h) { h->enq.store(100); }},
};

TEST(QueueDamage, a_waiting_owner_fails_its_read_when_the_queue_words_are_rewritten)
{
    for (const wait_damage &d : wait_damages) {
        SCOPED_TRACE(d.what);
        std::string name = std::string("wd") + std::to_string(&d - wait_damages);
        ready_pipe made;
        pid_t owner = spawn([&] {
            ipcqueue *q = _ipcqueue_new(nullptr, name.c_str(), 1);
            if (!q)
                return 10;
            made.signal();
            uint16_t len = 0;
            char buf[16];
            uint16_t req = _ipcqueue_dequeue(q, &len, buf);    // nothing may ever arrive
            uint16_t code = _ipcqueue_reset(q);
            _ipcqueue_destroy(q);
            return req == 0 && code == HERR_BAD_FORMAT ? 0 : 1;
        });
        ASSERT_TRUE(made.wait());
        // The damage, from a process of its own, then a writer's try.
        EXPECT_EQ(reap(spawn([&] {
            que_hdr *h = map_queue();
            if (!h)
                return 1;
            d.damage(h);
            shmdt(h);
            return 0;
        })), 0);
        int wrote = writer(name.c_str(), [](ipcqueue *w) { return _ipcqueue_enqueue(w, 0, 3, 5, "hello"); });
        EXPECT_TRUE(wrote == 0 || wrote == 1 || wrote == 90) << wrote;
        // The bound is a hang guard: the owner looks at least once a second.
        EXPECT_EQ(reap(owner, 30000), 0) << "-1: the owner waited for ever; 1: its read did not fail";
    }
}
} // namespace
