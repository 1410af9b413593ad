// A peer killed with SIGKILL in the middle of a transfer never leaves the
// other end blocked: a reader sees the end of the stream, a writer a short
// count, a waiting client a failed open. What the dead held is reclaimed.
#include "pipe_support.h"
#include "host/admin.h"
#include "host/core/core.h"
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {
// Kills pipe ends with SIGKILL at known points and checks that the surviving process returns
// instead of blocking. Children report progress through ready_pipe signals and byte counts through
// result_pipe, and the parent waits for the signal before it kills, so the victim is known to have
// got that far. A survivor's result is received before the survivor is reaped. The last test kills
// both ends and checks that the object they leave behind can be reclaimed.
constexpr uint32_t BIG = 10u << 20;

class Death : public PipeTest {
protected:
    uint64_t killed_at = 0;
    void kill_now(pid_t pid)
    {
        // The clock is read right after the signal, so the reported latency includes the time
        // spent reaping. A child ended by SIGKILL is expected as 128 + 9 = 137.
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        killed_at = now_ms();
        EXPECT_EQ(reap(pid), 128 + SIGKILL);
    }
    void note_latency(const char *what)
    {
        uint64_t ms = now_ms() - killed_at;
        RecordProperty(what, (int)ms);
        printf("  %s %llu ms after the kill\n", what, (unsigned long long)ms);
    }
};

// An end that writes 64 KiB blocks until one comes back short (its exit
// status is then 0); signals sent once it has sent `after` bytes, and
// created once a server end has made the pipe.
pid_t spawn_endless_writer(const char *name, bool server, ready_pipe *sent, uint32_t after,
                           result_pipe *res = nullptr, ready_pipe *created = nullptr)
{
    std::string n = name;
    // The capture copies the string n but only the pointers sent, res and created, so the caller's
    // pipe objects must exist when the child starts.
    return spawn([=] {
        ipcpipe *p = _ipcpipe_new(nullptr, n.c_str(), server, 1, nullptr, 0);
        if (created)
            created->signal();
        if (!p || !(_ipcpipe_open(p) & 0xFF))
            return 1;
        std::vector<unsigned char> block = pattern_bytes(0, 65536);
        uint64_t total = 0;
        bool told = false;
        for (;;) {
            uint32_t n2 = _ipcpipe_io(p, 65536, block.data());
            total += n2;
            // The flag keeps this to one signal. With after = 300000 it comes on the fifth block,
            // as 4 * 65536 = 262144 is too little and 5 * 65536 = 327680 is enough.
            if (!told && total >= after) {
                sent->signal();
                told = true;
            }
            // The loop has no other way out: a short count is how the writer learns that its peer
            // is gone.
            if (n2 != 65536)
                break;
        }
        if (res)
            res->send(total);
        _ipcpipe_close(p);
        _ipcpipe_destroy(p);
        return 0;
    });
}

TEST_F(Death, reader_sees_the_end_when_the_writer_is_killed_mid_transfer)
{
    result_pipe res;
    ready_pipe ready, sent;
    pid_t r = spawn_reader("D1", true, &res, &ready);
    ASSERT_TRUE(ready.wait());
    pid_t w = spawn_endless_writer("D1", false, &sent, 300000);
    ASSERT_TRUE(sent.wait());
    kill_now(w);
    uint64_t count, hash;
    ASSERT_TRUE(res.recv(&count, &hash)) << "the reader is still blocked";
    note_latency("reader saw the end");
    // Bytes accepted by the writer may still sit in its own 65280-byte buffer and die with it, so
    // at least 300000 - 65280 = 234720 must arrive.
    EXPECT_GE(count, 300000u - 65280);
    EXPECT_EQ(reap(r), 0);
}

TEST_F(Death, writer_gets_a_short_count_when_the_reader_is_killed)
{
    ready_pipe ready, took;
    pid_t r = spawn([&] {
        ipcpipe *p = _ipcpipe_new(nullptr, "D2", 1, 0, nullptr, 0);
        ready.signal();
        if (!p || !(_ipcpipe_open(p) & 0xFF))
            return 1;
        std::vector<unsigned char> area(200000);
        _ipcpipe_io(p, 200000, area.data());
        // Signalled after the read returns, so the kill cannot cut the 200000 bytes short and the
        // writer's lower bound holds.
        took.signal();
        pause();                             // and take no more
        return 0;
    });
    ASSERT_TRUE(ready.wait());
    result_pipe res;
    pid_t w = spawn([&] {
        ipcpipe *p = _ipcpipe_new(nullptr, "D2", 0, 1, nullptr, 0);
        if (!(_ipcpipe_open(p) & 0xFF))
            return 1;
        // BIG is 10485760 bytes against the 200000 the reader takes, which keeps the writer in its
        // call when the kill comes.
        std::vector<unsigned char> v = pattern_bytes(0, BIG);
        res.send(_ipcpipe_io(p, BIG, v.data()));
        _ipcpipe_close(p);
        _ipcpipe_destroy(p);
        return 0;
    });
    ASSERT_TRUE(took.wait());
    kill_now(r);
    uint64_t count;
    ASSERT_TRUE(res.recv(&count, nullptr)) << "the writer is still blocked";
    note_latency("writer returned");
    EXPECT_LT(count, BIG);
    EXPECT_GE(count, 200000u);
    EXPECT_EQ(reap(w), 0);
}

TEST_F(Death, client_reader_sees_the_end_when_the_writing_server_is_killed)
{
    ready_pipe sent, created, ready;
    result_pipe res;
    pid_t s = spawn_endless_writer("D3", true, &sent, 200000, nullptr, &created);
    // A client's open fails at once when no server has made the pipe, so the reader starts only
    // after this signal.
    ASSERT_TRUE(created.wait());
    pid_t c = spawn_reader("D3", false, &res, &ready);
    ASSERT_TRUE(sent.wait());
    kill_now(s);
    uint64_t count, hash;
    ASSERT_TRUE(res.recv(&count, &hash)) << "the client reader is still blocked";
    note_latency("client reader saw the end");
    EXPECT_GE(count, 200000u - 65280);
    EXPECT_EQ(reap(c), 0);
}

TEST_F(Death, waiting_client_gives_up_when_the_server_is_killed)
{
    ready_pipe ready, sent;
    pid_t s = spawn([&] {
        ipcpipe *p = _ipcpipe_new(nullptr, "D4", 1, 0, nullptr, 0);
        ready.signal();
        if (!p || !(_ipcpipe_open(p) & 0xFF))
            return 1;
        pause();                             // holds its client, reads nothing
        return 0;
    });
    ASSERT_TRUE(ready.wait());
    result_pipe res;
    // This client occupies the pipe, and one accepted block is enough to prove it. The next client
    // then has to wait its turn.
    pid_t a = spawn_endless_writer("D4", false, &sent, 1, &res);
    ASSERT_TRUE(sent.wait());
    ready_pipe trying;
    pid_t b = spawn([&] {
        ipcpipe *p = _ipcpipe_new(nullptr, "D4", 0, 1, nullptr, 0);
        // Sent before the open because the open is expected to block; the parent's 100 ms sleep
        // covers the gap between the two.
        trying.signal();
        uint16_t ok = _ipcpipe_open(p) & 0xFF;
        _ipcpipe_destroy(p);
        return ok ? 1 : 0;                   // the pipe is gone: the open fails
    });
    ASSERT_TRUE(trying.wait());
    usleep(100000);                          // let it reach its wait
    kill_now(s);
    EXPECT_EQ(reap(b), 0);
    note_latency("waiting client gave up");
    uint64_t total;
    // The first client must return as well: it sends its total only after a short count has ended
    // its loop.
    EXPECT_TRUE(res.recv(&total, nullptr));
    EXPECT_EQ(reap(a), 0);
}

TEST_F(Death, nothing_is_left_once_both_ends_are_killed)
{
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round ? "reclaimed by the next create" : "reclaimed by a sweep");
        result_pipe res;
        ready_pipe ready, sent;
        pid_t r = spawn([&] {
            ipcpipe *p = _ipcpipe_new(nullptr, "D5", 1, 0, nullptr, 0);
            ready.signal();
            if (!p || !(_ipcpipe_open(p) & 0xFF))
                return 1;
            pause();
            return 0;
        });
        ASSERT_TRUE(ready.wait());
        pid_t w = spawn_endless_writer("D5", false, &sent, 1);
        ASSERT_TRUE(sent.wait());
        // Neither process gets to run its close or destroy, so exactly one object stays behind in
        // the root.
        kill_now(w);
        kill_now(r);
        EXPECT_EQ(root_objects().size(), 1u);
        if (round == 0) {
            EXPECT_EQ(host_obj_sweep(nullptr, nullptr), 1u);
        } else {
            // Creating a server end under the same name must succeed although the dead pipe's
            // object is still there. Destroying the new end then has to leave the root empty.
            ipcpipe *again = _ipcpipe_new(nullptr, "D5", 1, 0, nullptr, 0);
            ASSERT_NE(again, nullptr) << "a dead pipe's name stays taken";
            _ipcpipe_destroy(again);
        }
        EXPECT_TRUE(root_objects().empty());
    }
}
} // namespace
