// Pipe test support (see pipe_support.h).
#include "pipe_support.h"
#include <poll.h>
#include <unistd.h>

// Gives the tests their expected data and the means to compare it across processes. A child made
// by spawn_reader reads its stream to the end and sends count and hash through a result_pipe; the
// parent compares them with a pattern_sum.
std::vector<unsigned char> pattern_bytes(uint64_t from, size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = pattern(from + i);
    return v;
}

// Count and hash carry over between calls, so a stream added in pieces of any size gives the same
// sum as one added whole.
void stream_sum::add(const void *p, size_t n)
{
    auto *b = (const unsigned char *)p;
    for (size_t i = 0; i < n; i++) {
        hash ^= b[i];
        hash *= 0x100000001b3ull;
    }
    count += n;
}

stream_sum pattern_sum(uint64_t from, size_t n)
{
    stream_sum s;
    std::vector<unsigned char> v = pattern_bytes(from, n);
    s.add(v.data(), v.size());
    return s;
}

result_pipe::result_pipe() { (void)!pipe(fd); }
result_pipe::~result_pipe() { close(fd[0]); close(fd[1]); }

void result_pipe::send(uint64_t a, uint64_t b)
{
    uint64_t v[2] = {a, b};
    (void)!write(fd[1], v, sizeof v);
}

// The parent holds the write end too, so a dead child never shows as end of file; the timeout
// bounds the wait. On false, neither output is written.
bool result_pipe::recv(uint64_t *a, uint64_t *b, int timeout_ms)
{
    pollfd p = {fd[0], POLLIN, 0};
    uint64_t v[2];
    if (poll(&p, 1, timeout_ms) != 1 || read(fd[0], v, sizeof v) != (ssize_t)sizeof v)
        return false;
    *a = v[0];
    if (b)
        *b = v[1];
    return true;
}

std::vector<uint16_t> write_log::counts;

namespace {
uint16_t (*real_write)(uint16_t, const void *, uint16_t, uint16_t *);

uint16_t logged_write(uint16_t h, const void *buf, uint16_t count, uint16_t *done)
{
    write_log::counts.push_back(count);
    return real_write(h, buf, count, done);
}
} // namespace

// Pair each install with a remove: a second install in a row would save logged_write as
// real_write, which would then call itself.
void write_log::install()
{
    counts.clear();
    real_write = (decltype(real_write))host_service_set("DosWrite", (void *)logged_write);
}

void write_log::remove()
{
    host_service_set("DosWrite", (void *)real_write);
}

stream_sum read_to_end(ipcpipe *p, uint32_t chunk)
{
    std::vector<unsigned char> area(chunk);
    stream_sum s;
    while (uint32_t n = _ipcpipe_io(p, chunk, area.data()))
        s.add(area.data(), n);
    return s;
}

// The child signals before its open, because a server's open waits for the client that the parent
// starts only after the signal. Exit codes 3 and 4 tell a failed new from a failed open.
pid_t spawn_reader(const char *name, bool server, result_pipe *out, ready_pipe *ready)
{
    std::string n = name;
    return spawn([=] {
        ipcpipe rec;
        ipcpipe *p = _ipcpipe_new(&rec, n.c_str(), server, 0, nullptr, 0);
        if (!p)
            return 3;
        ready->signal();
        if (!(_ipcpipe_open(p) & 0xFF))
            return 4;
        stream_sum s = read_to_end(p);
        _ipcpipe_close(p);
        _ipcpipe_destroy(p);
        out->send(s.count, s.hash);
        return 0;
    });
}

void PipeTest::TearDown()
{
    fault_reset();
    host_service_set(nullptr, nullptr);
    std::vector<std::string> left = root_objects();
    std::string all;
    for (const std::string &f : left)
        all += f + " ";
    EXPECT_TRUE(left.empty()) << "left under the root: " << all;
}
