// The host's named pipes, called directly: states, the answers of open and
// wait, an exact 61,440-byte ring, disconnect and close, the watched sleep,
// names, and a forked child that inherits no handle.
#include "fault.h"
#include "frame/host.h"
#include "host/core/core.h"
#include "host/admin.h"
#include "host/pipe/pipe.h"
#include "testenv.h"
#include <chrono>
#include <cerrno>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace {
using namespace std::chrono_literals;
constexpr uint16_t IN = 0, OUT = 1;          // server reads / server writes

struct result_pipe_fd {                  // a pid from a child
    int fd[2];
    result_pipe_fd() { (void)!pipe(fd); }
    ~result_pipe_fd() { close(fd[0]); close(fd[1]); }
};

class HostPipe : public testing::Test {
protected:
    void TearDown() override
    {
        fault_reset();
        std::string all;
        for (const std::string &f : root_objects())
            all += f + " ";
        EXPECT_TRUE(all.empty()) << "left under the root: " << all;
    }
};

uint16_t make(const char *name, uint16_t omode, uint16_t *h)
{
    return DosMakeNmPipe(name, h, omode, 1, 0xF000, 0xF000, 0x5000);
}

uint16_t join(const char *name, uint16_t mode, uint16_t *h)
{
    uint16_t action;
    return DosOpen(name, h, &action, 0, 0, 1, mode | 0x40, 0);
}

// Joins once the server listens (it may still be getting there).
uint16_t join_when_listening(const char *name, uint16_t mode, uint16_t *h)
{
    uint16_t rc;
    for (int i = 0; i < 1000 && (rc = join(name, mode, h)) == 231; i++)
        DosWaitNmPipe(name, 100);
    return rc;
}

uint16_t state_of(uint16_t h, uint16_t *bytes = nullptr)
{
    unsigned char b;
    uint16_t n, st = 0;
    host_avail av = {};
    EXPECT_EQ(DosPeekNmPipe(h, &b, 1, &n, &av, &st), 0);
    if (bytes)
        *bytes = av.pipe;
    return st;
}

// Server and client in this process: connect in a second thread.
void connect_pair(const char *name, uint16_t omode, uint16_t *srv, uint16_t *cli)
{
    ASSERT_EQ(make(name, omode, srv), 0);
    auto conn = std::async(std::launch::async, [&] { return DosConnectNmPipe(*srv); });
    ASSERT_EQ(join_when_listening(name, omode == IN ? 1 : 0, cli), 0);
    ASSERT_EQ(conn.get(), 0);
}

// The server of an inbound pipe connects again: the next client's bytes are
// all it reads, nothing of the connection before.
void next_client_reads_only_its_own(uint16_t srv, const char *name)
{
    uint16_t cli, done;
    auto conn = std::async(std::launch::async, [&] { return DosConnectNmPipe(srv); });
    ASSERT_EQ(DosWaitNmPipe(name, 5000), 0);
    ASSERT_EQ(join(name, 1, &cli), 0);
    ASSERT_EQ(conn.get(), 0);
    ASSERT_EQ(DosWrite(cli, "new", 3, &done), 0);
    ASSERT_EQ(DosClose(cli), 0);
    char buf[8] = {};
    ASSERT_EQ(DosRead(srv, buf, sizeof buf, &done), 0);
    EXPECT_EQ(std::string(buf, done), "new");
}

TEST_F(HostPipe, peek_reports_each_state_of_a_pipe)
{
    uint16_t srv, cli, done, bytes;
    ASSERT_EQ(make("\\PIPE\\S1", IN, &srv), 0);
    EXPECT_EQ(state_of(srv), NP_DISCONNECTED);
    auto conn = std::async(std::launch::async, [&] { return DosConnectNmPipe(srv); });
    ASSERT_EQ(DosWaitNmPipe("\\PIPE\\S1", 5000), 0);
    EXPECT_EQ(state_of(srv), NP_LISTENING);
    ASSERT_EQ(join("\\PIPE\\S1", 1, &cli), 0);
    ASSERT_EQ(conn.get(), 0);
    EXPECT_EQ(state_of(srv), NP_CONNECTED);
    EXPECT_EQ(state_of(cli), NP_CONNECTED);
    ASSERT_EQ(DosWrite(cli, "0123456789", 10, &done), 0);
    EXPECT_EQ(done, 10);
    ASSERT_EQ(DosClose(cli), 0);
    EXPECT_EQ(state_of(srv, &bytes), NP_CLOSING);
    EXPECT_EQ(bytes, 10);
    char buf[32];
    ASSERT_EQ(DosRead(srv, buf, sizeof buf, &done), 0);
    EXPECT_EQ(done, 10) << "a read returns what is in the pipe";
    ASSERT_EQ(DosRead(srv, buf, sizeof buf, &done), 0);
    EXPECT_EQ(done, 0) << "then the end";
    EXPECT_EQ(DosConnectNmPipe(srv), 109) << "the client came and went";
    ASSERT_EQ(DosDisConnectNmPipe(srv), 0);
    EXPECT_EQ(state_of(srv), NP_DISCONNECTED);
    EXPECT_EQ(DosClose(srv), 0);
    EXPECT_EQ(DosClose(srv), 6);
}

TEST_F(HostPipe, open_answers_busy_while_the_pipe_does_not_listen_and_fails_at_once_without_one)
{
    uint16_t srv, cli, other;
    EXPECT_EQ(join("\\PIPE\\O1", 1, &cli), 2);
    EXPECT_EQ(DosWaitNmPipe("\\PIPE\\O1", 0), 2);
    ASSERT_EQ(make("\\PIPE\\O1", IN, &srv), 0);
    EXPECT_EQ(join("\\PIPE\\O1", 1, &cli), 231) << "not listening yet";
    EXPECT_EQ(DosWaitNmPipe("\\PIPE\\O1", 30), 121);
    EXPECT_EQ(join("\\PIPE\\O1", 0, &cli), 5) << "an inbound pipe's client writes";
    EXPECT_EQ(join("\\PIPE\\O1", 2, &cli), 5);
    ASSERT_EQ(DosClose(srv), 0);
    connect_pair("\\PIPE\\O2", IN, &srv, &cli);
    EXPECT_EQ(join("\\PIPE\\O2", 1, &other), 231) << "one client at a time";
    ASSERT_EQ(DosClose(cli), 0);
    EXPECT_EQ(join("\\PIPE\\O2", 1, &other), 231) << "closing, not yet disconnected";
    ASSERT_EQ(DosDisConnectNmPipe(srv), 0);
    EXPECT_EQ(join("\\PIPE\\O2", 1, &other), 231) << "disconnected, not listening";
    ASSERT_EQ(DosClose(srv), 0);
    EXPECT_EQ(join("\\PIPE\\O2", 1, &other), 2) << "the server's close ends the pipe";
}

TEST_F(HostPipe, make_refuses_a_live_name_and_bad_names)
{
    uint16_t a, b;
    ASSERT_EQ(make("\\PIPE\\M1", IN, &a), 0);
    EXPECT_EQ(make("\\pipe\\m1", OUT, &b), 231);
    std::string longest = "\\PIPE\\" + std::string(249, 'x'), over = longest + "x";
    ASSERT_EQ(make(longest.c_str(), IN, &b), 0);
    EXPECT_EQ(DosClose(b), 0);
    EXPECT_EQ(make(over.c_str(), IN, &b), 123);
    EXPECT_EQ(make("\\PIPE\\bad\001", IN, &b), 123);
    EXPECT_EQ(make("\\QUEUES\\M1", IN, &b), 123);
    EXPECT_EQ(make("\\PIPE\\", IN, &b), 123);
    EXPECT_EQ(make(nullptr, IN, &b), 123);
    EXPECT_EQ(make("\\PIPE\\M2", 2, &b), 87) << "one way only";
    ASSERT_EQ(DosClose(a), 0);
    ASSERT_EQ(make("\\PIPE\\M1", OUT, &b), 0) << "free again after the close";
    EXPECT_EQ(DosClose(b), 0);
}

TEST_F(HostPipe, a_full_pipe_holds_exactly_61440_bytes)
{
    uint16_t srv, cli, done, bytes;
    connect_pair("\\PIPE\\F1", IN, &srv, &cli);
    std::vector<unsigned char> v(61441, 7);
    ASSERT_EQ(DosWrite(cli, v.data(), 61440, &done), 0);
    EXPECT_EQ(done, 61440);
    EXPECT_EQ(state_of(srv, &bytes), NP_CONNECTED);
    EXPECT_EQ(bytes, 61440);
    uint16_t more = 0;
    auto one = std::async(std::launch::async, [&] { return DosWrite(cli, v.data(), 1, &more); });
    EXPECT_EQ(one.wait_for(200ms), std::future_status::timeout) << "a write into a full pipe blocks";
    std::vector<unsigned char> area(100);
    ASSERT_EQ(DosRead(srv, area.data(), 100, &done), 0);
    EXPECT_EQ(done, 100);
    ASSERT_EQ(one.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(one.get(), 0);
    EXPECT_EQ(more, 1);
    state_of(srv, &bytes);
    EXPECT_EQ(bytes, 61341);
    EXPECT_EQ(DosWrite(srv, v.data(), 1, &done), 5) << "the server of an inbound pipe reads";
    EXPECT_EQ(DosRead(cli, area.data(), 1, &done), 5);
    DosClose(cli);
    DosClose(srv);
}

TEST_F(HostPipe, disconnect_drops_the_client_and_empties_the_pipe)
{
    uint16_t srv, cli, done;
    connect_pair("\\PIPE\\X1", IN, &srv, &cli);
    ASSERT_EQ(DosWrite(cli, "old", 3, &done), 0);
    ASSERT_EQ(DosDisConnectNmPipe(srv), 0);
    EXPECT_EQ(DosWrite(cli, "more", 4, &done), 109);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(state_of(cli), NP_CLOSING);
    EXPECT_EQ(DosClose(cli), 0);
    next_client_reads_only_its_own(srv, "\\PIPE\\X1");
    DosClose(srv);
}

TEST_F(HostPipe, server_close_ends_the_pipe_for_a_writing_and_a_reading_client)
{
    uint16_t srv, cli, done;
    connect_pair("\\PIPE\\C1", IN, &srv, &cli);
    ASSERT_EQ(DosClose(srv), 0);
    EXPECT_TRUE(root_objects().empty()) << "the name goes with the server";
    EXPECT_EQ(DosWrite(cli, "x", 1, &done), 109);
    EXPECT_EQ(state_of(cli), NP_CLOSING);
    DosClose(cli);
    connect_pair("\\PIPE\\C2", OUT, &srv, &cli);
    ASSERT_EQ(DosWrite(srv, "left", 4, &done), 0);
    ASSERT_EQ(DosClose(srv), 0);
    char buf[8];
    ASSERT_EQ(DosRead(cli, buf, sizeof buf, &done), 0);
    EXPECT_EQ(std::string(buf, done), "left") << "what the server wrote stays readable";
    ASSERT_EQ(DosRead(cli, buf, sizeof buf, &done), 0);
    EXPECT_EQ(done, 0);
    DosClose(cli);
}

TEST_F(HostPipe, outbound_disconnect_waits_until_the_client_took_the_rest)
{
    uint16_t srv, done;
    ASSERT_EQ(make("\\PIPE\\D1", OUT, &srv), 0);
    ready_pipe in;
    pid_t c = spawn([&] {
        uint16_t h, n;
        join_when_listening("\\PIPE\\D1", 0, &h);
        in.signal();
        usleep(100000);                      // the server disconnects meanwhile
        char buf[2000];
        unsigned got = 0;
        while (DosRead(h, buf, sizeof buf, &n) == 0 && n)
            got += n;
        DosClose(h);
        return got == 1500 ? 0 : 1;
    });
    ASSERT_EQ(DosConnectNmPipe(srv), 0);
    ASSERT_TRUE(in.wait());
    std::vector<unsigned char> v(1500, 1);
    ASSERT_EQ(DosWrite(srv, v.data(), 1500, &done), 0);
    ASSERT_EQ(DosDisConnectNmPipe(srv), 0);
    EXPECT_EQ(state_of(srv), NP_DISCONNECTED);
    EXPECT_EQ(reap(c), 0);
    DosClose(srv);
}

// The client of an outbound pipe holds the server's disconnect only while it
// takes bytes: one that stops reading is dropped after the pipe's default
// wait, counted from its last read; one that reads slowly gets it all.
// reads: pieces of 100 bytes the client takes, one every 50 ms (0: none).
void drain_with_client_reading(const char *name, int reads)
{
    constexpr uint32_t WAIT_MS = 1500;
    uint16_t srv, done;
    ASSERT_EQ(DosMakeNmPipe(name, &srv, OUT, 1, 0xF000, 0xF000, WAIT_MS), 0);
    ready_pipe in, stop;
    pid_t c = spawn([&] {
        uint16_t h, n;
        join_when_listening(name, 0, &h);
        in.signal();
        char buf[100];
        unsigned got = 0;
        for (int i = 0; i < reads && DosRead(h, buf, sizeof buf, &n) == 0 && n; i++) {
            got += n;
            usleep(50000);
        }
        if (reads == 0)
            stop.wait(60000);                // alive, never reading
        DosClose(h);
        return reads == 0 || got == (unsigned)reads * 100 ? 0 : 1;
    });
    ASSERT_EQ(DosConnectNmPipe(srv), 0);
    ASSERT_TRUE(in.wait());
    std::vector<unsigned char> v(reads ? reads * 100 : 1500, 1);
    ASSERT_EQ(DosWrite(srv, v.data(), (uint16_t)v.size(), &done), 0);
    auto disc = std::async(std::launch::async, [&] { return DosDisConnectNmPipe(srv); });
    ASSERT_EQ(disc.wait_for(30s), std::future_status::ready) << "the disconnect waited without end";
    EXPECT_EQ(disc.get(), 0);
    EXPECT_EQ(state_of(srv), NP_DISCONNECTED);
    stop.signal();
    EXPECT_EQ(reap(c), 0);
    DosClose(srv);
}

TEST_F(HostPipe, outbound_disconnect_gives_up_on_a_client_that_stopped_reading)
{
    drain_with_client_reading("\\PIPE\\D2", 0);
}

TEST_F(HostPipe, outbound_disconnect_waits_for_a_client_that_reads_slowly)
{
    drain_with_client_reading("\\PIPE\\D3", 60);  // 3 s of reading, twice the wait
}

// A client stopped (SIGSTOP) while its write waits for room does not hold
// the server's disconnect; once it runs again its write ends with 109, and
// the next client of the pipe gets an emptied ring and its own bytes only.
TEST_F(HostPipe, disconnect_does_not_wait_for_a_stopped_client)
{
    uint16_t srv;
    ASSERT_EQ(make("\\PIPE\\S1", IN, &srv), 0);
    ready_pipe in;
    pid_t c = spawn([&] {
        uint16_t h, n;
        join_when_listening("\\PIPE\\S1", 1, &h);
        in.signal();
        std::vector<unsigned char> v(65000, 7);   // more than the ring: waits inside
        uint16_t rc = DosWrite(h, v.data(), (uint16_t)v.size(), &n);
        DosClose(h);
        return rc == 109 ? 0 : 1;
    });
    ASSERT_EQ(DosConnectNmPipe(srv), 0);
    ASSERT_TRUE(in.wait());
    uint16_t bytes = 0;
    for (int i = 0; i < 2000 && (state_of(srv, &bytes), bytes < 61440); i++)
        usleep(5000);
    ASSERT_EQ(bytes, 61440) << "the client fills the ring and waits for room";
    ASSERT_EQ(kill(c, SIGSTOP), 0);
    auto disc = std::async(std::launch::async, [&] { return DosDisConnectNmPipe(srv); });
    EXPECT_EQ(disc.wait_for(30s), std::future_status::ready) << "the disconnect waits for a stopped client";
    kill(c, SIGCONT);
    EXPECT_EQ(disc.get(), 0);
    EXPECT_EQ(reap(c), 0) << "the stopped client's write ends with 109";
    next_client_reads_only_its_own(srv, "\\PIPE\\S1");
    DosClose(srv);
}

// Counts that say more than the ring holds (a damaged file, or bytes written
// over it by anyone who can write the root) end the link for both ends: the
// reader waiting for a full pipe reads the end of the stream, the writer a
// broken pipe. Neither hangs nor spins on a state that cannot change.
void damaged_counts_end_the_link(const char *name, uint64_t head_add, uint64_t tail_add)
{
    ready_pipe made, got;
    pid_t c = spawn([&] {
        uint16_t srv, n, st;
        if (make(name, IN, &srv))
            return 1;
        made.signal();
        if (DosConnectNmPipe(srv))
            return 2;
        unsigned char buf[65280];
        unsigned char b;
        host_avail av;
        // The reader's refill: wait for a full pipe or the end, then read.
        while (DosPeekNmPipe(srv, &b, 1, &n, &av, &st) == 0 && st != NP_CLOSING && av.pipe != 61440)
            DosSleep(2);
        uint16_t rc = DosRead(srv, buf, sizeof buf, &n);
        got.signal();
        DosClose(srv);
        return rc == 0 && n == 0 ? 0 : 3;
    });
    ASSERT_TRUE(made.wait());
    uint16_t cli, done;
    join_when_listening(name, 1, &cli);
    std::vector<unsigned char> v(1000, 5);
    ASSERT_EQ(DosWrite(cli, v.data(), 1000, &done), 0);
    pipe_shm *s = host_pipe_end(cli)->shm;
    usleep(100000);                          // the reader is asleep in its wait
    s->head.fetch_add(head_add);
    s->tail.fetch_add(tail_add);
    host_wake(&s->data_seq, INT32_MAX);
    EXPECT_TRUE(got.wait(20000)) << "the reader did not see the end";
    EXPECT_EQ(reap(c), 0);
    uint16_t rc = 0;
    for (int i = 0; i < 100 && rc == 0; i++)
        rc = DosWrite(cli, v.data(), 1000, &done);
    EXPECT_EQ(rc, HERR_BROKEN_PIPE);
    DosClose(cli);
}

TEST_F(HostPipe, damaged_ring_counts_end_the_link_for_both_ends)
{
    damaged_counts_end_the_link("\\PIPE\\X1", 1ull << 40, 0);     // more than the ring holds
    damaged_counts_end_the_link("\\PIPE\\X2", 0, 5000);           // taken ahead of what was put
}

// The server can name the client of its connection after the client has
// closed and ended: the client names itself as it joins.
TEST_F(HostPipe, server_names_a_client_that_already_left)
{
    uint16_t srv;
    ASSERT_EQ(make("\\PIPE\\N1", IN, &srv), 0);
    uint16_t pid = 0, n;
    uint32_t lpid = 0;
    char mod[HOST_MODLEN];
    EXPECT_FALSE(host_pipe_peer(srv, &pid, &lpid, mod)) << "no client yet";
    auto conn = std::async(std::launch::async, [&] { return DosConnectNmPipe(srv); });
    ready_pipe done;
    result_pipe_fd ids;
    pid_t c = spawn([&] {
        uint16_t h;
        join_when_listening("\\PIPE\\N1", 1, &h);
        host_pidinfo pi = {};
        DosGetPID(&pi);
        (void)!write(ids.fd[1], &pi.pid, sizeof pi.pid);
        DosWrite(h, "x", 1, &n);
        DosClose(h);
        return 0;
    });
    EXPECT_EQ(reap(c), 0);
    uint16_t rc = conn.get();
    EXPECT_TRUE(rc == 0 || rc == 109) << rc;
    uint16_t want = 0;
    ASSERT_EQ(read(ids.fd[0], &want, sizeof want), (ssize_t)sizeof want);
    ASSERT_TRUE(host_pipe_peer(srv, &pid, &lpid, mod)) << "the client left: still known";
    EXPECT_EQ(pid, want);
    EXPECT_EQ(lpid, (uint32_t)c);
    EXPECT_NE(std::string(mod).find("test_host"), std::string::npos) << mod;
    DosClose(srv);
}

// A child reads as the server; the parent fills the pipe or closes its end.
void watched_sleep_ends(bool fill)
{
    ready_pipe made, peeked;
    pid_t c = spawn([&] {
        uint16_t srv;
        if (make("\\PIPE\\W1", IN, &srv))
            return 1;
        made.signal();
        if (DosConnectNmPipe(srv))
            return 2;
        if (state_of(srv) != NP_CONNECTED)
            return 3;
        peeked.signal();
        DosSleep(60000);                     // ends with the pipe's fill or end
        uint16_t bytes, st = state_of(srv, &bytes);
        DosClose(srv);
        return bytes == 61440 || st == NP_CLOSING ? 0 : 4;
    });
    ASSERT_TRUE(made.wait());
    uint16_t cli, done;
    join_when_listening("\\PIPE\\W1", 1, &cli);
    ASSERT_TRUE(peeked.wait());
    std::vector<unsigned char> v(61440, 3);
    if (fill)
        ASSERT_EQ(DosWrite(cli, v.data(), 61440, &done), 0);
    else
        ASSERT_EQ(DosWrite(cli, v.data(), 100, &done), 0);
    if (!fill)
        DosClose(cli);
    EXPECT_EQ(reap(c, 10000), 0) << "the sleep did not end";
    if (fill)
        DosClose(cli);
}

TEST_F(HostPipe, sleep_after_a_peek_ends_when_the_pipe_fills)
{
    watched_sleep_ends(true);
}

TEST_F(HostPipe, sleep_after_a_peek_ends_when_the_writer_closes)
{
    watched_sleep_ends(false);
}

// A makes a pipe and forks B; once A is killed nobody holds the pipe, so a
// sweep removes it, though B, which inherited A's memory, still runs.
TEST_F(HostPipe, forked_child_inherits_no_pipe_handle)
{
    // B comes to us when A dies.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        GTEST_SKIP() << "cannot adopt orphans here: PR_SET_CHILD_SUBREAPER: " << strerror(errno)
                     << " (qemu-user does not emulate it)";
    ready_pipe checked, go;
    pid_t b = -1;
    result_pipe_fd bpid;
    pid_t a = spawn([&] {
        uint16_t srv;
        if (make("\\PIPE\\K1", IN, &srv))
            return 1;
        pid_t k = spawn([&] {
            unsigned char ch;
            uint16_t n, st;
            host_avail av;
            bool none = DosPeekNmPipe(srv, &ch, 1, &n, &av, &st) == 6 && DosClose(srv) == 6
                        && DosConnectNmPipe(srv) == 6;
            checked.signal(none ? 'Y' : 'N');
            char c;
            (void)!read(go.fd[0], &c, 1);
            return 0;
        });
        (void)!write(bpid.fd[1], &k, sizeof k);
        pause();
        return 0;
    });
    ASSERT_TRUE(checked.wait());
    EXPECT_EQ(checked.last, 'Y');
    ASSERT_EQ(read(bpid.fd[0], &b, sizeof b), (ssize_t)sizeof b);
    kill(a, SIGKILL);
    EXPECT_EQ(reap(a), 128 + SIGKILL);
    EXPECT_EQ(root_objects().size(), 1u);
    EXPECT_EQ(host_obj_sweep(nullptr, nullptr), 1u) << "the forked child holds the pipe";
    go.signal();
    EXPECT_EQ(reap(b), 0);
}
} // namespace
