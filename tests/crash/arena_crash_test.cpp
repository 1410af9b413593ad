// Crash matrix of the segment arena: processes killed at random instructions
// while they allocate, give and free blocks as fast as they can. Each step
// is one compare-and-swap on the block's hold word, and the index that finds
// free blocks is only a hint: after the kills and a reclaim nothing is held,
// every block can be allocated again exactly once, and no block was in two
// hands meanwhile (each holder's mark in its blocks stayed its own).
#include "host/seg/arena.h"
#include "host/process/process.h"
#include "testenv.h"
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <set>
#include <signal.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr int MARKED_BAD = 3;            // a child found its block changed by another

struct held {
    uint16_t sel;
    uint64_t mark;
    bool twice;                          // given to itself: two holds to drop
};

bool mark_intact(const held &h)
{
    void *p;
    return host_arena_addr(h.sel, &p) == 0 && *(volatile uint64_t *)p == h.mark;
}

// Allocates, gives to itself and frees at random until it is killed; keeps
// up to 48 blocks, each marked with its own number.
int churn(uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<held> mine;
    uint32_t me = host_self_token();
    for (uint64_t n = 1;; n++) {
        if (mine.size() < 48 && rng() % 3) {
            uint32_t size = rng() % 8 ? 1 + rng() % 1024 : 1 + rng() % 65536;
            uint16_t sel;
            void *p;
            if (host_arena_alloc(size, &sel) || host_arena_addr(sel, &p))
                continue;
            held h = {sel, (uint64_t)seed << 32 | n, rng() % 4 == 0};
            *(volatile uint64_t *)p = h.mark;
            if (h.twice && host_arena_give(sel, me))
                return 4;
            mine.push_back(h);
        } else if (!mine.empty()) {
            size_t i = rng() % mine.size();
            held h = mine[i];
            mine[i] = mine.back();
            mine.pop_back();
            if (!mark_intact(h))
                return MARKED_BAD;
            if ((h.twice && host_arena_free(h.sel)) || host_arena_free(h.sel))
                return 5;
        }
    }
}
// Gives every block it allocates to the reader and frees its own hold
// at once (the block waits in its cache until the reader lets go), keeping
// the reader at most a pipe's worth behind.
int give_away(uint32_t seed, uint32_t reader, int fd)
{
    std::mt19937 rng(seed);
    for (uint64_t n = 1;; n++) {
        uint32_t size = rng() % 8 ? 1 + rng() % 1024 : 1 + rng() % 65536;
        uint16_t sel;
        void *p;
        if (host_arena_alloc(size, &sel) || host_arena_addr(sel, &p))
            continue;
        uint64_t mark = (uint64_t)seed << 32 | n;
        *(volatile uint64_t *)p = mark;
        if (host_arena_give(sel, reader))
            return 4;
        unsigned char msg[10];
        memcpy(msg, &sel, 2);
        memcpy(msg + 2, &mark, 8);
        if (write(fd, msg, 10) != 10)
            return 7;
        if (host_arena_free(sel))
            return 5;
    }
}

// Checks each given block's mark and frees it.
int read_given(int fd)
{
    unsigned char msg[10];
    while (read(fd, msg, 10) == 10) {
        uint16_t sel;
        uint64_t mark;
        memcpy(&sel, msg, 2);
        memcpy(&mark, msg + 2, 8);
        if (!mark_intact({sel, mark, false}))
            return MARKED_BAD;
        if (host_arena_free(sel))
            return 5;
    }
    for (;;)
        pause();                         // the writer is gone: wait for our own kill
}

// After the kills and a reclaim nothing is held and every block comes
// out exactly once.
void expect_every_block_once(void)
{
    host_arena_reclaim();
    EXPECT_EQ(host_arena_census(0), 0u);
    std::set<uint16_t> sels;
    uint16_t sel, rc;
    while ((rc = host_arena_alloc(1, &sel)) == 0)
        EXPECT_TRUE(sels.insert(sel).second) << "block " << sel << " handed out twice";
    EXPECT_EQ(rc, HERR_NO_MEMORY);
    EXPECT_EQ(sels.size(), (size_t)HOST_ARENA_BLOCKS);
    uint32_t size[6];
    unsigned used[6], total = 0;
    host_arena_classes(size, used);      // the tools' count agrees: all in use now
    for (unsigned k = 0; k < 6; k++)
        total += used[k];
    EXPECT_EQ(total, HOST_ARENA_BLOCKS);
    for (uint16_t s : sels)
        ASSERT_EQ(host_arena_free(s), 0);
    EXPECT_EQ(host_arena_census(0), 0u);
}
} // namespace

TEST(ArenaCrash, writers_and_readers_killed_while_blocks_pass_between_them_lose_no_block)
{
    ASSERT_EQ(host_arena_attach(), 0);
    std::mt19937 rng(20261226);
    constexpr unsigned ROUNDS = 12, PAIRS = 2;
    for (unsigned r = 0; r < ROUNDS; r++) {
        pid_t kids[2 * PAIRS];
        for (unsigned c = 0; c < PAIRS; c++) {
            int fd[2];
            ASSERT_EQ(pipe(fd), 0);
            ready_pipe token;
            kids[2 * c] = spawn([&] {
                close(fd[1]);
                uint32_t me = host_arena_attach() ? 0 : host_self_token();
                if (write(token.fd[1], &me, 4) != 4 || !me)
                    return 6;
                return read_given(fd[0]);
            });
            uint32_t reader = 0;
            ASSERT_EQ(read(token.fd[0], &reader, 4), 4);
            ASSERT_NE(reader, 0u);
            uint32_t seed = rng();
            kids[2 * c + 1] = spawn([&, seed, reader] {
                close(fd[0]);
                signal(SIGPIPE, SIG_DFL);
                return host_arena_attach() ? 6 : give_away(seed, reader, fd[1]);
            });
            close(fd[0]);
            close(fd[1]);
        }
        for (unsigned c = 0; c < 2 * PAIRS; c++) {
            usleep(rng() % 3000);
            kill(kids[rng() % 2 ? c : 2 * PAIRS - 1 - c], SIGKILL);
        }
        for (unsigned c = 0; c < 2 * PAIRS; c++) {
            kill(kids[c], SIGKILL);
            int rc = reap(kids[c]);
            EXPECT_TRUE(rc == 128 + SIGKILL || rc == 128 + SIGPIPE)
                << "round " << r << ", child " << c << ": " << rc;
        }
    }
    expect_every_block_once();
}

TEST(ArenaCrash, processes_killed_inside_alloc_give_and_free_lose_no_block)
{
    ASSERT_EQ(host_arena_attach(), 0);
    std::mt19937 rng(20261224);
    constexpr unsigned ROUNDS = 12, CHILDREN = 4;
    for (unsigned r = 0; r < ROUNDS; r++) {
        pid_t kids[CHILDREN];
        ready_pipe started[CHILDREN];
        for (unsigned c = 0; c < CHILDREN; c++) {
            uint32_t seed = rng();
            kids[c] = spawn([&, c, seed] {
                if (host_arena_attach())
                    return 6;
                started[c].signal();
                return churn(seed);
            });
        }
        for (unsigned c = 0; c < CHILDREN; c++)
            ASSERT_TRUE(started[c].wait());
        for (unsigned c = 0; c < CHILDREN; c++) {
            usleep(rng() % 3000);
            kill(kids[c], SIGKILL);
        }
        for (unsigned c = 0; c < CHILDREN; c++)
            EXPECT_EQ(reap(kids[c]), 128 + SIGKILL) << "round " << r << ", child " << c;
    }
    expect_every_block_once();           // none lost, none handed out twice
}
