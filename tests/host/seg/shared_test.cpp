// Named shared segments as the host gives them: created zero-filled and
// exclusive, attached by name from other processes, alive while a live
// process holds them (however it ends), never held by forked children.
// Holds are taken in child processes only, so the test process keeps none.
#include "frame/host.h"
#include "host/core/core.h"
#include "host/seg/selector.h"
#include "host/seg/shared.h"
#include "testenv.h"
#include <csignal>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace {
const char SEG[] = "\\SHAREMEM\\TEST\\ONE";

char *addr(uint16_t sel)
{
    void *p = nullptr;
    return DosSegAddr(sel, &p) == 0 ? (char *)p : nullptr;
}

// In a child: DosGetShrSeg's code, and the segment's first byte when it worked.
std::vector<uint32_t> get_in_child(const char *name = SEG)
{
    return in_child([=] {
        uint16_t sel = 0;
        uint16_t rc = DosGetShrSeg(name, &sel);
        return std::vector<uint32_t>{rc, rc ? 0u : (uint32_t)(unsigned char)addr(sel)[0]};
    });
}
} // namespace

TEST(ShrSeg, created_zero_filled_exclusive_and_of_the_size_asked)
{
    std::vector<uint32_t> r = in_child([] {
        uint16_t sel = 0, again = 0, got = 0;
        uint32_t rc = DosAllocShrSeg(2048, SEG, &sel);
        char *p = addr(sel);
        host_seg seg = {};
        bool known = host_sel_get(sel, &seg);
        uint32_t zero = 1;
        for (int i = 0; p && i < 2048; i++)
            zero &= p[i] == 0;
        uint32_t dup = DosAllocShrSeg(2048, SEG, &again);
        uint32_t get = DosGetShrSeg("\\sharemem\\test\\one", &got);
        return std::vector<uint32_t>{rc, p != nullptr, zero, known && seg.size == 2048 && seg.kind == HOST_SEG_SHARED,
                                     dup, get, got == sel};
    });
    EXPECT_EQ(r, (std::vector<uint32_t>{0, 1, 1, 1, HERR_ALREADY_EXISTS, 0, 1}));
}

TEST(ShrSeg, names_outside_sharemem_and_missing_segments_are_refused)
{
    std::vector<uint32_t> r = in_child([] {
        uint16_t sel;
        return std::vector<uint32_t>{DosGetShrSeg(SEG, &sel), DosAllocShrSeg(16, "\\QUEUES\\SOMETHING", &sel),
                                     DosAllocShrSeg(16, "\\SHAREMEM\\", &sel),
                                     DosAllocShrSeg(16, "\\SHAREMEM\\A\x01", &sel)};
    });
    EXPECT_EQ(r, (std::vector<uint32_t>{HERR_FILE_NOT_FOUND, HERR_FILE_NOT_FOUND, HERR_INVALID_NAME,
                                        HERR_INVALID_NAME}));
}

TEST(ShrSeg, another_process_attaches_the_same_bytes)
{
    ready_pipe ready;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t owner = spawn([&] {
        uint16_t sel;
        if (DosAllocShrSeg(2048, SEG, &sel) != 0)
            return 1;
        char *p = addr(sel);
        p[0] = 'A';
        p[2047] = 'Z';
        ready.signal();
        if (!wait_byte(go[0]))
            return 2;
        return p[1] == 'B' ? 0 : 3;             // written by the other process
    });
    ASSERT_TRUE(ready.wait());
    std::vector<uint32_t> r = in_child([] {
        uint16_t sel;
        uint32_t rc = DosGetShrSeg(SEG, &sel);
        char *p = rc ? nullptr : addr(sel);
        if (p)
            p[1] = 'B';
        return std::vector<uint32_t>{rc, p ? (uint32_t)p[0] : 0, p ? (uint32_t)p[2047] : 0};
    });
    EXPECT_EQ(r, (std::vector<uint32_t>{0, 'A', 'Z'}));
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(reap(owner), 0);
    close(go[0]);
    close(go[1]);
}

TEST(ShrSeg, segment_ends_with_its_last_holder_even_one_killed)
{
    ready_pipe ready;
    pid_t owner = spawn([&] {
        uint16_t sel;
        if (DosAllocShrSeg(2048, SEG, &sel) != 0)
            return 1;
        addr(sel)[0] = 'A';
        ready.signal();
        pause();
        return 0;
    });
    ASSERT_TRUE(ready.wait());
    EXPECT_EQ(get_in_child(), (std::vector<uint32_t>{0, 'A'}));
    kill(owner, SIGKILL);
    EXPECT_EQ(reap(owner), 128 + SIGKILL);
    EXPECT_EQ(get_in_child(), (std::vector<uint32_t>{HERR_FILE_NOT_FOUND, 0}));
    std::vector<uint32_t> r = in_child([] {
        uint16_t sel;
        uint32_t rc = DosAllocShrSeg(2048, SEG, &sel);
        return std::vector<uint32_t>{rc, rc ? 1u : (uint32_t)addr(sel)[0]};
    });
    EXPECT_EQ(r, (std::vector<uint32_t>{0, 0})) << "a new segment, zero-filled";
}

TEST(ShrSeg, a_holder_that_ran_threads_lets_go_when_it_ends)
{
    // The next creation right after the end makes a new segment, even when
    // the holder's memory is torn down late.
    for (int round = 0; round < 3; round++) {
        std::vector<uint32_t> r = in_child([] {
            uint16_t sel;
            uint32_t rc = DosAllocShrSeg(2048, SEG, &sel);
            std::vector<std::thread> th;
            for (int i = 0; i < 8; i++)
                th.emplace_back([=] { addr(sel)[i] = 'T'; });
            for (auto &t : th)
                t.join();
            return std::vector<uint32_t>{rc};
        });
        EXPECT_EQ(r, std::vector<uint32_t>{0}) << "round " << round;
    }
}

TEST(ShrSeg, a_forked_child_holds_nothing_so_the_segment_ends_with_its_creator)
{
    // The parent creates and ends; its child, forked while it held the
    // segment, holds nothing of it, so the segment ends with the parent
    // though the child still runs. This process adopts the orphan so that
    // it can wait for it.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        GTEST_SKIP() << "cannot adopt orphans here: PR_SET_CHILD_SUBREAPER: " << strerror(errno)
                     << " (qemu-user does not emulate it)";
    int go[2], tell[2], up[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(tell), 0);
    ASSERT_EQ(pipe(up), 0);
    pid_t parent = spawn([&] {
        uint16_t sel;
        if (DosAllocShrSeg(2048, SEG, &sel) != 0)
            return 1;
        addr(sel)[0] = 'P';
        // The child lets go of what it inherited before it runs its first
        // line; the parent ends only once it runs, so that a child not yet
        // scheduled on a busy machine cannot be taken for a holder.
        pid_t kid = spawn([&] { return write(up[1], "u", 1) == 1 && wait_byte(go[0]) ? 0 : 1; });
        if (!wait_byte(up[0]))
            return 3;
        return write(tell[1], &kid, sizeof kid) == sizeof kid ? 0 : 2;
    });
    pid_t kid = 0;
    EXPECT_EQ(reap(parent), 0);
    ASSERT_EQ(read(tell[0], &kid, sizeof kid), (ssize_t)sizeof kid);
    EXPECT_EQ(get_in_child(), (std::vector<uint32_t>{HERR_FILE_NOT_FOUND, 0}));
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(reap(kid), 0);
    EXPECT_EQ(get_in_child(), (std::vector<uint32_t>{HERR_FILE_NOT_FOUND, 0}));
    for (int fd : {go[0], go[1], tell[0], tell[1], up[0], up[1]})
        close(fd);
}

TEST(ShrSeg, freeing_the_last_reference_drops_the_hold)
{
    std::vector<uint32_t> r = in_child([] {
        uint16_t a, b;
        std::vector<uint32_t> out{DosAllocShrSeg(64, SEG, &a), DosGetShrSeg(SEG, &b)};
        out.push_back(host_shrseg_free(a));
        out.push_back(get_in_child()[0]);        // one reference left: still there
        out.push_back(host_shrseg_free(b));
        out.push_back(get_in_child()[0]);
        out.push_back(host_shrseg_free(a));      // no longer a shared segment
        return out;
    });
    EXPECT_EQ(r, (std::vector<uint32_t>{0, 0, 1, 0, 1, HERR_FILE_NOT_FOUND, 0}));
}
