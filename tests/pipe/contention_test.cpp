// Whole pipes written while the writer stays open, read in one call, with
// many pairs at once on two CPUs. A refill must take what the pipe held when
// it began: a read that also takes bytes that arrived meanwhile leaves a
// remainder that never fills the pipe again, and the reader waits for ever.
// Each pair's processes pin themselves to the same two CPUs, so peers run
// interleaved as on a crowded machine; a case that does not finish within
// the generous limit is a hang.
#include "pipe_support.h"
#include <sched.h>
#include <unistd.h>

namespace {
constexpr int PAIRS = 8;
constexpr int ROUNDS = 4;
constexpr int LIMIT_MS = 60000;

struct shape {
    const char *what;
    uint32_t pipes;                      // whole pipes of 61,440 bytes
    uint16_t wbuf;                       // writer's own buffer; 0: the default
    uint32_t piece;                      // bytes per write call; 0: all in one
    uint16_t rbuf;                       // reader's own buffer; 0: the default
    bool server_writes;
};

void PrintTo(const shape &s, std::ostream *os)
{
    *os << s.what;
}

const shape SHAPES[] = {
    {"one pipe, 512-byte writer buffer", 1, 512, 0, 0, true},
    {"two pipes, 512-byte writer buffer", 2, 512, 0, 0, true},
    {"three pipes, 4,096-byte writer buffer", 3, 4096, 0, 0, true},
    {"two pipes, writer buffer of one pipe", 2, PIPE_FULL, 0, 0, true},
    {"two pipes, reader buffer of 65,535", 2, 512, 0, 65535, true},
    {"four pipes in twelve writes of 20,480", 4, 512, 20480, 0, true},
    {"two pipes, the client writing", 2, 512, 0, 0, false},
    {"three pipes, the client writing, reader buffer of 65,535", 3, 4096, 0, 65535, false},
};

// The first two CPUs this process may use (one where there is only one).
void pin_two(void)
{
    cpu_set_t have, two;
    CPU_ZERO(&two);
    if (sched_getaffinity(0, sizeof have, &have) != 0)
        return;
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; c++)
        if (CPU_ISSET(c, &have)) {
            CPU_SET(c, &two);
            n++;
        }
    sched_setaffinity(0, sizeof two, &two);
}

// The writing end: sends the whole stream, keeps its end open until the
// reader says it is done, then closes.
int run_writer(const shape &s, const std::string &name, bool server, ready_pipe *made,
               ready_pipe *done)
{
    pin_two();
    uint32_t total = s.pipes * PIPE_FULL;
    std::vector<unsigned char> own(s.wbuf ? s.wbuf : 1);
    std::vector<unsigned char> data = pattern_bytes(0, total);
    ipcpipe rec;
    ipcpipe *p = _ipcpipe_new(&rec, name.c_str(), server, 1, s.wbuf ? own.data() : nullptr, s.wbuf);
    if (!p)
        return 3;
    if (made)
        made->signal();
    if (!(_ipcpipe_open(p) & 0xFF))
        return 4;
    uint32_t piece = s.piece ? s.piece : total;
    for (uint32_t at = 0; at < total; at += piece)
        if (_ipcpipe_io(p, piece, data.data() + at) != piece)
            return 5;
    if (!done->wait(LIMIT_MS))
        return 6;
    _ipcpipe_close(p);
    _ipcpipe_destroy(p);
    return 0;
}

// The reading end: the whole stream in one call, then "done".
int run_reader(const shape &s, const std::string &name, bool server, ready_pipe *made,
               ready_pipe *done)
{
    pin_two();
    uint32_t total = s.pipes * PIPE_FULL;
    std::vector<unsigned char> own(s.rbuf ? s.rbuf : 1), area(total);
    ipcpipe rec;
    ipcpipe *p = _ipcpipe_new(&rec, name.c_str(), server, 0, s.rbuf ? own.data() : nullptr, s.rbuf);
    if (!p)
        return 3;
    if (made)
        made->signal();
    if (!(_ipcpipe_open(p) & 0xFF))
        return 4;
    uint32_t got = _ipcpipe_io(p, total, area.data());
    done->signal();
    stream_sum sum;
    sum.add(area.data(), got);
    bool same = got == total && sum == pattern_sum(0, total);
    _ipcpipe_close(p);
    _ipcpipe_destroy(p);
    return same ? 0 : 7;
}

struct pair {
    pid_t w, r;
};

pair start_pair(const shape &s, const std::string &name)
{
    ready_pipe made, done;
    bool sw = s.server_writes;
    pid_t srv = spawn([&] {
        return sw ? run_writer(s, name, true, &made, &done) : run_reader(s, name, true, &made, &done);
    });
    made.wait(LIMIT_MS);                 // the client opens an existing pipe
    pid_t cli = spawn([&] {
        return sw ? run_reader(s, name, false, nullptr, &done) : run_writer(s, name, false, nullptr, &done);
    });
    return sw ? pair{srv, cli} : pair{cli, srv};
}

class Contention : public PipeTest, public testing::WithParamInterface<shape> {};

TEST_P(Contention, whole_pipes_read_in_one_call_never_hang)
{
    const shape &s = GetParam();
    for (int round = 0; round < ROUNDS; round++) {
        std::vector<pair> pairs;
        for (int i = 0; i < PAIRS; i++)
            pairs.push_back(start_pair(s, "crowd" + std::to_string(i)));
        int hung = 0, bad = 0;
        uint64_t until = now_ms() + LIMIT_MS;
        for (const pair &pr : pairs)
            for (pid_t pid : {pr.r, pr.w}) {
                uint64_t now = now_ms();
                int rc = reap(pid, now < until ? (int)(until - now) : 1);
                hung += rc == -1;
                bad += rc != 0 && rc != -1;
            }
        ASSERT_EQ(hung, 0) << s.what << ": processes hung in round " << round;
        ASSERT_EQ(bad, 0) << s.what << ": processes failed in round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Pipe, Contention, testing::ValuesIn(SHAPES),
                         [](const testing::TestParamInfo<shape> &i) {
                             return "shape" + std::to_string(i.index);
                         });
} // namespace
