// Segments: private ones, giveable ones from the arena, giving them to
// another process, exhaustion, and what a dead process leaves.
#include "host/core/errors.h"
#include "host/process/process.h"
#include "hostview.h"
#include <gtest/gtest.h>
#include <vector>

namespace {
// Exercises allocating, giving, addressing and freeing segments by selector, in one process and
// across forks. addr gives a selector's pointer, or null when DosSegAddr refuses it, so the tests
// also use it to ask whether this process still holds a segment. Where two processes take part,
// pipes carry the selectors and order the steps, and the child's exit code tells which check
// failed. Giveable segments are freed before a test's closing census, which expects zero.
uint8_t *addr(uint16_t sel)
{
    void *p = nullptr;
    return DosSegAddr(sel, &p) == 0 ? (uint8_t *)p : nullptr;
}

TEST(HostSeg, private_segments_are_local_and_cannot_be_given)
{
    uint16_t sel, other;
    ASSERT_EQ(DosAllocSeg(100, &sel, 0), 0);
    EXPECT_LT(sel, HOST_SEL_GIVEN);
    uint8_t *p = addr(sel);
    ASSERT_NE(p, nullptr);
    p[99] = 1;
    EXPECT_EQ(DosGiveSeg(sel, self_pid(), &other), HERR_ACCESS_DENIED);
    EXPECT_EQ(DosFreeSeg(sel), 0);
    EXPECT_EQ(addr(sel), nullptr);
    EXPECT_EQ(DosFreeSeg(sel), HERR_INVALID_HANDLE);
}

TEST(HostSeg, size_zero_is_65536_bytes_and_every_size_fits_its_block)
{
    const uint16_t sizes[] = {0, 1, 64, 65, 1000, 4097, 16384, 40000, 65535};
    for (uint16_t n : sizes) {
        uint16_t sel;
        ASSERT_EQ(DosAllocSeg(n, &sel, 1), 0) << n;
        EXPECT_GE(sel, HOST_SEL_GIVEN);
        uint8_t *p = addr(sel);
        ASSERT_NE(p, nullptr);
        // A 16-bit size cannot express 65536, so 0 stands for it and the real length needs 32
        // bits.
        uint32_t len = n ? n : 65536;
        memset(p, 0xA5, len);            // the sanitizer or a fault would catch an overrun
        EXPECT_EQ(p[len - 1], 0xA5);
        EXPECT_EQ(DosFreeSeg(sel), 0);
    }
    EXPECT_EQ(host_arena_census(0), 0u);
}

TEST(HostSeg, a_given_segment_is_reached_through_the_receivers_selector)
{
    ready_pipe up, given, freed, done;
    uint16_t parent = self_pid();
    pid_t r = spawn([&] {
        uint16_t me = self_pid();
        if (write(up.fd[1], &me, 2) != 2)
            return 1;
        uint16_t sel;
        if (read(given.fd[0], &sel, 2) != 2)
            return 2;
        uint8_t *p = addr(sel);
        // Six bytes, so the terminating zero is compared too.
        if (!p || memcmp(p, "hello", 6) != 0)
            return 3;
        if (!freed.wait())
            return 4;
        // In order: still reachable after the giver's free, freed once, then unreachable, and a
        // second free is refused.
        if (!addr(sel) || DosFreeSeg(sel) != 0 || addr(sel) || DosFreeSeg(sel) != HERR_INVALID_HANDLE)
            return 5;                    // the giver's free left the receiver's hold
        done.signal();
        return 0;
    });
    uint16_t rpid, sel, theirs;
    ASSERT_EQ(read(up.fd[0], &rpid, 2), 2);
    ASSERT_NE(rpid, parent);
    ASSERT_EQ(DosAllocSeg(6, &sel, 1), 0);
    memcpy(addr(sel), "hello", 6);
    ASSERT_EQ(DosGiveSeg(sel, rpid, &theirs), 0);
    ASSERT_EQ(write(given.fd[1], &theirs, 2), 2);
    // The giver frees before it signals, so the receiver's second look surely happens after this
    // hold is gone.
    EXPECT_EQ(DosFreeSeg(sel), 0);
    EXPECT_EQ(addr(sel), nullptr);       // no longer ours
    freed.signal();
    EXPECT_TRUE(done.wait());
    EXPECT_EQ(reap(r), 0);
    EXPECT_EQ(host_arena_census(0), 0u);
}

TEST(HostSeg, a_segment_is_not_reached_or_given_by_a_non_holder)
{
    uint16_t sel, theirs;
    ASSERT_EQ(DosAllocSeg(10, &sel, 1), 0);
    // Forked after the allocation, the child knows the selector's number but holds nothing, so
    // each call must refuse it.
    pid_t p = spawn([&] {
        void *a;
        uint16_t t;
        if (DosSegAddr(sel, &a) != HERR_INVALID_HANDLE || DosFreeSeg(sel) != HERR_INVALID_HANDLE)
            return 1;
        return DosGiveSeg(sel, self_pid(), &t) == HERR_INVALID_HANDLE ? 0 : 2;
    });
    EXPECT_EQ(reap(p), 0);
    EXPECT_EQ(DosGiveSeg(sel, 0, &theirs), HERR_INVALID_PROCID);
    EXPECT_EQ(DosGiveSeg(sel, 4000, &theirs), HERR_INVALID_PROCID);
    EXPECT_EQ(DosSegAddr(HOST_SEL_GIVEN, (void **)&theirs), HERR_INVALID_HANDLE);
    ASSERT_EQ(DosGiveSeg(sel, self_pid(), &theirs), 0);   // to oneself: a second hold
    EXPECT_EQ(DosGiveSeg(sel, self_pid(), &theirs), HERR_NO_MEMORY);
    // Both holds go by the same selector: the first free leaves the segment reachable, the second
    // ends it.
    EXPECT_EQ(DosFreeSeg(sel), 0);
    EXPECT_NE(addr(sel), nullptr);
    EXPECT_EQ(DosFreeSeg(sel), 0);
    EXPECT_EQ(host_arena_census(0), 0u);
}

TEST(HostSeg, an_exhausted_arena_fails_at_once_and_recovers_on_free)
{
    // Size 0 needs a 65536-byte block and finds 1024 of them; size 1 fits any block, so it goes on
    // until all HOST_ARENA_BLOCKS are taken.
    struct { uint16_t size; unsigned fits; } cases[] = {
        {0, 1024},                       // the largest class only
        {1, HOST_ARENA_BLOCKS},          // every class in turn
    };
    for (auto c : cases) {
        std::vector<uint16_t> sels;
        uint16_t sel, rc;
        while ((rc = DosAllocSeg(c.size, &sel, 1)) == 0)
            sels.push_back(sel);
        EXPECT_EQ(rc, HERR_NO_MEMORY);
        EXPECT_EQ(sels.size(), c.fits);
        EXPECT_EQ(DosAllocSeg(c.size, &sel, 1), HERR_NO_MEMORY);
        // One block freed from a full arena must be enough for the next allocation of that size.
        ASSERT_EQ(DosFreeSeg(sels.back()), 0);
        sels.pop_back();
        ASSERT_EQ(DosAllocSeg(c.size, &sel, 1), 0);
        sels.push_back(sel);
        for (uint16_t s : sels)
            ASSERT_EQ(DosFreeSeg(s), 0);
        EXPECT_EQ(host_arena_census(0), 0u);
    }
}

TEST(HostSeg, holds_of_a_dead_process_are_reclaimed)
{
    ASSERT_EQ(host_arena_attach(), 0);
    uint16_t parent = self_pid();
    ready_pipe token;
    pid_t p = spawn([&] {
        uint16_t sel, theirs[3];
        for (int i = 0; i < 10; i++) {
            if (DosAllocSeg(100, &sel, 1))
                return 1;
            // Segments 0 to 2 gain the parent as a second holder; the other seven belong to the
            // child alone.
            if (i < 3 && DosGiveSeg(sel, parent, &theirs[i]))
                return 2;
        }
        uint32_t me = host_self_token();
        // These ten bytes fit in the pipe's buffer, so the child can exit before the parent, which
        // reaps first, reads them.
        if (write(token.fd[1], &me, 4) != 4 || write(token.fd[1], theirs, 6) != 6)
            return 3;
        return 0;                        // ends holding all ten
    });
    ASSERT_EQ(reap(p), 0);
    uint32_t dead;
    uint16_t given[3];
    ASSERT_EQ(read(token.fd[0], &dead, 4), 4);
    ASSERT_EQ(read(token.fd[0], given, 6), 6);
    // The dead process's holds stay counted until a reclaim: ten before it, and none after.
    EXPECT_EQ(host_arena_census(dead), 10u);
    // Ten segments less the three given ones makes seven blocks freed.
    EXPECT_EQ(host_arena_reclaim(), 7u);   // three stay with their receiver
    EXPECT_EQ(host_arena_census(dead), 0u);
    EXPECT_EQ(host_arena_census(host_self_token()), 3u);
    for (uint16_t sel : given)
        EXPECT_EQ(DosFreeSeg(sel), 0);
    EXPECT_EQ(host_arena_census(host_self_token()), 0u);
}
} // namespace
