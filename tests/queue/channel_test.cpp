// The queue channel's eight operations: records, names, messages between an
// owner and a writer in separate processes, the raw level, empty and reset.
#include "fault.h"
#include "host/core/errors.h"
#include "qtest.h"
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {
// Exercises the queue channel at its two levels. The copying level puts the bytes in a shared
// segment and queues its selector; the dequeue copies them out and frees the segment. The raw
// level queues a bare 32-bit value. Both use the same queue, so tests write at one level and read
// at the other, and the arena census shows whether a segment was left over.
struct msg {
    uint16_t length;
    uint16_t request;
};

// Writer and reader walk this one table, so index i names the same message on both sides. The
// lengths run from 0 to 65535, the most a uint16_t holds, and the request words include both 0 and
// 0xFFFF.
const msg msgs[] = {
    {0, 11}, {1, 12}, {3000, 0}, {4096, 0xFFFF}, {65535, 13}, {64, 14}, {0, 0},
};

// The queue exists before the child starts, since a new that doesn't create fails on an unknown
// name. The child's exit code tells a bad record (1) from a failed enqueue (2).
TEST(QueueChannel, messages_cross_processes_in_order_with_data_and_request_words)
{
    ipcqueue own;
    ASSERT_EQ(_ipcqueue_new(&own, "chan", 1), &own);
    EXPECT_EQ(own.owner, 1);
    EXPECT_EQ(own.pid, self_pid());
    uint16_t owner = own.pid;
    pid_t w = spawn([&] {
        ipcqueue *q = _ipcqueue_new(nullptr, "chan", 0);
        if (!q || q->owned != 1 || q->pid != owner || q->pid == self_pid())
            return 1;
        static uint8_t body[65535];
        unsigned i = 0;
        for (const msg &m : msgs) {
            body_fill(body, m.length, 1, i++);
            if (_ipcqueue_enqueue(q, 5, m.request, m.length, body) != 1)
                return 2;
        }
        _ipcqueue_destroy(q);
        return 0;
    });
    static uint8_t buf[65535];
    unsigned i = 0;
    for (const msg &m : msgs) {
        // A value that is no length in the table, so a dequeue that leaves length unset is caught
        // even for the empty messages.
        uint16_t length = 0xBEEF;
        memset(buf, 0, sizeof buf);
        EXPECT_EQ(_ipcqueue_dequeue(&own, &length, buf), m.request) << i;
        EXPECT_EQ(length, m.length) << i;
        // A body of 8 bytes or more starts with the writer's number and the message index: the
        // 3000-byte message, third in the table, starts with 1 and 2. Shorter bodies rest on
        // body_check alone.
        if (m.length >= 8) {
            unsigned wi[2];
            memcpy(wi, buf, 8);
            EXPECT_EQ(wi[0], 1u);
            EXPECT_EQ(wi[1], i);
        }
        EXPECT_TRUE(body_check(buf, m.length, 1, i)) << i;
        i++;
    }
    EXPECT_EQ(reap(w), 0);
    EXPECT_EQ(_ipcqueue_empty(&own), 1);
    EXPECT_EQ(host_arena_census(0), 0u);  // every segment freed by the reader
    _ipcqueue_destroy(&own);
}

// Records what the channel hands the host for a write.
uint16_t (*real_write)(uint16_t, uint16_t, uint16_t, uint32_t, uint16_t);
uint16_t seen_priority;
// Notes the priority and passes the call on, so the elements really are queued and can be read
// back later. real_write must be set before the first enqueue.
uint16_t spy_write(uint16_t h, uint16_t request, uint16_t length, uint32_t value, uint16_t priority)
{
    seen_priority = priority;
    return real_write(h, request, length, value, priority);
}

TEST(QueueChannel, the_priority_high_byte_changes_nothing)
{
    ipcqueue q;
    ASSERT_NE(_ipcqueue_new(&q, "prio", 1), nullptr);
    real_write = (decltype(real_write))host_service_set("DosWriteQueue", (void *)spy_write);
    // Only the low byte may reach the host: 0x1207 and 0xFF07 must both arrive as 7, the same as
    // 0x0007.
    const uint16_t prios[] = {0x0007, 0x1207, 0xFF07};
    for (uint16_t p : prios) {
        ASSERT_EQ(_ipcqueue_enqueue(&q, p, 9, 4, "abcd"), 1);
        EXPECT_EQ(seen_priority, 7);
        ASSERT_EQ(_ipcqueue_enqueue_raw(&q, p, 9, 0, 42), 1);
        EXPECT_EQ(seen_priority, 7);
    }
    host_service_set(nullptr, nullptr);
    // Six elements wait, copied and raw in turn. Having equal priority they come out in the order
    // written, so each pass takes one pair. The peek comes first because neither dequeue hands
    // back the priority.
    for (int i = 0; i < 3; i++) {
        uint16_t length, code = 0;
        host_qresult r;
        uint32_t value;
        uint8_t prio;
        ASSERT_EQ(DosPeekQueue(q.hqueue, &r, &length, &value, &code, 1, &prio, q.hsem), 0);
        EXPECT_EQ(prio, 7);
        char buf[4];
        EXPECT_EQ(_ipcqueue_dequeue(&q, &length, buf), 9);
        EXPECT_EQ(std::string(buf, 4), "abcd");
        EXPECT_EQ(_ipcqueue_dequeue_raw(&q, &length, &value), 9);
        EXPECT_EQ(value, 42u);
    }
    _ipcqueue_destroy(&q);
}

TEST(QueueChannel, empty_and_reset_peek_without_taking)
{
    ipcqueue q;
    ASSERT_NE(_ipcqueue_new(&q, "peek", 1), nullptr);
    EXPECT_EQ(_ipcqueue_empty(&q), 1);
    EXPECT_EQ(_ipcqueue_reset(&q), HERR_QUE_EMPTY);
    ASSERT_EQ(_ipcqueue_enqueue(&q, 0, 5, 3, "xyz"), 1);
    // Two rounds, because a first look that took the element would make the second report an empty
    // queue.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(_ipcqueue_empty(&q), 0);
        EXPECT_EQ(_ipcqueue_reset(&q), 0);
    }
    char buf[3];
    uint16_t length;
    EXPECT_EQ(_ipcqueue_dequeue(&q, &length, buf), 5);   // it stayed
    EXPECT_EQ(std::string(buf, 3), "xyz");
    EXPECT_EQ(_ipcqueue_empty(&q), 1);
    // With a bad handle, empty returns 0 just as it does for a waiting element; only reset tells
    // the two apart by its code. The copy shares q's handles, so q alone is destroyed.
    ipcqueue bad = q;
    bad.hqueue = 4000;
    EXPECT_EQ(_ipcqueue_empty(&bad), 0);
    EXPECT_EQ(_ipcqueue_reset(&bad), HERR_QUE_INVALID_HANDLE);
    _ipcqueue_destroy(&q);
}

TEST(QueueChannel, the_raw_level_passes_the_value_unchanged)
{
    ipcqueue q;
    ASSERT_NE(_ipcqueue_new(&q, "raw", 1), nullptr);
    // The length of 777 has no data behind it: the raw level carries it as a plain number beside
    // the value.
    ASSERT_EQ(_ipcqueue_enqueue_raw(&q, 0, 0x1234, 777, 0xDEADBEEF), 1);
    uint16_t length;
    uint32_t value;
    EXPECT_EQ(_ipcqueue_dequeue_raw(&q, &length, &value), 0x1234);
    EXPECT_EQ(length, 777);
    EXPECT_EQ(value, 0xDEADBEEFu);
    // The copying level: the owner's selector in the low half, 0 above.
    ASSERT_EQ(_ipcqueue_enqueue(&q, 0, 3, 5, "hello"), 1);
    // Taking a copied message at the raw level leaves its segment to the caller. Without the
    // DosFreeSeg below, the census at the end would not be 0.
    EXPECT_EQ(_ipcqueue_dequeue_raw(&q, &length, &value), 3);
    EXPECT_EQ(value >> 16, 0u);
    void *p;
    ASSERT_EQ(DosSegAddr((uint16_t)value, &p), 0);
    EXPECT_EQ(memcmp(p, "hello", 5), 0);
    EXPECT_EQ(DosFreeSeg((uint16_t)value), 0);
    // An ordinary address read at the copying level reaches no segment: the
    // read fails (its data is not there to deliver) and takes the element.
    ASSERT_EQ(_ipcqueue_enqueue_raw(&q, 0, 8, 100, 0x00000001), 1);
    char buf[100] = "untouched";
    // A return of 0 is also a valid request word, so the length of 0 and the untouched buffer have
    // to be checked as well.
    EXPECT_EQ(_ipcqueue_dequeue(&q, &length, buf), 0);
    EXPECT_EQ(_ipcqueue_empty(&q), 1);
    EXPECT_EQ(length, 0);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(host_arena_census(0), 0u);
    _ipcqueue_destroy(&q);
}

TEST(QueueChannel, caller_storage_is_never_freed_and_library_records_are)
{
    ipcqueue mine;
    // Fills the record with a value that is neither 0 nor 1, so the checks on owned and name see
    // only what new wrote.
    memset(&mine, 0x5A, sizeof mine);
    EXPECT_EQ(_ipcqueue_new(&mine, "rec", 1), &mine);
    EXPECT_EQ(mine.owned, 0);
    EXPECT_STREQ(mine.name, "\\QUEUES\\VOK\\rec.QUE");
    ipcqueue *lib = _ipcqueue_new(nullptr, "rec", 0);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(lib->owned, 1);
    EXPECT_EQ(lib->pid, mine.pid);
    _ipcqueue_destroy(lib);              // the sanitizer sees a leak or a bad free
    _ipcqueue_destroy(&mine);
    EXPECT_EQ(mine.owned, 0);            // still ours to read
    // A failing new keeps the caller's record and what it wrote there.
    ipcqueue again;
    // Starts from a value new never stores, which shows that owned is set to 0 even when the open
    // fails.
    again.owned = 9;
    EXPECT_EQ(_ipcqueue_new(&again, "nobody", 0), nullptr);
    EXPECT_EQ(again.owned, 0);
    EXPECT_STREQ(again.name, "\\QUEUES\\VOK\\nobody.QUE");
    EXPECT_TRUE(objects_of(HOST_KIND_QUEUE).empty());
    EXPECT_TRUE(objects_of(HOST_KIND_SEM).empty());
}

TEST(QueueChannel, names_in_use_missing_or_too_long_fail_new)
{
    ipcqueue a, b;
    ASSERT_NE(_ipcqueue_new(&a, "used", 1), nullptr);
    EXPECT_EQ(_ipcqueue_new(&b, "used", 1), nullptr);       // no fall-back to opening
    EXPECT_EQ(_ipcqueue_new(nullptr, "used", 1), nullptr);
    EXPECT_EQ(_ipcqueue_new(nullptr, "unknown", 0), nullptr);
    std::string fits(183, 'n'), over(184, 'n');
    ipcqueue *q = _ipcqueue_new(nullptr, fits.c_str(), 1);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(strlen(q->name), 199u);
    _ipcqueue_destroy(q);
    fault_count("DosCreateQueue");
    EXPECT_EQ(_ipcqueue_new(nullptr, over.c_str(), 1), nullptr);
    EXPECT_EQ(fault_calls("DosCreateQueue"), 0u);
    fault_reset();
    _ipcqueue_destroy(&a);
}

// A semaphore that another live process holds is opened by the creator.
TEST(QueueChannel, a_semaphore_left_behind_is_opened_on_creation)
{
    // The first pass has no semaphore waiting and is the control: creation succeeds and DosOpenSem
    // is not called. In the second pass the child holds the semaphore, and the owner's new opens
    // it with one call.
    for (bool left : {false, true}) {
        ready_pipe made, finish;
        pid_t p = -1;
        if (left) {
            p = spawn([&] {
                uint32_t s;
                if (DosCreateSem(1, &s, "\\SEM\\VOK\\left.SEM"))
                    return 1;
                made.signal();
                // Keeps the child alive, and with it the semaphore, until the parent has finished
                // with both ends.
                finish.wait();
                return DosCloseSem(s) ? 2 : 0;
            });
            ASSERT_TRUE(made.wait());
        }
        fault_count("DosOpenSem");
        ipcqueue *q = _ipcqueue_new(nullptr, "left", 1);
        EXPECT_EQ(fault_calls("DosOpenSem"), left ? 1u : 0u);
        // The count ends before the writer's new below, which opens the semaphore in either pass.
        fault_reset();
        ASSERT_NE(q, nullptr);
        ipcqueue *w = _ipcqueue_new(nullptr, "left", 0);   // a writer finds the same one
        ASSERT_NE(w, nullptr);
        _ipcqueue_destroy(w);
        _ipcqueue_destroy(q);
        if (left) {
            // The child closes the last handle, so the semaphore list can be checked only after it
            // has been reaped.
            finish.signal();
            EXPECT_EQ(reap(p), 0);
        }
        EXPECT_TRUE(objects_of(HOST_KIND_SEM).empty());
    }
}
} // namespace
