// Several threads of one process at once, each on objects of its own: pipe
// streams with their own buffers, records the library allocates under its
// critical section, the first attach of the override table, thread ids.
// These run under the thread sanitizer too (label "threads").
#include "pct/pct.h"
#include "rodora32.h"
#include "testenv.h"
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
constexpr int THREADS = 6;

// Multiplying by the odd 131 makes the low byte run through all 256 values before it repeats, and
// i >> 10 shifts the pattern at each 1024 bytes: in stream 1, offset 0 gives 37 and offset 1024
// gives 38. The factor 37 sets streams 0 to 5 apart, so bytes from another stream show up.
unsigned char byte_at(int stream, uint32_t i) { return (unsigned char)(stream * 37 + i * 131 + (i >> 10)); }

// One stream between two threads of this process: the server reads.
void stream_pair(int k, std::atomic<int> *bad)
{
    std::string name = "THR" + std::to_string(k);
    std::vector<unsigned char> sbuf(8192), cbuf(4096);
    ipcpipe srv, cli;
    // The server end is made before the writer thread starts, so the client never opens a name
    // that has not been set up yet.
    if (!_ipcpipe_new(&srv, name.c_str(), 1, 0, sbuf.data(), (uint16_t)sbuf.size())) {
        bad->fetch_add(1);
        return;
    }
    // The length differs by stream (300000 for k = 0, 305000 for k = 5) and far exceeds both
    // buffers, so the data must pass through in many pieces.
    const uint32_t total = 300000 + 1000 * k;
    std::thread writer([&] {
        std::vector<unsigned char> v(total);
        for (uint32_t i = 0; i < total; i++)
            v[i] = byte_at(k, i);
        if (!_ipcpipe_new(&cli, name.c_str(), 0, 1, cbuf.data(), (uint16_t)cbuf.size()) ||
            !(_ipcpipe_open(&cli) & 0xFF) || _ipcpipe_io(&cli, total, v.data()) != total)
            bad->fetch_add(1);
        _ipcpipe_close(&cli);
        _ipcpipe_destroy(&cli);
    });
    // The reader asks for 10 bytes more than are sent, so getting exactly total back also checks
    // where the stream ends; that end comes from the writer's close.
    std::vector<unsigned char> got(total + 10);
    if (!(_ipcpipe_open(&srv) & 0xFF) || _ipcpipe_io(&srv, total + 10, got.data()) != total)
        bad->fetch_add(1);
    for (uint32_t i = 0; i < total; i++)
        if (got[i] != byte_at(k, i)) {
            bad->fetch_add(1);
            break;
        }
    // The writer uses this function's locals by reference, so it must be joined before they go out
    // of scope; destroying a joinable std::thread would also end the process.
    writer.join();
    _ipcpipe_close(&srv);
    _ipcpipe_destroy(&srv);
}
} // namespace

TEST(Threads, threads_on_separate_pipes_each_get_their_own_stream)
{
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int k = 0; k < THREADS; k++)
        ts.emplace_back(stream_pair, k, &bad);
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_TRUE(root_objects().size() <= 1u) << "at most the arena of an earlier test";
}

TEST(Threads, records_allocated_by_racing_threads_are_distinct_and_owned)
{
    std::atomic<bool> go{false};
    // Sized before any thread starts, and thread k touches only got[k], so the vectors need no
    // lock.
    std::vector<std::vector<void *>> got(THREADS);
    std::vector<std::thread> ts;
    for (int k = 0; k < THREADS; k++)
        ts.emplace_back([&, k] {
            // Holds early threads back until all are started, so that their allocations overlap.
            while (!go.load())
                ;
            for (int i = 0; i < 40; i++) {
                std::string n = "REC" + std::to_string(k) + "_" + std::to_string(i);
                ipcqueue *q = _ipcqueue_new(nullptr, n.c_str(), 1);
                ipcpipe *p = _ipcpipe_new(nullptr, n.c_str(), 1, 0, nullptr, 0);
                if (q && q->owned == 1)
                    got[k].push_back(q);
                if (p && p->owned == 1)
                    got[k].push_back(p);
                // Held until the end, so that no address can come back.
            }
        });
    go.store(true);
    for (auto &t : ts)
        t.join();
    std::set<void *> all;
    size_t n = 0;
    for (auto &v : got) {
        n += v.size();
        all.insert(v.begin(), v.end());
    }
    // 6 threads times 40 rounds times 2 records is 480; a failed or unowned allocation is not
    // pushed and lowers n.
    EXPECT_EQ(n, (size_t)THREADS * 80);
    // An address handed out twice collapses in the set and makes it smaller than n.
    EXPECT_EQ(all.size(), n);
    for (auto &v : got)
        for (size_t i = 0; i < v.size(); i += 2) {
            _ipcqueue_destroy((ipcqueue *)v[i]);
            _ipcpipe_destroy((ipcpipe *)v[i + 1]);
        }
}

TEST(Threads, racing_threads_attach_the_override_table_once_and_see_it)
{
    std::string dir = test_root();
    for (const char *part : {"drives", "C", "ZAR", "SYSTEM", "VOK"})
        mkdir((dir += std::string("/") + part).c_str(), 0700);
    std::string row(PCT_ROW * 2, '\0');
    // Copies the 23 characters without a terminator; the rest of this row and the whole second row
    // stay zero.
    memcpy(&row[0], " APP.MOD.ITEM /f 0 /p 0", 23);
    int fd = open((dir + "/VOKPCT.VOK").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(write(fd, row.data(), row.size()), (ssize_t)row.size());
    close(fd);
    pid_t k = spawn([] {
        std::atomic<bool> go{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < THREADS; t++)
            ts.emplace_back([&] {
                while (!go.load())
                    ;
                for (int i = 0; i < 200; i++)
                    if (_pct_override("APP", "MOD", "ITEM", 0x7) != 0x1004)
                        wrong++;
            });
        go.store(true);
        for (auto &t : ts)
            t.join();
        // An exit status keeps only 8 bits and wrong can reach 1200, so a raw count of 256 would
        // read as 0.
        return wrong.load() ? 1 : 0;
    });
    EXPECT_EQ(reap(k), 0);
}

TEST(Threads, thread_ids_differ_between_threads_and_stay_put_within_one)
{
    std::vector<uint32_t> ids(THREADS), again(THREADS);
    std::vector<std::thread> ts;
    uint32_t pid = _svc_getpid();
    std::atomic<int> other_pid{0};
    for (int k = 0; k < THREADS; k++)
        ts.emplace_back([&, k] {
            ids[k] = _svc_gettid();
            usleep(1000);
            again[k] = _svc_gettid();
            if (_svc_getpid() != pid)
                other_pid++;
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(ids, again);
    std::set<uint32_t> s(ids.begin(), ids.end());
    // The main thread's id joins the six others, hence THREADS + 1.
    s.insert(_svc_gettid());
    EXPECT_EQ(s.size(), (size_t)THREADS + 1);
    EXPECT_EQ(other_pid.load(), 0);
}
