// Transfers on a server end with no client: its open never succeeded, or its
// connection was closed. Nobody can fill that pipe, so a refill fails at once
// in place of polling for ever; a writer still gathers bytes in its buffer.
// Each case runs in a child process (a hang is bounded there, not here).
#include "pipe_support.h"
#include "svc/svc.h"
#include <cstring>
#include <unistd.h>

namespace {
class Unconnected : public PipeTest {};

using words = std::vector<uint32_t>;

// A reading server end, never opened; each refill-driven call once.
words never_opened_reader()
{
    ipcpipe p{};
    if (!_ipcpipe_new(&p, "U1", 1, 0, nullptr, 0))
        return {};
    char b[16];
    words w = {_ipcpipe_io(&p, 8, b), p.bufcnt};
    svc_hdr h{};
    w.push_back(_svc_rdhdr(&p, &h));
    h = {18, 1};
    w.push_back(_svc_rddata(&p, b, &h, sizeof b));
    _svc_skip(&p, 10);
    _svc_rdtofile(&p, 1, &h);
    w.push_back(_ipcpipe_isfull(&p) & 0xFF);    // a listening-less end is not full
    _ipcpipe_destroy(&p);
    return w;
}

TEST_F(Unconnected, a_never_opened_server_end_fails_its_reads_at_once)
{
    int rc = -2;
    words w = in_child(never_opened_reader, &rc);
    ASSERT_EQ(rc, 0) << "-1: a read waited for a client that never came";
    EXPECT_EQ(w, (words{0, 0, 0, 0, 0}));
}

// The server's connect fails (the host says so): open is false, the end is
// disconnected again, and a read fails at once.
TEST_F(Unconnected, a_failed_open_leaves_reads_failing_at_once)
{
    int rc = -2;
    words w = in_child([] {
        ipcpipe p{};
        if (!_ipcpipe_new(&p, "U2", 1, 0, nullptr, 0))
            return words{};
        fault_arm("DosConnectNmPipe", 1, HERR_PIPE_NOT_CONNECTED);
        uint32_t opened = _ipcpipe_open(&p) & 0xFF;
        char b[8];
        words out = {opened, _ipcpipe_io(&p, 8, b)};
        _ipcpipe_destroy(&p);
        return out;
    }, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(w, (words{0, 0}));
}

// A client writes 5 bytes and closes; the server reads them and the end,
// closes its connection, and then reads once more.
TEST_F(Unconnected, a_read_after_the_servers_close_fails_at_once)
{
    int rc = -2;
    words w = in_child([] {
        ipcpipe p{};
        if (!_ipcpipe_new(&p, "U3", 1, 0, nullptr, 0))
            return words{};
        pid_t c = spawn([] {
            ipcpipe q{};
            if (!_ipcpipe_new(&q, "U3", 0, 1, nullptr, 0) || !(_ipcpipe_open(&q) & 0xFF))
                return 1;
            _ipcpipe_io(&q, 5, (void *)"hello");
            _ipcpipe_close(&q);
            return 0;
        });
        words out = {_ipcpipe_open(&p) & 0xFFu};
        char b[8] = {};
        out.push_back(_ipcpipe_io(&p, 5, b));
        out.push_back(memcmp(b, "hello", 5) == 0);
        out.push_back(_ipcpipe_io(&p, 1, b));       // the end of the stream
        out.push_back(_ipcpipe_close(&p) & 0xFFu);
        out.push_back(_ipcpipe_io(&p, 8, b));       // no client any more
        out.push_back((uint32_t)reap(c));
        _ipcpipe_destroy(&p);
        return out;
    }, &rc);
    ASSERT_EQ(rc, 0) << "-1: the read after close waited for ever";
    EXPECT_EQ(w, (words{1, 5, 1, 0, 1, 0, 0}));
}

// A writing server end may gather before its open; what has to reach the
// host fails at once and keeps the gathered bytes.
TEST_F(Unconnected, a_writer_gathers_before_its_open_and_its_direct_writes_fail)
{
    int rc = -2;
    words w = in_child([] {
        ipcpipe p{};
        if (!_ipcpipe_new(&p, "U4", 1, 1, nullptr, 0))
            return words{};
        std::vector<unsigned char> big = pattern_bytes(0, 70000);
        words out = {_ipcpipe_io(&p, 100, big.data()), p.bufcnt};
        out.push_back(_ipcpipe_io(&p, 70000, big.data()));
        out.push_back(p.bufcnt);
        _ipcpipe_destroy(&p);
        return out;
    }, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(w, (words{100, 100, 0, 100}));
}
} // namespace
