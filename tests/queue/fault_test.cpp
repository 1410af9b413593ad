// Host failures inside the queue channel: what new leaves behind, and that an
// enqueue whose segment cannot be had or given writes nothing and frees
// what it allocated.
#include "fault.h"
#include "host/process/process.h"
#include "host/core/errors.h"
#include "qtest.h"
#include <gtest/gtest.h>

namespace {
bool no_queue_objects()
{
    return objects_of(HOST_KIND_QUEUE).empty() && objects_of(HOST_KIND_SEM).empty();
}

struct new_case {
    const char *service;
    uint16_t code;
    bool create;
};

const new_case new_cases[] = {
    {"DosCreateQueue", HERR_NO_MEMORY, true},
    {"DosCreateSem", HERR_TOO_MANY_SEMAPHORES, true},   // then the open finds none
    {"DosGetPID", HERR_INVALID_PARAMETER, true},
    {"DosOpenQueue", HERR_QUE_NAME_NOT_EXIST, false},
    {"DosOpenSem", HERR_SEM_NOT_FOUND, false},
};

// One run of the fault loop: new with the nth call of the case's service
// failing. The run past its last call makes the queue, and ends it again.
void new_with_a_failure(unsigned, void *arg)
{
    const new_case &c = *(const new_case *)arg;
    fault_count("DosCloseQueue");
    ipcqueue *q = _ipcqueue_new(nullptr, "f", c.create);
    bool fired = fault_fired(c.service);
    unsigned closes = fault_calls("DosCloseQueue");
    if (!fired) {
        if (q)
            _ipcqueue_destroy(q);
        return;
    }
    EXPECT_EQ(q, nullptr);
    // A queue opened or made before the failure was closed again.
    bool had_queue = strcmp(c.service, "DosCreateQueue") && strcmp(c.service, "DosOpenQueue");
    EXPECT_EQ(closes, had_queue ? 1u : 0u);
}

TEST(QueueFaults, a_failing_new_holds_nothing_and_frees_its_record)
{
    for (const new_case &c : new_cases) {
        SCOPED_TRACE(c.service);
        ipcqueue own;
        if (!c.create) {
            ASSERT_NE(_ipcqueue_new(&own, "f", 1), nullptr);
        }
        EXPECT_GE(fault_loop(c.service, c.code, new_with_a_failure, (void *)&c), 1u);
        if (!c.create)
            _ipcqueue_destroy(&own);
        EXPECT_TRUE(no_queue_objects());
    }
}

struct enq_case {
    const char *service;
    uint16_t code;
    unsigned owner_keeps;                // segments the failed write left with the owner
};

const enq_case enq_cases[] = {
    {"DosAllocSeg", HERR_NO_MEMORY, 0},
    {"DosSegAddr", HERR_INVALID_HANDLE, 0},
    {"DosGiveSeg", HERR_INVALID_PROCID, 0},
    {"DosWriteQueue", HERR_QUE_NO_MEMORY, 1},   // given already: the owner's to free
};

// The owner's selector of the last segment given, to free what a failed
// write leaves with the owner.
uint16_t (*real_give)(uint16_t, uint16_t, uint16_t *);
uint16_t last_given;
uint16_t spy_give(uint16_t sel, uint16_t pid, uint16_t *theirs)
{
    uint16_t rc = real_give(sel, pid, theirs);
    if (rc == 0)
        last_given = *theirs;
    return rc;
}

TEST(QueueFaults, an_enqueue_without_its_segment_writes_nothing)
{
    for (const enq_case &c : enq_cases) {
        SCOPED_TRACE(c.service);
        ipcqueue q;
        ASSERT_NE(_ipcqueue_new(&q, "f", 1), nullptr);
        real_give = (decltype(real_give))host_service_set("DosGiveSeg", (void *)spy_give);
        fault_count("DosFreeSeg");
        fault_arm(c.service, 1, c.code);
        EXPECT_EQ(_ipcqueue_enqueue(&q, 0, 1, 10, "0123456789"), 0);
        bool fired = fault_fired(c.service);
        unsigned frees = fault_calls("DosFreeSeg");
        fault_reset();
        host_service_set("DosGiveSeg", nullptr);
        EXPECT_TRUE(fired);
        EXPECT_EQ(frees, strcmp(c.service, "DosAllocSeg") ? 1u : 0u);
        EXPECT_EQ(_ipcqueue_empty(&q), 1);
        EXPECT_EQ(host_arena_census(host_self_token()), c.owner_keeps);
        ASSERT_EQ(_ipcqueue_enqueue(&q, 0, 2, 10, "0123456789"), 1);   // and then it works
        char buf[10];
        uint16_t length;
        EXPECT_EQ(_ipcqueue_dequeue(&q, &length, buf), 2);
        EXPECT_EQ(host_arena_census(host_self_token()), c.owner_keeps);
        if (c.owner_keeps) {
            EXPECT_EQ(DosFreeSeg(last_given), 0);   // the test knows what the owner does not
        }
        EXPECT_EQ(host_arena_census(host_self_token()), 0u);
        _ipcqueue_destroy(&q);
    }
}

TEST(QueueFaults, a_failed_read_copies_and_frees_nothing)
{
    ipcqueue q;
    ASSERT_NE(_ipcqueue_new(&q, "f", 1), nullptr);
    ASSERT_EQ(_ipcqueue_enqueue(&q, 0, 4, 3, "abc"), 1);
    fault_count("DosFreeSeg");
    fault_arm("DosReadQueue", 1, HERR_QUE_INVALID_HANDLE);
    char buf[3] = {'-', '-', '-'};
    uint16_t length;
    uint32_t value;
    EXPECT_EQ(_ipcqueue_dequeue(&q, &length, buf), 0);
    EXPECT_EQ(buf[0], '-');
    EXPECT_EQ(fault_calls("DosFreeSeg"), 0u);
    fault_arm("DosReadQueue", 1, HERR_QUE_INVALID_HANDLE);
    EXPECT_EQ(_ipcqueue_dequeue_raw(&q, &length, &value), 0);
    fault_reset();
    EXPECT_EQ(_ipcqueue_dequeue(&q, &length, buf), 4);   // still there
    EXPECT_EQ(memcmp(buf, "abc", 3), 0);
    EXPECT_EQ(host_arena_census(0), 0u);
    _ipcqueue_destroy(&q);
}
} // namespace
