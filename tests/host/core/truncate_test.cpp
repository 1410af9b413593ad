// Files of the root cut short while two processes use what they name: every
// kind of object file, the arena's, .procs and .trace. The files only name
// segments, so both ends go on (or get a code); neither dies of SIGBUS.
#include "frame/host.h"
#include "host/seg/arena.h"
#include "host/core/core.h"
#include "host/info/trace.h"
#include "rodora32.h"
#include "testenv.h"
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {
constexpr int BODY = 100;                // bytes of each queue message
constexpr int MSGS = 20;
constexpr int CHUNK = 1000;              // bytes of each pipe write
constexpr int WRITES = 10;

enum pair_kind { PIPE_PAIR, QUEUE_PAIR, SHRSEG_PAIR };

// One side's steps: set up (after which the side says it is up), then run
// once the file is cut. 0 is success.
struct side {
    int (*setup)(void);
    int (*run)(void);
};

uint16_t srv, cli;                       // the pipe's ends, one per process
ipcqueue owner_q, writer_q;
uint16_t seg_sel;

unsigned char byte_at(int i) { return (unsigned char)(i * 7 + 3); }

// What is left of the service calls after the cut: the process table and
// the trace are read as well.
int looks_work(void)
{
    host_pidinfo pi;
    static unsigned char buf[8192];
    if (DosGetPID(&pi) || DosQProcStatus(buf, sizeof buf) || DosGetTrace(buf, sizeof buf))
        return 30;
    return 0;
}

const side pipe_server = {
    [] {
        if (DosMakeNmPipe("\\PIPE\\CUT", &srv, 0, 1, 0xF000, 0xF000, 0x5000))
            return 1;
        return DosConnectNmPipe(srv) ? 2 : 0;
    },
    [] {
        static unsigned char buf[WRITES * CHUNK];
        int got = 0;
        uint16_t n;
        while (got < WRITES * CHUNK) {
            if (DosRead(srv, buf + got, (uint16_t)(WRITES * CHUNK - got), &n) || n == 0)
                return 3;
            got += n;
        }
        for (int i = 0; i < got; i++)
            if (buf[i] != byte_at(i))
                return 4;
        int rc = looks_work();
        DosClose(srv);
        return rc;
    },
};

const side pipe_client = {
    [] {
        uint16_t action, rc = 231;
        // The server may not have made the pipe yet (2), or be between connections (231).
        for (int i = 0; i < 1000 && (rc = DosOpen("\\PIPE\\CUT", &cli, &action, 0, 0, 1, 1 | 0x40, 0)); i++)
            if (rc == 231)
                DosWaitNmPipe("\\PIPE\\CUT", 100);
            else if (rc == HERR_FILE_NOT_FOUND)
                usleep(1000);
            else
                break;
        return rc ? 1 : 0;
    },
    [] {
        unsigned char buf[CHUNK];
        uint16_t done;
        for (int w = 0; w < WRITES; w++) {
            for (int i = 0; i < CHUNK; i++)
                buf[i] = byte_at(w * CHUNK + i);
            if (DosWrite(cli, buf, CHUNK, &done) || done != CHUNK)
                return 5;
        }
        int rc = looks_work();
        DosClose(cli);
        return rc;
    },
};

// The writer sends one message before the cut, so that the arena exists.
const side queue_owner = {
    [] { return _ipcqueue_new(&owner_q, "cut", 1) ? 0 : 1; },
    [] {
        char buf[BODY];
        uint16_t len;
        if (_ipcqueue_dequeue(&owner_q, &len, buf) != 1 || len != BODY)
            return 2;                    // the message sent before the cut
        for (int m = 0; m < MSGS; m++) {
            if (_ipcqueue_dequeue(&owner_q, &len, buf) != 2 + m || len != BODY)
                return 3;
            for (int i = 0; i < BODY; i++)
                if ((unsigned char)buf[i] != byte_at(m + i))
                    return 4;
        }
        int rc = looks_work();
        _ipcqueue_destroy(&owner_q);
        return rc;
    },
};

const side queue_writer = {
    [] {
        char body[BODY] = {};
        if (!_ipcqueue_new(&writer_q, "cut", 0))
            return 1;
        return _ipcqueue_enqueue(&writer_q, 0, 1, BODY, body) ? 0 : 2;
    },
    [] {
        char body[BODY];
        for (int m = 0; m < MSGS; m++) {
            for (int i = 0; i < BODY; i++)
                body[i] = (char)byte_at(m + i);
            if (!_ipcqueue_enqueue(&writer_q, 0, (uint16_t)(2 + m), BODY, body))
                return 5;
        }
        int rc = looks_work();
        _ipcqueue_destroy(&writer_q);
        return rc;
    },
};

// The segment's first word says the maker has written the rest.
const side shrseg_maker = {
    [] { return DosAllocShrSeg(4096, "\\SHAREMEM\\CUT", &seg_sel) ? 1 : 0; },
    [] {
        unsigned char *p;
        if (DosSegAddr(seg_sel, (void **)&p))
            return 3;
        for (int i = 8; i < 4096; i++)
            p[i] = byte_at(i);
        __atomic_store_n((uint32_t *)p, 1u, __ATOMIC_RELEASE);
        int rc = looks_work();
        return DosFreeSeg(seg_sel) ? 4 : rc;
    },
};

const side shrseg_reader = {
    [] { return DosGetShrSeg("\\SHAREMEM\\CUT", &seg_sel) ? 1 : 0; },
    [] {
        unsigned char *p;
        if (DosSegAddr(seg_sel, (void **)&p))
            return 3;
        uint64_t t0 = now_ms();
        while (!__atomic_load_n((uint32_t *)p, __ATOMIC_ACQUIRE))
            if (now_ms() - t0 > 10000)
                return 6;                // a hang: the maker never wrote
        for (int i = 8; i < 4096; i++)
            if (p[i] != byte_at(i))
                return 4;
        int rc = looks_work();
        return DosFreeSeg(seg_sel) ? 5 : rc;
    },
};

struct cut_case {
    const char *what;
    pair_kind pair;
    char letter;                         // the object file's kind letter, or 0
    const char *file;                    // a file of the root by name, when letter is 0
};
const cut_case cases[] = {
    {"pipe", PIPE_PAIR, HOST_KIND_PIPE, nullptr},
    {"queue", QUEUE_PAIR, HOST_KIND_QUEUE, nullptr},
    {"arena", QUEUE_PAIR, HOST_KIND_ARENA, nullptr},
    {"named shared segment", SHRSEG_PAIR, HOST_KIND_SHRSEG, nullptr},
    {".procs", PIPE_PAIR, 0, ".procs"},
    {".trace", PIPE_PAIR, 0, ".trace"},
};

void cut(const cut_case &c, off_t size)
{
    std::vector<std::string> files;
    if (c.letter) {
        for (const std::string &f : root_objects())
            if (f[0] == c.letter)
                files.push_back(f);
    } else {
        files.push_back(c.file);
    }
    ASSERT_EQ(files.size(), 1u) << c.what;
    ASSERT_EQ(truncate((test_root() + "/" + files[0]).c_str(), size), 0) << c.what;
}

int run_side(const side &s, ready_pipe &up, ready_pipe &go)
{
    int rc = s.setup();
    up.signal(rc ? 'F' : 'R');
    if (rc)
        return 10 + rc;
    return go.wait(20000) ? s.run() : 20;
}

TEST(HostTruncate, a_file_cut_short_under_two_live_ends_ends_neither)
{
    const uint8_t on[HOST_TRACE_FLAGS] = {1};
    ASSERT_EQ(host_trace_set(on), 0);    // the trace is written while the ends run
    for (const cut_case &c : cases) {
        for (off_t size : {(off_t)0, (off_t)4096}) {
            const side *a = c.pair == PIPE_PAIR ? &pipe_server : c.pair == QUEUE_PAIR ? &queue_owner : &shrseg_maker;
            const side *b = c.pair == PIPE_PAIR ? &pipe_client : c.pair == QUEUE_PAIR ? &queue_writer : &shrseg_reader;
            ready_pipe a_up, b_up, a_go, b_go;
            pid_t pa = spawn([&] { return run_side(*a, a_up, a_go); });
            // The pipe's server says it is up only once connected: its client comes first.
            pid_t pb = -1;
            if (c.pair == PIPE_PAIR) {
                pb = spawn([&] { return run_side(*b, b_up, b_go); });
                EXPECT_TRUE(a_up.wait(20000) && a_up.last == 'R') << c.what;
            } else {
                EXPECT_TRUE(a_up.wait(20000) && a_up.last == 'R') << c.what;
                pb = spawn([&] { return run_side(*b, b_up, b_go); });
            }
            EXPECT_TRUE(b_up.wait(20000) && b_up.last == 'R') << c.what;
            cut(c, size);
            a_go.signal();
            b_go.signal();
            int ra = reap(pa), rb = reap(pb);
            EXPECT_EQ(ra, 0) << c.what << " cut to " << size << ": 128 + 7 is SIGBUS";
            EXPECT_EQ(rb, 0) << c.what << " cut to " << size << ": 128 + 7 is SIGBUS";
        }
    }
    const uint8_t off[HOST_TRACE_FLAGS] = {};
    host_trace_set(off);
}

// A file cut or rewritten fails later opens with a code; the object's
// holder goes on.
TEST(HostTruncate, an_open_after_the_cut_fails_with_a_code)
{
    ipcqueue *q = _ipcqueue_new(nullptr, "later", 1);
    ASSERT_NE(q, nullptr);
    std::string file;
    for (const std::string &f : root_objects())
        if (f[0] == HOST_KIND_QUEUE)
            file = f;
    ASSERT_EQ(truncate((test_root() + "/" + file).c_str(), 0), 0);
    int rc = reap(spawn([] {
        uint16_t h, pid;
        return DosOpenQueue(&pid, &h, "\\QUEUES\\VOK\\LATER.QUE") == HERR_BAD_FORMAT ? 0 : 1;
    }));
    EXPECT_EQ(rc, 0) << "a cut queue opened, or the opener was killed";
    EXPECT_NE(_ipcqueue_enqueue_raw(q, 0, 9, 0, 0), 0) << "the holder lost its queue";
    uint16_t len;
    uint32_t addr;
    EXPECT_EQ(_ipcqueue_dequeue_raw(q, &len, &addr), 9);
    _ipcqueue_destroy(q);
}
} // namespace
