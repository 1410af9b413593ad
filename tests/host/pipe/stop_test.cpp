// What a stopping process sets on its own pipes, called directly: the read
// stop, which ends the reads of a writer that keeps the pipe full (they
// never wait, so the interrupt alone does not end them), and the busy hook,
// which a wait for a pipe another client holds tells as it begins.
#include "frame/host.h"
#include "host/admin.h"
#include "testenv.h"
#include <atomic>
#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
constexpr uint16_t FULL = 61440;             // the ring

uint16_t make_inbound(const char *name, uint16_t *h)
{
    return DosMakeNmPipe(name, h, 0, 1, 0xF000, 0xF000, 0x5000);
}

uint16_t join(const char *name, uint16_t *h)
{
    uint16_t action;
    return DosOpen(name, h, &action, 0, 0, 1, 1 | 0x40, 0);
}

uint16_t join_when_listening(const char *name, uint16_t *h)
{
    uint16_t rc;
    for (int i = 0; i < 1000 && (rc = join(name, h)) == HERR_PIPE_BUSY; i++)
        DosWaitNmPipe(name, 100);
    return rc;
}

uint16_t peek(uint16_t h, uint16_t *bytes)
{
    unsigned char b;
    uint16_t n, st = 0;
    host_avail av = {};
    EXPECT_EQ(DosPeekNmPipe(h, &b, 1, &n, &av, &st), 0);
    *bytes = av.pipe;
    return st;
}

// Until the pipe holds a full ring, or its state is st (a hang guard).
bool await_pipe(uint16_t h, uint16_t st = 0)
{
    for (int i = 0; i < 4000; i++) {
        uint16_t bytes, s = peek(h, &bytes);
        if (st ? s == st : bytes == FULL)
            return true;
        usleep(5000);
    }
    return false;
}

// A child that joins name and writes a full ring, then more for ever
// (until the pipe ends) or, with closes, closes.
pid_t writer(const char *name, bool closes)
{
    return spawn([=] {
        uint16_t h, n;
        if (join_when_listening(name, &h))
            return 1;
        std::vector<unsigned char> v(FULL, 9);
        do {
            if (DosWrite(h, v.data(), FULL, &n))
                return 0;                    // the reader closed
        } while (!closes);
        DosClose(h);
        return 0;
    });
}

// srv connected to a writer child that has filled the ring (and, with
// closes, may have gone already).
void fed(const char *name, bool closes, uint16_t *srv, pid_t *child)
{
    ASSERT_EQ(make_inbound(name, srv), 0);
    auto conn = std::async(std::launch::async, [&] { return DosConnectNmPipe(*srv); });
    *child = writer(name, closes);
    uint16_t rc = conn.get();
    ASSERT_TRUE(rc == 0 || (closes && rc == HERR_BROKEN_PIPE)) << rc;   // 109: it came and went
    ASSERT_TRUE(await_pipe(*srv));
}
} // namespace

TEST(HostReadStop, once_due_it_ends_reads_of_a_writer_that_keeps_the_pipe_full_until_resumed)
{
    uint16_t srv, done, bytes;
    pid_t c;
    fed("\\PIPE\\RS1", false, &srv, &c);
    std::vector<unsigned char> buf(FULL);
    host_read_stop(600000);                  // not due yet: reads as ever
    EXPECT_EQ(DosRead(srv, buf.data(), FULL, &done), 0);
    EXPECT_EQ(done, FULL);
    ASSERT_TRUE(await_pipe(srv));            // filled again
    host_read_stop(0);
    done = 1;
    EXPECT_EQ(DosRead(srv, buf.data(), FULL, &done), HERR_WAIT_INTERRUPTED);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(peek(srv, &bytes), NP_CONNECTED);
    EXPECT_EQ(bytes, FULL) << "nothing taken";
    host_wait_stop(false);
    EXPECT_EQ(DosRead(srv, buf.data(), FULL, &done), 0) << "the resume lifts it";
    EXPECT_EQ(done, FULL);
    EXPECT_EQ(DosClose(srv), 0);
    EXPECT_EQ(reap(c), 0);
    EXPECT_TRUE(root_objects().empty());
}

// Such a writer can hold the stop no longer: what it left is read, then the end.
TEST(HostReadStop, what_a_writer_that_closed_or_died_left_is_still_read)
{
    const struct {
        const char *name;
        bool closes;                         // else killed, its write waiting for room
    } cases[] = {{"\\PIPE\\RS2", true}, {"\\PIPE\\RS3", false}};
    for (const auto &k : cases) {
        uint16_t srv, done;
        pid_t c;
        fed(k.name, k.closes, &srv, &c);
        if (!k.closes)
            kill(c, SIGKILL);
        EXPECT_EQ(reap(c), k.closes ? 0 : 128 + SIGKILL) << k.name;
        host_read_stop(0);
        std::vector<unsigned char> buf(FULL);
        EXPECT_EQ(DosRead(srv, buf.data(), FULL, &done), 0) << k.name;
        EXPECT_EQ(done, FULL) << k.name;
        EXPECT_EQ(buf[FULL - 1], 9) << k.name;
        EXPECT_EQ(DosRead(srv, buf.data(), FULL, &done), 0) << k.name;
        EXPECT_EQ(done, 0) << k.name << ": then the end";
        host_wait_stop(false);
        EXPECT_EQ(DosClose(srv), 0);
    }
    EXPECT_TRUE(root_objects().empty());
}

namespace {
int busy_calls;                              // the hook runs on the waiting thread
std::string busy_name;

void note_busy(const char *name)
{
    busy_calls++;
    busy_name = name;
}
} // namespace

// Once per wait that has to wait, however many slices it sleeps, with the
// name as given; a pipe that listens is not waited for and says nothing.
TEST(HostBusyHook, a_wait_for_a_held_pipe_tells_it_once_a_wait_for_a_listening_pipe_not_at_all)
{
    const char *name = "\\PIPE\\Busy1", *given = "\\pipe\\BUSY1";
    uint16_t srv, cli;
    ASSERT_EQ(make_inbound(name, &srv), 0);
    auto conn = std::async(std::launch::async, [&] { return DosConnectNmPipe(srv); });
    ready_pipe in;
    pid_t holder = spawn([&] {
        uint16_t h;
        if (join_when_listening(name, &h))
            return 1;
        in.signal();
        pause();
        return 0;
    });
    ASSERT_TRUE(in.wait());
    ASSERT_EQ(conn.get(), 0);
    host_pipe_busy_hook(note_busy);
    EXPECT_EQ(DosWaitNmPipe(given, 300), HERR_SEM_TIMEOUT);   // held throughout: several slices
    EXPECT_EQ(busy_calls, 1);
    EXPECT_EQ(busy_name, given);
    kill(holder, SIGKILL);
    reap(holder);
    ASSERT_EQ(DosDisConnectNmPipe(srv), 0);
    auto again = std::async(std::launch::async, [&] { return DosConnectNmPipe(srv); });
    ASSERT_TRUE(await_pipe(srv, NP_LISTENING));
    EXPECT_EQ(DosWaitNmPipe(name, 300), 0);
    EXPECT_EQ(busy_calls, 1) << "a listening pipe told the hook";
    host_pipe_busy_hook(nullptr);
    ASSERT_EQ(join(name, &cli), 0);
    ASSERT_EQ(again.get(), 0);
    EXPECT_EQ(join(name, &cli), HERR_PIPE_BUSY);
    EXPECT_EQ(DosWaitNmPipe(name, 100), HERR_SEM_TIMEOUT);
    EXPECT_EQ(busy_calls, 1) << "no hook: nobody told";
    EXPECT_EQ(DosClose(cli), 0);
    EXPECT_EQ(DosClose(srv), 0);
    EXPECT_TRUE(root_objects().empty());
}
