// Pipe endpoints across real processes: both directions, a second client
// that waits its turn, opens that fail, connects that the host answers with
// 109 or an error, the storage and buffer rules of new and destroy.
#include "pipe_support.h"
#include <cstring>
#include <unistd.h>

namespace {
// Runs a server end and client ends in separate processes and checks what each call of the
// endpoint interface returns and leaves in the record. The order is the same in most tests: new
// creates the server's pipe, a child opens it as client, the server's open connects, io moves
// bytes, then close and destroy. The server's new has to come before the client's open, which
// fails on a missing name. Counters and injected errors on the Dos calls show which host calls an
// operation makes, and ready_pipe signals fix the order between processes.
constexpr uint32_t STREAM = 300000;

// Writes STREAM pattern bytes in uneven pieces, small and large.
bool write_pattern(ipcpipe *p, uint64_t total = STREAM)
{
    // One round of the eight sizes is 231529 bytes, with pieces both below and above the
    // 65280-byte default buffer. For 300000 bytes the second round stops at its fifth piece, cut
    // from 100000 to the 2487 that remain.
    static const uint32_t sizes[] = {1, 700, 65280, 3, 100000, 4096, 61440, 9};
    std::vector<unsigned char> v = pattern_bytes(0, total);
    uint64_t off = 0;
    for (unsigned i = 0; off < total; i++) {
        uint32_t n = (uint32_t)std::min<uint64_t>(sizes[i % 8], total - off);
        if (_ipcpipe_io(p, n, v.data() + off) != n)
            return false;
        off += n;
    }
    return true;
}

class Endpoint : public PipeTest {};

TEST_F(Endpoint, server_reads_what_a_client_process_writes)
{
    ipcpipe *srv = _ipcpipe_new(nullptr, "E1", 1, 0, nullptr, 0);
    ASSERT_NE(srv, nullptr);
    pid_t c = spawn([] {
        ipcpipe *p = _ipcpipe_new(nullptr, "E1", 0, 1, nullptr, 0);
        if (!p || !(_ipcpipe_open(p) & 0xFF) || !write_pattern(p))
            return 1;
        _ipcpipe_close(p);
        _ipcpipe_destroy(p);
        return 0;
    });
    ASSERT_EQ(_ipcpipe_open(srv) & 0xFF, 1);
    stream_sum got = read_to_end(srv, 4000);
    EXPECT_EQ(got, pattern_sum(0, STREAM));
    // Once the stream has ended, a further read returns 0 at once instead of waiting for more.
    EXPECT_EQ(_ipcpipe_io(srv, 10, pipebuf), 0u);
    EXPECT_EQ(_ipcpipe_close(srv) & 0xFF, 1);
    _ipcpipe_destroy(srv);
    EXPECT_EQ(reap(c), 0);
}

TEST_F(Endpoint, client_process_reads_what_a_writing_server_sends)
{
    ipcpipe *srv = _ipcpipe_new(nullptr, "E2", 1, 1, nullptr, 0);
    ASSERT_NE(srv, nullptr);
    result_pipe res;
    ready_pipe ready;
    pid_t c = spawn_reader("E2", false, &res, &ready);
    ASSERT_EQ(_ipcpipe_open(srv) & 0xFF, 1);
    ASSERT_TRUE(write_pattern(srv));
    // The disconnect lets the client take what the pipe still holds.
    EXPECT_EQ(_ipcpipe_close(srv) & 0xFF, 1);
    stream_sum got;
    ASSERT_TRUE(res.recv(&got.count, &got.hash));
    EXPECT_EQ(got, pattern_sum(0, STREAM));
    _ipcpipe_destroy(srv);
    EXPECT_EQ(reap(c), 0);
}

TEST_F(Endpoint, second_client_waits_until_the_server_closes_and_opens_again)
{
    ipcpipe *srv = _ipcpipe_new(nullptr, "E3", 1, 0, nullptr, 0);
    ASSERT_NE(srv, nullptr);
    // a_in and b_in are signalled after a successful open, b_try before one, so the parent can
    // tell trying from being connected. go tells the first client to write and leave.
    ready_pipe a_in, b_try, b_in, go;
    pid_t a = spawn([&] {
        ipcpipe *p = _ipcpipe_new(nullptr, "E3", 0, 1, nullptr, 0);
        if (!(_ipcpipe_open(p) & 0xFF))
            return 1;
        a_in.signal();
        char c;
        if (read(go.fd[0], &c, 1) != 1)
            return 2;
        _ipcpipe_io(p, 5, (void *)"first");
        _ipcpipe_close(p);
        _ipcpipe_destroy(p);
        return 0;
    });
    ASSERT_EQ(_ipcpipe_open(srv) & 0xFF, 1);
    ASSERT_TRUE(a_in.wait());
    pid_t b = spawn([&] {
        ipcpipe *p = _ipcpipe_new(nullptr, "E3", 0, 1, nullptr, 0);
        b_try.signal();
        if (!(_ipcpipe_open(p) & 0xFF))
            return 1;
        b_in.signal();
        _ipcpipe_io(p, 6, (void *)"second");
        _ipcpipe_close(p);
        _ipcpipe_destroy(p);
        return 0;
    });
    ASSERT_TRUE(b_try.wait());
    // Proves an absence, so it has to wait out the full 300 ms; b_try has already shown that the
    // second client is running.
    EXPECT_FALSE(b_in.wait(300)) << "the second client got in while the first held the pipe";
    go.signal();
    char buf[16] = {};
    // The read asks for 16 bytes and returns 5 because the first client closed. The next read
    // gives 0, the end of that client's stream.
    EXPECT_EQ(_ipcpipe_io(srv, sizeof buf, buf), 5u);
    EXPECT_EQ(std::string(buf, 5), "first");
    EXPECT_EQ(_ipcpipe_io(srv, sizeof buf, buf), 0u);
    // The first client's leaving is not enough to let the second in: the server must close and
    // open again first.
    EXPECT_FALSE(b_in.wait(0));
    EXPECT_EQ(_ipcpipe_close(srv) & 0xFF, 1);
    ASSERT_EQ(_ipcpipe_open(srv) & 0xFF, 1);
    EXPECT_TRUE(b_in.wait());
    EXPECT_EQ(_ipcpipe_io(srv, sizeof buf, buf), 6u);
    EXPECT_EQ(std::string(buf, 6), "second");
    _ipcpipe_close(srv);
    _ipcpipe_destroy(srv);
    EXPECT_EQ(reap(a), 0);
    EXPECT_EQ(reap(b), 0);
}

TEST_F(Endpoint, client_open_of_a_name_no_server_created_fails_at_once)
{
    ipcpipe rec;
    ipcpipe *p = _ipcpipe_new(&rec, "NOBODY", 0, 1, nullptr, 0);
    ASSERT_EQ(p, &rec);                      // a client end needs no server to exist
    // Counting both calls shows how the open fails: one DosOpen, and no DosWaitNmPipe, so a
    // missing pipe is not mistaken for a busy one.
    fault_count("DosOpen");
    fault_count("DosWaitNmPipe");
    EXPECT_EQ(_ipcpipe_open(p) & 0xFF, 0);
    EXPECT_EQ(fault_calls("DosOpen"), 1u);
    EXPECT_EQ(fault_calls("DosWaitNmPipe"), 0u);
    _ipcpipe_destroy(p);
}

TEST_F(Endpoint, connect_answered_109_counts_as_connected)
{
    ipcpipe *srv = _ipcpipe_new(nullptr, "E5", 1, 0, nullptr, 0);
    ASSERT_NE(srv, nullptr);
    // No client exists in this test, so the open can succeed only through the injected answer.
    // Zero disconnects show that the failure path was not taken.
    fault_arm("DosConnectNmPipe", 1, 109);
    fault_count("DosDisConnectNmPipe");
    EXPECT_EQ(_ipcpipe_open(srv) & 0xFF, 1);
    EXPECT_TRUE(fault_fired("DosConnectNmPipe"));
    EXPECT_EQ(fault_calls("DosDisConnectNmPipe"), 0u);
    _ipcpipe_destroy(srv);
}

TEST_F(Endpoint, failed_connect_disconnects_and_the_server_can_open_again)
{
    ipcpipe *srv = _ipcpipe_new(nullptr, "E6", 1, 0, nullptr, 0);
    ASSERT_NE(srv, nullptr);
    // Unlike 109, this answer counts as a failure: the open returns 0 and disconnects once, which
    // leaves the pipe fit for another connect.
    fault_arm("DosConnectNmPipe", 1, 230);
    fault_count("DosDisConnectNmPipe");
    EXPECT_EQ(_ipcpipe_open(srv) & 0xFF, 0);
    EXPECT_EQ(fault_calls("DosDisConnectNmPipe"), 1u);
    // Ends the fault injection before the real client starts, so that the second open reaches the
    // host.
    fault_reset();
    pid_t c = spawn([] {
        ipcpipe *p = _ipcpipe_new(nullptr, "E6", 0, 1, nullptr, 0);
        if (!(_ipcpipe_open(p) & 0xFF))
            return 1;
        _ipcpipe_io(p, 2, (void *)"ok");
        _ipcpipe_close(p);
        _ipcpipe_destroy(p);
        return 0;
    });
    ASSERT_EQ(_ipcpipe_open(srv) & 0xFF, 1);
    char buf[4];
    EXPECT_EQ(_ipcpipe_io(srv, 4, buf), 2u);
    _ipcpipe_close(srv);
    _ipcpipe_destroy(srv);
    EXPECT_EQ(reap(c), 0);
}

TEST_F(Endpoint, server_new_fails_while_a_pipe_of_that_name_exists)
{
    ipcpipe *first = _ipcpipe_new(nullptr, "Twice", 1, 0, nullptr, 0);
    ASSERT_NE(first, nullptr);
    ipcpipe rec;
    // The fill pattern shows which fields a failed new has written. owned, name and writer are set
    // before the create fails, while ready keeps 0x5A5A.
    memset(&rec, 0x5A, sizeof rec);
    // The 7 passed as the writer flag must be stored as 1, so any non-zero value counts as true.
    EXPECT_EQ(_ipcpipe_new(&rec, "TWICE", 1, 7, nullptr, 0), nullptr);   // names ignore case
    EXPECT_EQ(rec.owned, 0);
    EXPECT_STREQ(rec.name, "\\PIPE\\VOK\\TWICE.PIP");
    EXPECT_EQ(rec.writer, 1);
    EXPECT_EQ(rec.ready, 0x5A5A);            // not set up
    EXPECT_EQ(_ipcpipe_new(nullptr, "twice", 1, 0, nullptr, 0), nullptr);
    _ipcpipe_destroy(first);
    ipcpipe *again = _ipcpipe_new(nullptr, "twice", 1, 0, nullptr, 0);
    EXPECT_NE(again, nullptr) << "the name is free once the server end is destroyed";
    if (again)
        _ipcpipe_destroy(again);
}

TEST_F(Endpoint, new_without_a_buffer_uses_pipebuf_whatever_the_size)
{
    ipcpipe a, b, c;
    unsigned char mine[100];
    // The size 12 is ignored because there is no buffer with it: the record gets pipebuf and
    // 65280. Only c, which brings its own memory, keeps its size of 100.
    ASSERT_EQ(_ipcpipe_new(&a, "B1", 0, 1, nullptr, 12), &a);
    ASSERT_EQ(_ipcpipe_new(&b, "B2", 0, 0, nullptr, 0), &b);
    ASSERT_EQ(_ipcpipe_new(&c, "B3", 0, 1, mine, sizeof mine), &c);
    EXPECT_EQ(a.buf, pipebuf);
    EXPECT_EQ(b.buf, pipebuf);
    EXPECT_EQ(a.bufsize, 65280);
    EXPECT_EQ(b.bufsize, 65280);
    EXPECT_EQ(c.buf, mine);
    EXPECT_EQ(c.bufsize, sizeof mine);
    for (ipcpipe *p : {&a, &b, &c}) {
        EXPECT_EQ(p->ready, 1);
        EXPECT_EQ(p->server, 0);
        EXPECT_EQ(p->owned, 0);
        EXPECT_EQ(p->bufpos, 0);
        EXPECT_EQ(p->bufcnt, 0);
        _ipcpipe_destroy(p);
    }
    ipcpipe *srv = _ipcpipe_new(nullptr, "B4", 1, 0, nullptr, 0);
    ASSERT_NE(srv, nullptr);
    host_pidinfo pi;
    ASSERT_EQ(DosGetPID(&pi), 0);
    // Passing no record makes new allocate one and mark it owned, which is what lets destroy free
    // it. The three caller-supplied records above have 0 here.
    EXPECT_EQ(srv->owned, 1);
    EXPECT_EQ(srv->server, 1);
    EXPECT_EQ(srv->pid, pi.pid);
    _ipcpipe_destroy(srv);
}

TEST_F(Endpoint, closing_a_writer_sends_its_buffer_and_closing_a_reader_sends_nothing)
{
    ipcpipe *srv = _ipcpipe_new(nullptr, "E8", 1, 0, nullptr, 0);
    ASSERT_NE(srv, nullptr);
    result_pipe res;
    pid_t c = spawn([&] {
        // The child logs its own writes, since the parent's log sees only the parent's process.
        write_log::install();
        ipcpipe *p = _ipcpipe_new(nullptr, "E8", 0, 1, nullptr, 0);
        if (!(_ipcpipe_open(p) & 0xFF))
            return 1;
        std::vector<unsigned char> v = pattern_bytes(0, 100);
        uint32_t took = _ipcpipe_io(p, 100, v.data());
        // Taken between io and close: the 100 bytes are accepted but still buffered, so the count
        // is 0 here and the close makes the single 100-byte write.
        size_t before = write_log::counts.size();
        _ipcpipe_close(p);
        _ipcpipe_destroy(p);
        // Two messages carry four numbers, and the parent must receive them in the same order.
        res.send(took, before);
        res.send(write_log::counts.size(), write_log::counts.empty() ? 0 : write_log::counts.back());
        return 0;
    });
    ASSERT_EQ(_ipcpipe_open(srv) & 0xFF, 1);
    write_log::install();
    EXPECT_EQ(read_to_end(srv), pattern_sum(0, 100));
    EXPECT_EQ(_ipcpipe_close(srv) & 0xFF, 1);
    EXPECT_TRUE(write_log::counts.empty()) << "a reader's close wrote to the pipe";
    write_log::remove();
    uint64_t took, before, writes, last;
    ASSERT_TRUE(res.recv(&took, &before));
    ASSERT_TRUE(res.recv(&writes, &last));
    EXPECT_EQ(took, 100u);
    EXPECT_EQ(before, 0u) << "100 bytes were sent before the close";
    EXPECT_EQ(writes, 1u);
    EXPECT_EQ(last, 100u);
    _ipcpipe_destroy(srv);
    EXPECT_EQ(reap(c), 0);
}

TEST_F(Endpoint, destroy_leaves_an_open_client_handle_open_and_frees_only_owned_records)
{
    ipcpipe *srv = _ipcpipe_new(nullptr, "E9", 1, 0, nullptr, 0);
    ASSERT_NE(srv, nullptr);
    ready_pipe destroyed, done;
    pid_t c = spawn([&] {
        // The record lives on the child's stack, so destroy must not free it. It must also leave
        // hpipe intact, because the child closes that handle itself later.
        ipcpipe rec;
        ipcpipe *p = _ipcpipe_new(&rec, "E9", 0, 1, nullptr, 0);
        if (!(_ipcpipe_open(p) & 0xFF))
            return 1;
        // Counting starts after the open, so a call seen here comes from the destroy.
        fault_count("DosClose");
        _ipcpipe_destroy(p);
        if (fault_calls("DosClose") != 0 || rec.ready != 1)
            return 2;                        // caller's record: untouched and not freed
        destroyed.signal();
        char ch;
        // Holds the child, and with it the open handle, until the parent has looked at the pipe's
        // state.
        if (read(done.fd[0], &ch, 1) != 1)
            return 3;
        return DosClose(rec.hpipe) == 0 ? 0 : 4;
    });
    ASSERT_EQ(_ipcpipe_open(srv) & 0xFF, 1);
    ASSERT_TRUE(destroyed.wait());
    unsigned char b;
    uint16_t n, state = 0;
    host_avail av;
    // A peek reports the state without taking bytes or waiting for them, which suits a client that
    // never writes.
    ASSERT_EQ(DosPeekNmPipe(srv->hpipe, &b, 1, &n, &av, &state), 0);
    EXPECT_EQ(state, NP_CONNECTED) << "the client's handle stayed open";
    done.signal();
    EXPECT_EQ(reap(c), 0);
    _ipcpipe_close(srv);
    _ipcpipe_destroy(srv);
}
} // namespace
