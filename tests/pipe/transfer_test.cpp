// Buffered transfer across real processes: the batching rule, the byte counts
// a writer hands to DosWrite, what a reader places per call and at the end of
// the stream, and the failure paths through the fault point.
#include "pipe_support.h"
#include <future>
#include <unistd.h>

namespace {
// The parent writes as a client; a child is the reading server end.
class Writer : public PipeTest {
protected:
    result_pipe res;
    ready_pipe ready;
    pid_t child = -1;
    ipcpipe rec;
    ipcpipe *p = nullptr;
    unsigned char small[16];

    void open_writer(const char *name, bool small_buffer = false)
    {
        child = spawn_reader(name, true, &res, &ready);
        ASSERT_TRUE(ready.wait());
        p = _ipcpipe_new(&rec, name, 0, 1, small_buffer ? small : nullptr, small_buffer ? 16 : 0);
        ASSERT_EQ(_ipcpipe_open(p) & 0xFF, 1);
    }
    stream_sum finish()
    {
        fault_reset();
        write_log::remove();
        _ipcpipe_close(p);
        _ipcpipe_destroy(p);
        stream_sum got;
        EXPECT_TRUE(res.recv(&got.count, &got.hash));
        EXPECT_EQ(reap(child), 0);
        return got;
    }
};

struct write_case {
    uint32_t first, second;              // two writes, the first into an empty default buffer
    std::vector<uint16_t> sent;          // DosWrite counts of the second write
    uint16_t held;                       // bufcnt after it
};

const write_case write_cases[] = {
    {0, 65280, {61440}, 3840},
    {0, 200000, {61440, 61440, 61440}, 15680},
    {65000, 1000, {65280}, 720},
    {0, 100, {}, 100},
    {100, 70000, {100, 61440}, 8560},    // buffered bytes go out before a direct write
};

TEST_F(Writer, writes_reach_the_host_in_the_documented_pieces)
{
    open_writer("W1");
    std::vector<unsigned char> v = pattern_bytes(0, 2 * 265280);
    uint64_t off = 0;
    for (const write_case &c : write_cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        EXPECT_EQ(_ipcpipe_io(p, c.first, v.data() + off), c.first);
        off += c.first;
        write_log::install();
        EXPECT_EQ(_ipcpipe_io(p, c.second, v.data() + off), c.second);
        off += c.second;
        EXPECT_EQ(write_log::counts, c.sent);
        EXPECT_EQ(p->bufcnt, c.held);
        EXPECT_EQ(p->bufpos, c.held);
        write_log::remove();
        ASSERT_TRUE(ipcpipe_xfer(p));        // start the next case empty
    }
    EXPECT_EQ(finish(), pattern_sum(0, off)) << "the reader saw the bytes out of order";
}

TEST_F(Writer, count_zero_takes_nothing_and_calls_no_host_service)
{
    open_writer("W2");
    write_log::install();
    EXPECT_EQ(_ipcpipe_io(p, 0, small), 0u);
    EXPECT_TRUE(write_log::counts.empty());
    EXPECT_EQ(finish().count, 0u);
}

TEST_F(Writer, failed_flush_of_a_full_buffer_ends_the_write_and_keeps_the_buffer_whole)
{
    open_writer("W3", true);
    std::vector<unsigned char> v = pattern_bytes(0, 20);
    EXPECT_EQ(_ipcpipe_io(p, 10, v.data()), 10u);
    fault_arm("DosWrite", 1, 109);
    EXPECT_EQ(_ipcpipe_io(p, 10, v.data() + 10), 6u);   // 6 fit, then the flush failed
    EXPECT_TRUE(fault_fired("DosWrite"));
    EXPECT_EQ(p->bufcnt, 16);
    EXPECT_EQ(p->bufpos, 16) << "the next byte still goes behind the bytes held";
    fault_reset();
    EXPECT_EQ(_ipcpipe_io(p, 4, v.data() + 16), 4u);
    EXPECT_EQ(finish(), pattern_sum(0, 20));
}

// A DosWrite that sends the first `part` bytes for real, then fails.
uint16_t (*whole_write)(uint16_t, const void *, uint16_t, uint16_t *);
uint16_t part;
uint16_t partial_write(uint16_t h, const void *buf, uint16_t count, uint16_t *done)
{
    whole_write(h, buf, part < count ? part : count, done);
    return 109;
}

TEST_F(Writer, failed_flush_after_part_went_out_never_sends_a_byte_twice)
{
    open_writer("W6", true);
    std::vector<unsigned char> v = pattern_bytes(0, 20);
    EXPECT_EQ(_ipcpipe_io(p, 10, v.data()), 10u);
    EXPECT_EQ(_ipcpipe_io(p, 6, v.data() + 10), 6u);    // the buffer is full
    part = 6;
    whole_write = (decltype(whole_write))host_service_set("DosWrite", (void *)partial_write);
    EXPECT_EQ(_ipcpipe_io(p, 4, v.data() + 16), 0u);    // the flush failed after 6
    host_service_set("DosWrite", (void *)whole_write);
    EXPECT_EQ(p->bufcnt, 10) << "only the bytes that did not go out stay";
    EXPECT_EQ(p->bufpos, 10);
    EXPECT_EQ(_ipcpipe_io(p, 4, v.data() + 16), 4u);
    EXPECT_EQ(finish(), pattern_sum(0, 20));
}

TEST_F(Writer, failed_flush_before_a_direct_write_is_not_reported)
{
    open_writer("W4", true);
    std::vector<unsigned char> v = pattern_bytes(0, 30);
    EXPECT_EQ(_ipcpipe_io(p, 10, v.data()), 10u);
    fault_arm("DosWrite", 1, 109);
    EXPECT_EQ(_ipcpipe_io(p, 20, v.data() + 10), 20u);  // the direct write decides
    EXPECT_EQ(p->bufcnt, 10);
    // The 20 went ahead of the 10 still held; the close sends those.
    stream_sum want = pattern_sum(10, 20);
    std::vector<unsigned char> first = pattern_bytes(0, 10);
    want.add(first.data(), first.size());
    EXPECT_EQ(finish(), want);
}

TEST_F(Writer, failed_direct_write_is_not_counted)
{
    open_writer("W5");
    std::vector<unsigned char> v = pattern_bytes(0, 200000);
    fault_arm("DosWrite", 2, 109);
    EXPECT_EQ(_ipcpipe_io(p, 200000, v.data()), 61440u);
    EXPECT_EQ(p->bufcnt, 0);
    EXPECT_EQ(finish(), pattern_sum(0, 61440));
}

// The parent reads as the server; a child writes as the client.
class Reader : public PipeTest {
protected:
    ipcpipe *p = nullptr;
    ready_pipe step, go;
    pid_t child = -1;

    // The child writes each size in turn straight to the pipe (its buffer is
    // one byte, so every write is direct), signals step after each and waits
    // for go; after the last go it closes.
    void start(const char *name, std::vector<uint32_t> sizes, unsigned char *buffer = nullptr, uint16_t size = 0)
    {
        p = _ipcpipe_new(nullptr, name, 1, 0, buffer, size);
        ASSERT_NE(p, nullptr);
        std::string n = name;
        child = spawn([=, this] {
            unsigned char tiny[1];
            ipcpipe *w = _ipcpipe_new(nullptr, n.c_str(), 0, 1, tiny, 1);
            if (!(_ipcpipe_open(w) & 0xFF))
                return 1;
            uint64_t off = 0;
            for (uint32_t k : sizes) {
                std::vector<unsigned char> v = pattern_bytes(off, k);
                if (_ipcpipe_io(w, k, v.data()) != k)
                    return 2;
                off += k;
                step.signal();
                char c;
                if (read(go.fd[0], &c, 1) != 1)
                    return 3;
            }
            _ipcpipe_close(w);
            _ipcpipe_destroy(w);
            return 0;
        });
        ASSERT_EQ(_ipcpipe_open(p) & 0xFF, 1);
    }
    void finish()
    {
        fault_reset();
        go.signal();
        EXPECT_EQ(reap(child), 0);
        _ipcpipe_close(p);
        _ipcpipe_destroy(p);
    }
    bool bytes_are(const unsigned char *b, uint64_t from, size_t n)
    {
        return std::vector<unsigned char>(b, b + n) == pattern_bytes(from, n);
    }
};

TEST_F(Reader, reader_gets_nothing_until_the_pipe_is_full)
{
    start("R1", {61439, 1, 100});
    ASSERT_TRUE(step.wait());
    EXPECT_EQ(_ipcpipe_isfull(p), 0) << "61,439 bytes and the writer still there";
    std::vector<unsigned char> area(61440);
    auto read = std::async(std::launch::async, [&] { return _ipcpipe_io(p, 61440, area.data()); });
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    go.signal();                             // one more byte: the pipe is full
    ASSERT_TRUE(step.wait());
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(read.get(), 61440u);
    EXPECT_TRUE(bytes_are(area.data(), 0, 61440));
    // 100 bytes and the writer there: the reader waits for the close.
    go.signal();
    ASSERT_TRUE(step.wait());
    auto rest = std::async(std::launch::async, [&] { return _ipcpipe_io(p, 61440, area.data()); });
    EXPECT_EQ(rest.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    go.signal();                             // the writer closes
    ASSERT_EQ(rest.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(rest.get(), 100u);
    finish();
}

TEST_F(Reader, isfull_at_exactly_61440_and_after_the_writer_closed)
{
    start("R2", {61440, 100});
    ASSERT_TRUE(step.wait());
    EXPECT_EQ(_ipcpipe_isfull(p), 1);
    host_avail av;
    uint16_t n, st;
    unsigned char b;
    ASSERT_EQ(DosPeekNmPipe(p->hpipe, &b, 1, &n, &av, &st), 0);
    EXPECT_EQ(av.pipe, 61440);
    EXPECT_EQ(b, pattern(0));
    std::vector<unsigned char> area(61440);
    EXPECT_EQ(_ipcpipe_io(p, 61440, area.data()), 61440u);
    go.signal();
    ASSERT_TRUE(step.wait());
    EXPECT_EQ(_ipcpipe_isfull(p), 0);
    go.signal();                             // the writer closes with 100 bytes waiting
    EXPECT_EQ(reap(child), 0);
    EXPECT_EQ(_ipcpipe_isfull(p), 1);
    EXPECT_EQ(_ipcpipe_io(p, 61440, area.data()), 100u);
    EXPECT_TRUE(bytes_are(area.data(), 61440, 100));
    EXPECT_EQ(_ipcpipe_io(p, 61440, area.data()), 0u) << "end of stream";
    _ipcpipe_close(p);
    _ipcpipe_destroy(p);
}

TEST_F(Reader, five_bytes_buffered_and_eight_asked_takes_the_next_batch)
{
    static unsigned char buf[61440];
    start("R3", {61440, 61440}, buf, sizeof buf);
    ASSERT_TRUE(step.wait());
    go.signal();
    std::vector<unsigned char> area(61440);
    EXPECT_EQ(_ipcpipe_io(p, 61435, area.data()), 61435u);
    EXPECT_EQ(p->bufcnt - p->bufpos, 5);
    fault_count("DosRead");
    unsigned char eight[8];
    EXPECT_EQ(_ipcpipe_io(p, 8, eight), 8u);
    EXPECT_EQ(fault_calls("DosRead"), 1u);
    EXPECT_TRUE(bytes_are(eight, 61435, 8));
    go.signal();
    EXPECT_EQ(read_to_end(p), pattern_sum(61443, 61437));
    finish();
}

TEST_F(Reader, end_of_stream_mid_call_returns_the_bytes_placed_then_zero)
{
    start("R4", {10});
    ASSERT_TRUE(step.wait());
    go.signal();
    unsigned char b[8];
    EXPECT_EQ(_ipcpipe_io(p, 8, b), 8u);
    EXPECT_EQ(_ipcpipe_io(p, 8, b), 2u);
    EXPECT_TRUE(bytes_are(b, 8, 2));
    EXPECT_EQ(_ipcpipe_io(p, 8, b), 0u);
    EXPECT_EQ(_ipcpipe_io(p, 0, b), 0u);
    finish();
}

TEST_F(Reader, failed_refill_ends_the_read_with_the_bytes_placed)
{
    static unsigned char buf[61440];         // one pipe's worth per batch, whatever the writer does
    start("R5", {61440, 61440}, buf, sizeof buf);
    ASSERT_TRUE(step.wait());
    go.signal();
    std::vector<unsigned char> area(61440);
    ASSERT_EQ(_ipcpipe_io(p, 61435, area.data()), 61435u);
    uint32_t held = p->bufcnt - p->bufpos;
    ASSERT_EQ(held, 5u);
    fault_arm("DosRead", 1, 109);
    std::vector<unsigned char> more(held + 3);
    EXPECT_EQ(_ipcpipe_io(p, held + 3, more.data()), held);
    EXPECT_EQ(p->bufpos, 0);
    EXPECT_EQ(p->bufcnt, 0);
    fault_reset();
    unsigned char three[3];
    EXPECT_EQ(_ipcpipe_io(p, 3, three), 3u) << "the next call refills";
    EXPECT_TRUE(bytes_are(three, 61435 + held, 3));
    go.signal();
    EXPECT_EQ(read_to_end(p).count, 2 * 61440u - 61435 - held - 3);
    finish();
}

uint16_t (*real_read)(uint16_t, void *, uint16_t, uint16_t *);
uint16_t read_then_fail(uint16_t h, void *buf, uint16_t count, uint16_t *done)
{
    real_read(h, buf, count, done);
    return 232;
}

TEST_F(Reader, refill_with_an_error_but_bytes_read_keeps_the_bytes)
{
    start("R6", {200});
    ASSERT_TRUE(step.wait());
    go.signal();
    real_read = (decltype(real_read))host_service_set("DosRead", (void *)read_then_fail);
    unsigned char b[300];
    EXPECT_EQ(_ipcpipe_io(p, 300, b), 200u);
    EXPECT_TRUE(bytes_are(b, 0, 200));
    host_service_set("DosRead", nullptr);
    finish();
}

// A reader waiting for a full pipe sleeps until the writer fills or closes
// it: a second of an idle writer costs a few looks at the pipe, not one
// every 2 ms pause of the refill's loop.
TEST_F(Reader, waiting_for_a_full_pipe_does_not_poll_the_host)
{
    start("R7", {100});
    ASSERT_TRUE(step.wait());
    fault_count("DosPeekNmPipe");
    auto read = std::async(std::launch::async, [&] {
        unsigned char b[100];
        return _ipcpipe_io(p, 100, b);
    });
    usleep(1000000);                         // the writer stays idle meanwhile
    go.signal();                             // then closes
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(read.get(), 100u);
    EXPECT_LT(fault_calls("DosPeekNmPipe"), 50u) << "the reader polled through the idle second";
    finish();
}

TEST(Transfer, isfull_is_true_when_the_pipe_cannot_be_examined)
{
    ipcpipe rec;
    ipcpipe *p = _ipcpipe_new(&rec, "NONE", 0, 0, nullptr, 0);
    ASSERT_NE(p, nullptr);
    fault_arm("DosPeekNmPipe", 1, 230);
    EXPECT_EQ(_ipcpipe_isfull(p), 1);
    fault_reset();
    p->hpipe = 0;                            // no handle at all
    EXPECT_EQ(_ipcpipe_isfull(p), 1);
    _ipcpipe_destroy(p);
}
} // namespace
