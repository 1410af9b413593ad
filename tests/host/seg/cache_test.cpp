// The blocks a thread keeps back after freeing them: a given block comes back
// to its giver once the receiver lets go, counts as free meanwhile, never
// reaches two hands, and goes to any process or thread that needs it.
#include "host/core/errors.h"
#include "host/process/process.h"
#include "host/seg/arena.h"
#include "hostview.h"
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {
uint8_t *addr(uint16_t sel)
{
    void *p = nullptr;
    return DosSegAddr(sel, &p) == 0 ? (uint8_t *)p : nullptr;
}

unsigned classes_used(void)
{
    uint32_t size[6];
    unsigned used[6], n = 0;
    host_arena_classes(size, used);
    for (unsigned k = 0; k < 6; k++)
        n += used[k];
    return n;
}

TEST(HostSegCache, a_given_block_comes_back_to_its_giver_once_the_receiver_frees_it)
{
    ready_pipe up, given, freed, done;
    pid_t r = spawn([&] {
        uint16_t me = self_pid();
        if (write(up.fd[1], &me, 2) != 2)
            return 1;
        uint16_t sel;
        if (read(given.fd[0], &sel, 2) != 2 || !freed.wait())
            return 2;
        uint8_t *p = addr(sel);
        if (!p || p[0] != 0x5A || DosFreeSeg(sel) != 0 || addr(sel))
            return 3;
        done.signal();
        return 0;
    });
    uint16_t rpid, sel, theirs, next;
    ASSERT_EQ(read(up.fd[0], &rpid, 2), 2);
    ASSERT_EQ(DosAllocSeg(64, &sel, 1), 0);
    addr(sel)[0] = 0x5A;
    ASSERT_EQ(DosGiveSeg(sel, rpid, &theirs), 0);
    ASSERT_EQ(write(given.fd[1], &theirs, 2), 2);
    ASSERT_EQ(DosFreeSeg(sel), 0);
    EXPECT_EQ(addr(sel), nullptr);            // freed: no longer ours to reach
    EXPECT_EQ(host_arena_census(0), 1u);      // the receiver's hold
    ASSERT_EQ(DosAllocSeg(64, &next, 1), 0);  // while it is held: another block
    EXPECT_NE(next, sel);
    ASSERT_EQ(DosFreeSeg(next), 0);
    freed.signal();
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(reap(r), 0);
    EXPECT_EQ(host_arena_census(0), 0u);      // kept back, but free
    EXPECT_EQ(host_arena_census(host_self_token()), 0u);
    EXPECT_EQ(classes_used(), 0u);
    EXPECT_EQ(DosFreeSeg(sel), HERR_INVALID_HANDLE);
    EXPECT_EQ(DosGiveSeg(sel, self_pid(), &theirs), HERR_INVALID_HANDLE);
    ASSERT_EQ(DosAllocSeg(64, &next, 1), 0);  // the oldest block freed comes back first
    EXPECT_EQ(next, sel);
    EXPECT_EQ(host_arena_census(host_self_token()), 1u);
    EXPECT_EQ(DosFreeSeg(next), 0);
}

// A child takes a block the parent keeps back (its attach reclaims it); the
// parent's note of it is then stale and must not hand out the child's block.
TEST(HostSegCache, a_block_kept_back_and_taken_by_another_process_is_not_handed_out_twice)
{
    std::vector<uint16_t> kept(300);
    for (auto &s : kept)
        ASSERT_EQ(DosAllocSeg(64, &s, 1), 0);
    for (uint16_t s : kept)
        ASSERT_EQ(DosFreeSeg(s), 0);
    ready_pipe up, stop;
    constexpr unsigned N = 8192;             // the whole class: the parent's kept blocks too
    pid_t c = spawn([&] {
        std::vector<uint16_t> mine(N);
        for (auto &s : mine) {
            if (DosAllocSeg(64, &s, 1) || !addr(s))
                return 1;
            memset(addr(s), 0xC1, 64);
        }
        if (write(up.fd[1], mine.data(), N * 2) != (ssize_t)(N * 2) || !stop.wait())
            return 2;
        for (uint16_t s : mine)
            if (addr(s)[63] != 0xC1 || DosFreeSeg(s))
                return 3;                    // the parent wrote in our block
        return 0;
    });
    std::vector<uint16_t> theirs(N);
    ASSERT_EQ(read(up.fd[0], theirs.data(), N * 2), (ssize_t)(N * 2));
    std::vector<bool> child_has(HOST_SEL_GIVEN * 2);
    for (uint16_t s : theirs)
        child_has[s] = true;
    std::vector<uint16_t> again(kept.size());
    for (auto &s : again) {
        ASSERT_EQ(DosAllocSeg(64, &s, 1), 0);
        EXPECT_FALSE(child_has[s]) << "block " << s << " in two hands";
        memset(addr(s), 0x7E, 64);
    }
    stop.signal();
    EXPECT_EQ(reap(c), 0);
    for (uint16_t s : again)
        ASSERT_EQ(DosFreeSeg(s), 0);
    EXPECT_EQ(host_arena_census(0), 0u);
}

// The parent keeps back 4 KiB blocks after the child has attached (no
// reclaim at its start): the child still gets every block of that size and
// up, the first refusal reclaiming what the parent keeps.
TEST(HostSegCache, blocks_kept_back_by_a_live_process_go_to_another_that_needs_them)
{
    ASSERT_EQ(host_arena_attach(), 0);
    constexpr uint16_t SIZE = 4096;
    constexpr size_t FITS = 3 * 1024;        // the 4, 16 and 64 KiB classes
    ready_pipe attached, kept, done;
    pid_t c = spawn([&] {
        if (host_arena_attach())
            return 1;
        attached.signal();
        if (!kept.wait())
            return 2;
        std::vector<uint16_t> mine;
        uint16_t s;
        while (DosAllocSeg(SIZE, &s, 1) == 0)
            mine.push_back(s);
        if (mine.size() != FITS)
            return 3;
        for (uint16_t m : mine)
            if (DosFreeSeg(m))
                return 4;
        done.signal();
        return 0;
    });
    ASSERT_TRUE(attached.wait());
    std::vector<uint16_t> all;
    uint16_t s;
    while (DosAllocSeg(SIZE, &s, 1) == 0)
        all.push_back(s);
    ASSERT_EQ(all.size(), FITS);
    for (uint16_t m : all)
        ASSERT_EQ(DosFreeSeg(m), 0);
    EXPECT_EQ(host_arena_census(0), 0u);
    kept.signal();
    EXPECT_TRUE(done.wait());
    EXPECT_EQ(reap(c), 0);
    all.clear();
    host_arena_reclaim();                    // what the child kept back when it ended
    while (DosAllocSeg(SIZE, &s, 1) == 0)
        all.push_back(s);
    EXPECT_EQ(all.size(), FITS);
    for (uint16_t m : all)
        ASSERT_EQ(DosFreeSeg(m), 0);
}

// Threads of one process share its token: each keeps its own blocks back,
// and a block is never in two threads' hands (each marks what it holds).
TEST(HostSegCache, threads_of_a_process_never_share_a_block)
{
    ASSERT_EQ(host_arena_attach(), 0);
    constexpr unsigned THREADS = 4, ROUNDS = 20000;
    std::vector<std::atomic<uint8_t>> owner(HOST_SEL_GIVEN * 2);
    std::atomic<unsigned> bad{0};
    uint16_t me = self_pid();
    auto run = [&](uint8_t id) {
        std::vector<uint16_t> mine;
        for (unsigned i = 0; i < ROUNDS; i++) {
            uint16_t s, theirs;
            if (mine.size() < 8 && DosAllocSeg(1 + i % 300, &s, 1) == 0) {
                uint8_t was = 0;
                if (!owner[s].compare_exchange_strong(was, id))
                    bad++;
                if (i % 3 == 0 && DosGiveSeg(s, me, &theirs) == 0)
                    DosFreeSeg(s);           // given to ourselves: one hold remains
                mine.push_back(s);
            } else if (!mine.empty()) {
                s = mine.front();
                mine.erase(mine.begin());
                owner[s].store(0);
                if (DosFreeSeg(s))
                    bad++;
            }
        }
        for (uint16_t s : mine) {
            owner[s].store(0);
            DosFreeSeg(s);
        }
    };
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < THREADS; t++)
        ts.emplace_back(run, (uint8_t)(t + 1));
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(host_arena_census(0), 0u);
    EXPECT_EQ(classes_used(), 0u);
}
} // namespace
