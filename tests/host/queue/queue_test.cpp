// The host's queue and semaphore services, with real processes where a
// second one matters.
#include "host/core/errors.h"
#include "host/process/process.h"
#include "host/queue/queue.h"
#include "hostview.h"
#include "shmfile.h"
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {
// The queue tests share this one name, so a queue that one of them left open in a live process
// would make the next create fail as a duplicate.
const char QNAME[] = "\\QUEUES\\T\\ONE.QUE";

// What one read or peek hands back, gathered in one place because the calls fill each part through
// a pointer of its own.
struct elem {
    host_qresult r;
    uint16_t length;
    uint32_t value;
    uint8_t prio;
};

// Takes the head of the queue (element code 0) and, because of the 1 before the priority, comes
// back with HERR_QUE_EMPTY where a 0 would wait for an element.
uint16_t read_nowait(uint16_t h, elem *e)
{
    return DosReadQueue(h, &e->r, &e->length, &e->value, 0, 1, &e->prio, 0);
}

TEST(HostQueue, names_in_use_missing_or_of_another_order_are_refused)
{
    uint16_t h, h2, pid;
    ASSERT_EQ(DosOpenQueue(&pid, &h, QNAME), HERR_QUE_NAME_NOT_EXIST);
    ASSERT_EQ(DosCreateQueue(&h, 0, QNAME), 0);
    // Differs from QNAME in case alone, and names are matched without regard to case, so this is
    // the same queue.
    EXPECT_EQ(DosCreateQueue(&h2, 0, "\\queues\\t\\one.que"), HERR_QUE_DUPLICATE);
    EXPECT_EQ(DosCreateQueue(&h2, 1, "\\QUEUES\\T\\TWO.QUE"), HERR_INVALID_PARAMETER);
    EXPECT_EQ(DosCreateQueue(&h2, 0, "\\PIPE\\T\\ONE.QUE"), HERR_INVALID_NAME);
    // The same wrong prefix is a bad name to the create but merely an absent queue to the open.
    EXPECT_EQ(DosOpenQueue(&pid, &h2, "\\PIPE\\T\\ONE.QUE"), HERR_QUE_NAME_NOT_EXIST);
    EXPECT_EQ(DosCloseQueue(h), 0);
    EXPECT_EQ(DosCloseQueue(h), HERR_QUE_INVALID_HANDLE);
    EXPECT_EQ(DosOpenQueue(&pid, &h, QNAME), HERR_QUE_NAME_NOT_EXIST);
    EXPECT_TRUE(objects_of(HOST_KIND_QUEUE).empty());
}

TEST(HostQueue, elements_come_out_in_order_with_sender_priority_and_value)
{
    uint16_t h;
    ASSERT_EQ(DosCreateQueue(&h, 0, QNAME), 0);
    elem e;
    EXPECT_EQ(read_nowait(h, &e), HERR_QUE_EMPTY);
    // Each element differs in every field, so a mix-up shows: i = 3 goes in as request 103, length
    // 3000, value 0xCAFE0003 and priority 0x303, and comes out with priority 3. The length is only
    // carried along, with no data of that size behind the value.
    for (uint32_t i = 0; i < 5; i++)
        ASSERT_EQ(DosWriteQueue(h, (uint16_t)(100 + i), (uint16_t)(i * 1000), 0xCAFE0000u + i,
                                (uint16_t)(0x300 + i)), 0);
    for (uint32_t i = 0; i < 5; i++) {
        ASSERT_EQ(DosReadQueue(h, &e.r, &e.length, &e.value, 0, 0, &e.prio, 0), 0);
        EXPECT_EQ(e.r.request, 100 + i);
        EXPECT_EQ(e.r.pid, self_pid());
        EXPECT_EQ(e.length, i * 1000);
        EXPECT_EQ(e.value, 0xCAFE0000u + i);
        EXPECT_EQ(e.prio, i);            // the low byte of the priority
    }
    EXPECT_EQ(read_nowait(h, &e), HERR_QUE_EMPTY);
    DosCloseQueue(h);
}

TEST(HostQueue, peek_leaves_the_element_and_codes_walk_the_queue)
{
    uint16_t h, code = 0;
    ASSERT_EQ(DosCreateQueue(&h, 0, QNAME), 0);
    elem e;
    EXPECT_EQ(DosPeekQueue(h, &e.r, &e.length, &e.value, &code, 1, &e.prio, 0), HERR_QUE_EMPTY);
    ASSERT_EQ(DosWriteQueue(h, 1, 0, 11, 0), 0);
    ASSERT_EQ(DosWriteQueue(h, 2, 0, 22, 0), 0);
    ASSERT_EQ(DosPeekQueue(h, &e.r, &e.length, &e.value, &code, 1, &e.prio, 0), 0);
    EXPECT_EQ(e.value, 11u);
    // The code goes both ways: 0 peeks at the head, and the call replaces it with the code of the
    // element it showed. Passing that back shows the element after it. first keeps the head's code
    // while next moves on.
    uint16_t first = code, next = code;
    ASSERT_EQ(DosPeekQueue(h, &e.r, &e.length, &e.value, &next, 1, &e.prio, 0), 0);
    EXPECT_EQ(e.value, 22u);
    EXPECT_NE(next, first);
    // Empty here means nothing lies beyond the last element shown; both elements are still queued.
    EXPECT_EQ(DosPeekQueue(h, &e.r, &e.length, &e.value, &next, 1, &e.prio, 0), HERR_QUE_EMPTY);
    EXPECT_EQ(DosReadQueue(h, &e.r, &e.length, &e.value, next, 1, &e.prio, 0),
              HERR_QUE_ELEMENT_NOT_EXIST);  // only the head can be taken
    // The refused read took nothing, so the head's own code still fetches 11 and leaves 22 as the
    // new head.
    ASSERT_EQ(DosReadQueue(h, &e.r, &e.length, &e.value, first, 1, &e.prio, 0), 0);
    EXPECT_EQ(e.value, 11u);
    ASSERT_EQ(read_nowait(h, &e), 0);
    EXPECT_EQ(e.value, 22u);
    DosCloseQueue(h);
}

TEST(HostQueue, only_the_owner_reads_and_a_writer_sees_the_owners_close)
{
    uint16_t h;
    ASSERT_EQ(DosCreateQueue(&h, 0, QNAME), 0);
    uint16_t owner = self_pid();
    ready_pipe opened, closed, done;
    // The child's exit code tells which step failed, and reap hands it to the parent. The pipes
    // fix the order: the child writes, the parent reads and closes, and only then does the child
    // try its stale handle.
    pid_t w = spawn([&] {
        uint16_t wh, pid, code = 0;
        elem e;
        if (DosOpenQueue(&pid, &wh, QNAME) || pid != owner)
            return 1;
        // The queue is still empty at this point, so the answer shows that ownership is checked
        // before content.
        if (read_nowait(wh, &e) != HERR_QUE_PROC_NOT_OWNED
            || DosPeekQueue(wh, &e.r, &e.length, &e.value, &code, 1, &e.prio, 0) != HERR_QUE_PROC_NOT_OWNED)
            return 2;
        if (DosWriteQueue(wh, 7, 3, 77, 0))
            return 3;
        opened.signal();
        if (!closed.wait())
            return 4;
        if (DosWriteQueue(wh, 8, 0, 0, 0) != HERR_QUE_INVALID_HANDLE)
            return 5;                    // gone, not written into nothing
        uint16_t again;
        if (DosOpenQueue(&pid, &again, QNAME) != HERR_QUE_NAME_NOT_EXIST)
            return 6;
        done.signal();
        // The queue has gone, but the writer's handle still has to be closed, and that close
        // succeeds.
        return DosCloseQueue(wh) ? 7 : 0;
    });
    ASSERT_TRUE(opened.wait());
    elem e;
    ASSERT_EQ(DosReadQueue(h, &e.r, &e.length, &e.value, 0, 0, &e.prio, 0), 0);
    EXPECT_EQ(e.r.request, 7);
    EXPECT_NE(e.r.pid, owner);
    EXPECT_EQ(DosCloseQueue(h), 0);
    closed.signal();
    // The name may be created again only after the child has looked for it; sooner, its open could
    // find the new queue and the child would end with 6.
    EXPECT_TRUE(done.wait());
    uint16_t h2;                         // the name is free while the writer still holds the old one
    EXPECT_EQ(DosCreateQueue(&h2, 0, QNAME), 0);
    EXPECT_EQ(reap(w), 0);
    DosCloseQueue(h2);
}

TEST(HostQueue, a_dead_owners_queue_is_gone_for_writers_and_for_its_name)
{
    ready_pipe created;
    pid_t o = spawn([&] {
        uint16_t h;
        if (DosCreateQueue(&h, 0, QNAME))
            return 1;
        created.signal();
        // Keeps the owner alive until the kill, so that it dies without having closed its queue.
        pause();
        return 0;
    });
    ASSERT_TRUE(created.wait());
    uint16_t wh, pid;
    ASSERT_EQ(DosOpenQueue(&pid, &wh, QNAME), 0);
    ASSERT_EQ(DosWriteQueue(wh, 1, 0, 0, 0), 0);
    kill(o, SIGKILL);
    EXPECT_EQ(reap(o), 128 + SIGKILL);
    uint16_t rc = 0;
    // Writes may still succeed for a while after the owner's death. The loop stops at the first
    // refusal of any kind and sleeps 5000 times 100 microseconds at most, about half a second, so
    // a death that goes unnoticed fails the test instead of hanging it.
    for (int i = 0; i < 5000 && rc == 0; i++) {   // at most a few ms: the writer looks now and then
        rc = DosWriteQueue(wh, 1, 0, 0, 0);
        if (rc == 0)
            usleep(100);
    }
    EXPECT_EQ(rc, HERR_QUE_INVALID_HANDLE);
    uint16_t again, h;
    // An open by name gets no retries: it must see at once that the owner is dead.
    EXPECT_EQ(DosOpenQueue(&pid, &again, QNAME), HERR_QUE_NAME_NOT_EXIST);
    ASSERT_EQ(DosCreateQueue(&h, 0, QNAME), 0);
    EXPECT_EQ(DosCloseQueue(wh), 0);
    EXPECT_EQ(DosCloseQueue(h), 0);
    // The dead owner never closed its side, so leftovers are swept before the objects are counted.
    host_obj_sweep(nullptr, nullptr);
    EXPECT_TRUE(objects_of(HOST_KIND_QUEUE).empty());
}

// A writer that dies between reserving a cell and publishing it must not stop
// the queue: the owner waits while it lives and steps over the cell after.
TEST(HostQueue, owner_steps_over_a_cell_whose_writer_died_before_publishing)
{
    uint16_t h;
    ASSERT_EQ(DosCreateQueue(&h, 0, QNAME), 0);
    ready_pipe reserved, finish;
    pid_t w = spawn([&] {
        uint16_t wh, pid;
        if (DosOpenQueue(&pid, &wh, QNAME) || DosWriteQueue(wh, 1, 0, 1, 0))
            return 1;
        host_obj o;
        char norm[HOST_NAMELEN];
        host_name_norm(QNAME, "\\QUEUES\\", norm);
        if (host_obj_open(HOST_KIND_QUEUE, QUE_VERSION, norm, &o))
            return 2;
        auto *q = (que_hdr *)o.base;     // reserve cell 1 as a writer would, never publish
        // Plain loads and stores are enough to reserve here, since the parent writes only after
        // the signal and no other writer runs. The control word holds the writer's token in its
        // high 32 bits and the position in the low 32; the cast widens the token before the shift.
        uint32_t pos = host_que_tail(q);
        q->enq.store(pos + 1);
        q->cell[pos].ctl.store((uint64_t)host_self_token() << 32 | pos);
        reserved.signal();
        finish.wait();
        return 0;
    });
    ASSERT_TRUE(reserved.wait());
    ASSERT_EQ(DosWriteQueue(h, 3, 0, 3, 0), 0);   // behind the reserved cell
    elem e;
    ASSERT_EQ(DosReadQueue(h, &e.r, &e.length, &e.value, 0, 0, &e.prio, 0), 0);
    EXPECT_EQ(e.value, 1u);
    // Element 3 is already published behind the reserved cell, yet the queue reports empty:
    // handing it out now would overtake a writer that may still publish.
    EXPECT_EQ(read_nowait(h, &e), HERR_QUE_EMPTY);   // its writer lives: order is kept
    finish.signal();
    // The writer must be gone before the next read, which waits and can reach element 3 only by
    // passing the abandoned cell.
    EXPECT_EQ(reap(w), 0);
    ASSERT_EQ(DosReadQueue(h, &e.r, &e.length, &e.value, 0, 0, &e.prio, 0), 0);
    EXPECT_EQ(e.value, 3u);
    EXPECT_EQ(read_nowait(h, &e), HERR_QUE_EMPTY);
    DosCloseQueue(h);
}

// Resident bytes of this process's attachments of the queue named norm, from
// /proc/self/smaps; -1 when none is found. The segment's pages are committed
// when it is made: what counts is what has been touched.
long queue_resident(const char *norm)
{
    char obj[HOST_FILE_MAX];
    host_name_file(HOST_KIND_QUEUE, norm, obj);
    std::string file = smaps_name(obj);
    if (file.empty())
        return -1;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    long kb = -1;
    bool in = false;
    while (std::getline(smaps, line)) {
        size_t sp = line.find(' ');
        // A mapping starts with its address range, as in 7f00-7f10 r--p, so a dash comes before
        // the first space. In a field line such as Rss: 8 kB there is none, find gives npos, and
        // the comparison fails.
        if (sp != std::string::npos && line.find('-') < sp) {   // a mapping's first line
            in = line.find(file) != std::string::npos;
            continue;
        }
        long v;
        // Adds up all mappings of the file: 12 kB and 8 kB give 20480 bytes. The first hit moves
        // kb from -1 to 0 before adding, so a mapping with nothing resident counts as 0 and not as
        // missing.
        if (in && sscanf(line.c_str(), "Rss: %ld kB", &v) == 1)
            kb = (kb < 0 ? 0 : kb) + v;
    }
    return kb < 0 ? -1 : kb * 1024;
}

// The ring's cells are written as they come into use: a queue that has
// carried a few elements keeps only its first pages.
TEST(HostQueue, an_idle_queue_keeps_at_most_16_kib_resident)
{
    char norm[HOST_NAMELEN];
    ASSERT_EQ(host_name_norm(QNAME, "\\QUEUES\\", norm), 0);
    uint16_t h, wh, pid;
    ASSERT_EQ(DosCreateQueue(&h, 0, QNAME), 0);
    long made = queue_resident(norm);
    ASSERT_GE(made, 0) << "no mapping of the queue found";
    EXPECT_LE(made, 16 * 1024);
    // Opening in the same process maps the segment a second time. Rss counts a shared page once
    // for each mapping that has touched it, hence the doubled limit below.
    ASSERT_EQ(DosOpenQueue(&pid, &wh, QNAME), 0);
    elem e;
    for (uint32_t i = 0; i < 8; i++)
        ASSERT_EQ(DosWriteQueue(wh, 1, 0, i, 0), 0);
    for (uint32_t i = 0; i < 8; i++) {
        ASSERT_EQ(read_nowait(h, &e), 0);
        EXPECT_EQ(e.value, i);
    }
    EXPECT_EQ(read_nowait(h, &e), HERR_QUE_EMPTY);
    long used = queue_resident(norm);
    EXPECT_GT(used, 0);
    EXPECT_LE(used, 16 * 1024 * 2);      // two mappings: the owner's and the writer's
    EXPECT_EQ(DosCloseQueue(wh), 0);
    EXPECT_EQ(DosCloseQueue(h), 0);
}

TEST(HostQueue, a_full_ring_fails_the_write_instead_of_blocking)
{
    uint16_t h;
    ASSERT_EQ(DosCreateQueue(&h, 0, QNAME), 0);
    for (uint32_t i = 0; i < QUE_CAP; i++)
        ASSERT_EQ(DosWriteQueue(h, 1, 0, i, 0), 0) << i;
    // The refused write must leave no trace: the reads below expect 0 and then 1 to QUE_CAP
    // without a gap, so a stray extra 0 would show.
    EXPECT_EQ(DosWriteQueue(h, 1, 0, 0, 0), HERR_QUE_NO_MEMORY);
    elem e;
    ASSERT_EQ(read_nowait(h, &e), 0);
    EXPECT_EQ(e.value, 0u);
    // One read has freed one cell, and this write fills it again. Its value continues the count,
    // which lets the last loop check the order across the wrap of the ring.
    EXPECT_EQ(DosWriteQueue(h, 1, 0, QUE_CAP, 0), 0);   // room again
    for (uint32_t i = 1; i <= QUE_CAP; i++) {
        ASSERT_EQ(read_nowait(h, &e), 0);
        ASSERT_EQ(e.value, i);
    }
    DosCloseQueue(h);
}

TEST(HostSem, create_open_and_close_by_name_across_processes)
{
    const char *name = "\\SEM\\T\\ONE.SEM";
    uint32_t s, s2;
    EXPECT_EQ(DosOpenSem(&s, name), HERR_SEM_NOT_FOUND);
    EXPECT_EQ(DosCloseSem(12345), HERR_INVALID_HANDLE);
    ready_pipe made, finish;
    pid_t p = spawn([&] {
        uint32_t hs;
        if (DosCreateSem(1, &hs, name))
            return 1;
        made.signal();
        finish.wait();
        return DosCloseSem(hs) ? 2 : 0;
    });
    ASSERT_TRUE(made.wait());
    // The child waits on finish with its semaphore open, so the name is taken for certain while
    // this runs.
    EXPECT_EQ(DosCreateSem(1, &s, name), HERR_ALREADY_EXISTS);
    ASSERT_EQ(DosOpenSem(&s, name), 0);
    ASSERT_EQ(DosOpenSem(&s2, "\\sem\\t\\one.sem"), 0);
    // The creator closes first, while this process still holds two handles. Each is closed by
    // itself, and after the last the name must be gone.
    finish.signal();
    EXPECT_EQ(reap(p), 0);
    EXPECT_EQ(DosCloseSem(s), 0);
    EXPECT_EQ(DosCloseSem(s2), 0);
    EXPECT_EQ(DosOpenSem(&s, name), HERR_SEM_NOT_FOUND);
    EXPECT_TRUE(objects_of(HOST_KIND_SEM).empty());
}

TEST(HostSem, a_dead_processs_semaphore_is_created_afresh)
{
    const char *name = "\\SEM\\T\\ONE.SEM";
    pid_t p = spawn([&] {
        uint32_t hs;
        return DosCreateSem(1, &hs, name) ? 1 : 0;   // ends holding it
    });
    ASSERT_EQ(reap(p), 0);
    // The process ended without closing, so its object is still there. The open below must
    // nevertheless report the name as not found, and the create must take it over.
    EXPECT_EQ(objects_of(HOST_KIND_SEM).size(), 1u);
    uint32_t s;
    EXPECT_EQ(DosOpenSem(&s, name), HERR_SEM_NOT_FOUND);
    ASSERT_EQ(DosCreateSem(1, &s, name), 0);
    EXPECT_EQ(DosCloseSem(s), 0);
    // One close leaves nothing behind, so the dead process's object did not survive beside the new
    // one.
    EXPECT_TRUE(objects_of(HOST_KIND_SEM).empty());
}
} // namespace
