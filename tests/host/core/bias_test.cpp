// The biased lock: threads of one process taking it alone, in turns and all
// at once keep out of each other, also crowded onto one CPU where a thread
// is often switched out halfway through a take; a thread that ended leaves
// it free; and with the process-wide barrier failing it still excludes,
// unbiased.
#include "host/core/bias.h"
#include "sysfault.h"
#include "testenv.h"
#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
#if defined(__SANITIZE_THREAD__)
constexpr unsigned N = 2000;             // takes per thread and phase
#else
constexpr unsigned N = 20000;
#endif
constexpr unsigned MANY = 8;
constexpr unsigned TURNS = 500;          // takes of each of two threads in strict turns: each
                                         // turn is a wake, which a crowded CPU makes slow
constexpr unsigned ROUNDS = 40;          // biased holds taken from inside
constexpr unsigned EARN = 2 * 64;        // takes alone that earn a thread the bias

// Touched only under the lock: a second holder shows in the count of those
// inside (atomic, so that it sees every overlap, but relaxed, so that it
// orders nothing) and as a lost increment of the plain count, which the
// thread sanitizer also sees as a race.
struct guarded {
    std::atomic<unsigned> in{0};
    std::atomic<uint64_t> overlaps{0};
    uint64_t count = 0;
};

host_bias lock;
guarded g;

void enter(void)
{
    if (g.in.fetch_add(1, std::memory_order_relaxed) != 0)
        g.overlaps.fetch_add(1, std::memory_order_relaxed);
}

void leave(void)
{
    uint64_t c = g.count;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g.count = c + 1;
    g.in.fetch_sub(1, std::memory_order_relaxed);
}

void reset(void)
{
    g.in.store(0);
    g.overlaps.store(0);
    g.count = 0;
}

// One take; true when it was held by the bias.
bool take_once(void)
{
    bool biased = false;
    EXPECT_EQ(bias_lock(&lock, &biased), 0);   // no limit and no interrupt: always held
    enter();
    leave();
    bias_unlock(&lock, biased);
    return biased;
}

uint32_t takes(unsigned n)
{
    uint32_t biased = 0;
    for (unsigned i = 0; i < n; i++)
        biased += take_once();
    return biased;
}

// Until w reads v, asleep: a spin of yields would cost a whole slice a
// yield on a crowded CPU.
void await(std::atomic<unsigned> &w, unsigned v)
{
    for (unsigned x; (x = w.load(std::memory_order_acquire)) != v;)
        w.wait(x, std::memory_order_acquire);
}

void say(std::atomic<unsigned> &w, unsigned v)
{
    w.store(v, std::memory_order_release);
    w.notify_all();
}

// Two threads, strictly one after the other: the pattern that would pay a
// barrier on every take if the bias followed each taker.
uint32_t ping_pong(unsigned n)
{
    std::atomic<unsigned> turn{0};
    std::atomic<uint32_t> biased{0};
    auto player = [&](unsigned me) {
        for (unsigned i = 0; i < n; i++) {
            for (unsigned t; (t = turn.load(std::memory_order_acquire)) % 2 != me;)
                turn.wait(t, std::memory_order_acquire);
            biased += take_once();
            turn.fetch_add(1, std::memory_order_release);
            turn.notify_all();
        }
    };
    std::thread other(player, 1);
    player(0);
    other.join();
    return biased;
}

// Another thread comes for the lock while the biased thread holds it: it
// must wait for the unlock. Each round the holder earns the bias alone, then
// holds it, lets the other start and stays inside while it comes; the next
// round starts once the other is through.
uint32_t taken_from_inside(unsigned rounds)
{
    std::atomic<unsigned> round{0}, coming{0}, done{0};
    std::thread comer([&] {
        for (unsigned r = 1; r <= rounds; r++) {
            await(round, r);
            say(coming, r);
            take_once();
            say(done, r);
        }
    });
    uint32_t biased = 0;
    for (unsigned r = 1; r <= rounds; r++) {
        await(done, r - 1);
        takes(EARN);
        bool b = false;
        EXPECT_EQ(bias_lock(&lock, &b), 0);
        biased += b;
        enter();
        say(round, r);
        await(coming, r);
        // The other is at the lock by now, mostly.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        leave();
        bias_unlock(&lock, b);
    }
    comer.join();
    return biased;
}

uint32_t crowd(unsigned threads, unsigned n)
{
    std::atomic<uint32_t> biased{0};
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < threads; t++)
        ts.emplace_back([&] { biased += takes(n); });
    for (auto &t : ts)
        t.join();
    return biased;
}

uint32_t alone_in_a_thread(unsigned n)
{
    uint32_t biased = 0;
    std::thread t([&] { biased = takes(n); });
    t.join();
    return biased;
}

// One thread alone, one taken from inside, two in turns, many at once, one
// again: the count, the overlaps and the biased holds of each phase.
std::vector<uint32_t> phases(void)
{
    uint32_t b1 = takes(N);
    uint32_t b2 = taken_from_inside(ROUNDS);
    uint32_t b3 = ping_pong(TURNS);
    uint32_t b4 = crowd(MANY, N);
    uint32_t b5 = alone_in_a_thread(N);
    return {(uint32_t)g.count, (uint32_t)g.overlaps.load(), b1, b2, b3, b4, b5};
}
constexpr uint32_t TOTAL = N + ROUNDS * (EARN + 2) + 2 * TURNS + MANY * N + N;

// Each test starts on a lock and counts of its own, whatever ran before it
// in this process (no other thread runs between tests).
struct HostBias : ::testing::Test {
    void SetUp() override
    {
        reset();
        lock.word.store(0);
        lock.owner.store(0);
        lock.was = 0;
        lock.last = 0;
        lock.run = 0;
    }
};

bool barrier_there(void)
{
    long q = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    return q > 0 && (q & MEMBARRIER_CMD_PRIVATE_EXPEDITED);
}
} // namespace

TEST_F(HostBias, threads_alone_in_turns_and_all_at_once_never_hold_it_together)
{
    std::vector<uint32_t> r = phases();
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0], TOTAL);
    EXPECT_EQ(r[1], 0u);
    if (!barrier_there())
        GTEST_SKIP() << "no membarrier here: the lock never biases (the counts held)";
    // A thread alone earns the bias and keeps it for nearly all its takes,
    // and each round's hold taken from inside was a biased one.
    EXPECT_GT(r[2], N / 2);
    EXPECT_EQ(r[3], ROUNDS);
    EXPECT_GT(r[6], N / 2);
}

TEST_F(HostBias, a_thread_that_ended_holding_the_bias_leaves_the_lock_to_another)
{
    int rc = 0;
    std::vector<uint32_t> r = in_child(
        [] {
            uint32_t biased = alone_in_a_thread(N);
            // A second thread after the first ended: it may take over the
            // ended thread's record and so its bias, or take it plainly.
            std::thread t([] { take_once(); });
            t.join();
            uint32_t mine = takes(N);
            return std::vector<uint32_t>{biased, mine, (uint32_t)g.count, (uint32_t)g.overlaps.load()};
        },
        &rc);
    ASSERT_EQ(rc, 0) << "the child did not end in time (-1) or failed";
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[2], 2 * N + 1);
    EXPECT_EQ(r[3], 0u);
    if (barrier_there()) {
        EXPECT_GT(r[0], N / 2);          // the ended thread did hold the bias
        EXPECT_GT(r[1], N / 2);          // and the bias moved on
    }
}

// The registration (call 1) or the first barrier (call 2) fails: the counts
// hold, and from the failure on the lock is the plain one.
TEST_F(HostBias, threads_still_exclude_when_the_barrier_cannot_be_had)
{
    if (!barrier_there())
        GTEST_SKIP() << "no membarrier here to fail";
    struct fault {
        unsigned nth;
        int err;
    };
    const fault cases[] = {{1, ENOSYS}, {1, EPERM}, {1, EINVAL}, {2, ENOSYS}, {2, EPERM}, {2, EINVAL}};
    for (const fault &c : cases) {
        SCOPED_TRACE("call " + std::to_string(c.nth) + " fails with " + strerror(c.err));
        int rc = 0;
        std::vector<uint32_t> r = in_child(
            [&] {
                sysfault_arm("membarrier", c.nth, c.err);
                std::vector<uint32_t> v = phases();
                v.push_back(sysfault_fired() != nullptr);
                v.push_back(sysfault_calls());
                return v;
            },
            &rc);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(r.size(), 9u);
        EXPECT_EQ(r[0], TOTAL);
        EXPECT_EQ(r[1], 0u);
        EXPECT_EQ(r[7], 1u);             // the fault was met
        EXPECT_EQ(r[8], c.nth);          // and no call was tried after it
        if (c.nth == 1) {
            EXPECT_EQ(r[2], 0u);         // never biased
            EXPECT_EQ(r[3], 0u);
        } else {
            EXPECT_GT(r[2], N / 2);      // biased until the first barrier failed
            EXPECT_EQ(r[3], 1u);
        }
        EXPECT_EQ(r[4] + r[5] + r[6], 0u);
    }
}

// A child forked while its parent's thread holds the bias of a lock in
// process memory: the child's other threads exclude it and each other, and
// the child registers for the barrier afresh.
TEST_F(HostBias, a_forked_childs_threads_exclude_each_other_on_an_inherited_bias)
{
    uint32_t before = takes(N);
    int rc = 0;
    std::vector<uint32_t> r = in_child(
        [] {
            reset();
            uint32_t b3 = crowd(MANY, N);
            uint32_t b4 = alone_in_a_thread(N);
            return std::vector<uint32_t>{(uint32_t)g.count, (uint32_t)g.overlaps.load(), b3, b4};
        },
        &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], (MANY + 1) * N);
    EXPECT_EQ(r[1], 0u);
    if (barrier_there()) {
        EXPECT_GT(before, N / 2);
        EXPECT_GT(r[3], N / 2);
    }
}

// Many threads on one CPU: each is switched out at every point of a take,
// among them between its look at the owner and its mark, and the bias moves
// from thread to thread as each runs alone for a slice.
TEST_F(HostBias, threads_crowded_onto_one_cpu_exclude_each_other)
{
    constexpr unsigned TIMES = 16;
    int rc = 0;
    std::vector<uint32_t> r = in_child(
        [] {
            int cpu = sched_getcpu();
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu >= 0 ? cpu : 0, &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0)
                return std::vector<uint32_t>{};
            uint32_t biased = 0;
            for (unsigned i = 0; i < TIMES; i++)
                biased += crowd(MANY, N);
            return std::vector<uint32_t>{(uint32_t)g.count, (uint32_t)g.overlaps.load(), biased};
        },
        &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(r.size(), 3u) << "the child could not keep to one CPU";
    EXPECT_EQ(r[0], TIMES * MANY * N);
    EXPECT_EQ(r[1], 0u);
    if (barrier_there()) {
        EXPECT_GT(r[2], 0u);             // the bias was held, and taken back, on the way
    }
}
