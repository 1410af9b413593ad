// The record stream's bytes as the server end receives them, the channel
// names, the refused set-ups and the identity functions.
#include "svc/svc.h"
#include "svc_env.h"
#include "testenv.h"
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

namespace {
// Both fields go lowest byte first, the length before the type, and the length includes these 8
// bytes: hdr(9, 0x12) gives 09 00 00 00 12 00 00 00.
std::string hdr(uint32_t len, uint32_t type)
{
    std::string s(8, '\0');
    for (int i = 0; i < 4; i++) {
        s[i] = (char)(len >> (8 * i));
        s[4 + i] = (char)(type >> (8 * i));
    }
    return s;
}

// The terms follow the calls in write_formats one for one, so change both together. Literals with
// zero bytes need the s suffix, as a plain C string would end at the first zero. For 0x13, four
// text bytes and the added zero make 8 + 5 = 13.
std::string expected_stream()
{
    using namespace std::string_literals;
    return hdr(8, 0x11)
           + hdr(9, 0x12) + "\0"s
           + hdr(13, 0x13) + "a\0b\0\0"s
           + hdr(10, 0x14) + "0\0"s
           + hdr(17, 0x15) + "ffffffff\0"s
           + hdr(41, 0x16) + std::string(32, '1') + "\0"s
           + hdr(10, 0x18) + "z\0"s
           + hdr(11, 0xA1B2C3D4) + "xyz"
           + "RAW"
           + hdr(10, 0x19) + "hi";
}

void write_formats(ipcpipe *p)
{
    EXPECT_EQ(_svc_wrdata(p, 0x11, "", 0), 0u);
    // A text returns 1 whatever its length, while a number returns its digits plus the zero byte,
    // so 32 binary digits give 33.
    EXPECT_EQ(_svc_wrtext(p, 0x12, "", 0), 1u);
    EXPECT_EQ(_svc_wrtext(p, 0x13, "a\0b\0", 4), 1u);
    EXPECT_EQ(_svc_wrul(p, 0x14, 0, 10), 2u);
    EXPECT_EQ(_svc_wrul(p, 0x15, 0xFFFFFFFFu, 16), 9u);
    EXPECT_EQ(_svc_wrul(p, 0x16, 0xFFFFFFFFu, 2), 33u);
    // Radixes outside 2 to 36 must send nothing at all, which is why type 0x17 is absent from the
    // expected stream.
    for (uint16_t radix : {0, 1, 37, 0xFFFF})
        EXPECT_EQ(_svc_wrul(p, 0x17, 5, radix), 0u) << "radix " << radix;
    EXPECT_EQ(_svc_wrul(p, 0x18, 35, 36), 2u);
    EXPECT_EQ(_svc_wrdata(p, 0xA1B2C3D4, "xyz", 3), 3u);
    EXPECT_EQ(_svc_wrraw(p, "RAW", 3), 3u);
    // Takes the payload size, not the record length: 2 is sent as 10. With the raw bytes after it,
    // this forms an ordinary record.
    EXPECT_EQ(svc_wrhdr(p, 0x19, 2), 8u);
    EXPECT_EQ(_svc_wrraw(p, "hi", 2), 2u);
}
} // namespace

TEST(SvcFormat, records_reach_the_server_byte_for_byte)
{
    std::string want = expected_stream();
    bool ok = svc_run(
        3, write_formats,
        [&](ipcpipe *p) {
            std::string got(want.size(), '\0');
            // Read as plain bytes, because the unframed RAW in the middle would be misread as part
            // of a header.
            ASSERT_EQ(_ipcpipe_io(p, (uint32_t)got.size(), got.data()), got.size());
            EXPECT_EQ(got, want);
            char extra;
            EXPECT_EQ(_ipcpipe_io(p, 1, &extra), 0u) << "bytes beyond the records";
        });
    EXPECT_TRUE(ok);
}

TEST(SvcFormat, number_text_is_lowercase_without_leading_zeros)
{
    struct { uint32_t v; uint16_t radix; const char *want; } cases[] = {
        {0, 10, "0"}, {0, 2, "0"}, {1, 2, "1"}, {255, 16, "ff"}, {0xFFFFFFFFu, 16, "ffffffff"},
        {0xFFFFFFFFu, 36, "1z141z3"}, {4294967295u, 10, "4294967295"}, {100, 10, "100"},
        {35, 36, "z"}, {8, 8, "10"},
    };
    for (auto &c : cases) {
        char area[SVC_NUMAREA];
        // The filler makes a missing zero byte visible, since the text would then run on into the
        // # signs.
        memset(area, '#', sizeof area);
        EXPECT_EQ(svc_numtext(c.v, c.radix, area), strlen(c.want));
        EXPECT_STREQ(area, c.want);
    }
    char area[SVC_NUMAREA];
    memset(area, '#', sizeof area);
    EXPECT_EQ(svc_numtext(9, 37, area), 0u);
    // A refused radix must leave the area as it was, without even an empty string.
    EXPECT_EQ(area[0], '#');
}

TEST(SvcChannel, channel_numbers_name_the_pipe_with_five_digits)
{
    struct { uint16_t chan; const char *want; } cases[] = {
        {0, "\\PIPE\\VOK\\KLOZHIGH\\00000.PIP"},
        {7, "\\PIPE\\VOK\\KLOZHIGH\\00007.PIP"},
        {65535, "\\PIPE\\VOK\\KLOZHIGH\\65535.PIP"},
    };
    for (auto &c : cases) {
        ipcpipe srv{}, cli{};
        ASSERT_EQ(_svc_new(&srv, 0, 0, c.chan, nullptr, 0) & 0xFF, 1) << c.chan;
        EXPECT_STREQ(srv.name, c.want);
        EXPECT_EQ(srv.server, 1);
        // The server end reads and the client end writes; records travel one way only.
        EXPECT_EQ(srv.writer, 0);
        ASSERT_EQ(_svc_new(&cli, 1, 0, c.chan, nullptr, 0) & 0xFF, 1);
        EXPECT_STREQ(cli.name, c.want);
        EXPECT_EQ(cli.server, 0);
        EXPECT_EQ(cli.writer, 1);
        _ipcpipe_destroy(&cli);
        _ipcpipe_destroy(&srv);
    }
}

TEST(SvcChannel, kinds_0_and_1_name_the_same_pipe)
{
    ipcpipe a{}, b{};
    ASSERT_EQ(_svc_new(&a, 0, 0, 9, nullptr, 0) & 0xFF, 1);
    EXPECT_EQ(_svc_new(&b, 0, 1, 9, nullptr, 0) & 0xFF, 0) << "the pipe of kind 0 exists already";
    // The name is filled in even though the creation was refused.
    EXPECT_STREQ(b.name, a.name);
    _ipcpipe_destroy(&a);
    // The same call succeeds once a is gone, so it was the existing pipe that blocked it.
    ASSERT_EQ(_svc_new(&b, 0, 1, 9, nullptr, 0) & 0xFF, 1);
    EXPECT_STREQ(b.name, "\\PIPE\\VOK\\KLOZHIGH\\00009.PIP");
    _ipcpipe_destroy(&b);
}

TEST(SvcChannel, other_kinds_name_the_bare_pipe_for_every_channel)
{
    ipcpipe a{}, b{}, c{};
    ASSERT_EQ(_svc_new(&a, 0, 2, 1, nullptr, 0) & 0xFF, 1);
    EXPECT_STREQ(a.name, "\\PIPE\\VOK\\.PIP");
    // Channels 1 and 500 collide here because these kinds leave the channel number out of the
    // name.
    EXPECT_EQ(_svc_new(&b, 0, 0xFFFF, 500, nullptr, 0) & 0xFF, 0) << "same bare pipe";
    ASSERT_EQ(_svc_new(&c, 1, 3, 65535, nullptr, 0) & 0xFF, 1);
    EXPECT_STREQ(c.name, "\\PIPE\\VOK\\.PIP");
    _ipcpipe_destroy(&c);
    _ipcpipe_destroy(&a);
}

TEST(SvcChannel, unknown_roles_and_missing_objects_are_refused_untouched)
{
    // 0x100 has a zero low byte, so it would pass for role 0 if only that byte were compared.
    for (uint16_t role : {2, 3, 0x100, 0xFFFF}) {
        ipcpipe p;
        // A fixed pattern in the whole object lets memcmp show a write to any byte of it.
        memset(&p, 0x5A, sizeof p);
        ipcpipe before = p;
        EXPECT_EQ(_svc_new(&p, role, 0, 4, nullptr, 0) & 0xFF, 0) << "role " << role;
        EXPECT_EQ(memcmp(&p, &before, sizeof p), 0) << "role " << role;
    }
    EXPECT_EQ(_svc_new(nullptr, 0, 0, 4, nullptr, 0) & 0xFF, 0);
    EXPECT_EQ(_svc_new(nullptr, 1, 0, 4, nullptr, 0) & 0xFF, 0);
    EXPECT_TRUE(root_objects().empty()) << "a refused server end left a pipe behind";
    ipcpipe p{};
    ASSERT_EQ(_svc_new(&p, 0, 0, 4, nullptr, 0) & 0xFF, 1) << "the channel is still free";
    _ipcpipe_destroy(&p);
}

TEST(SvcChannel, client_end_needs_no_server_until_it_opens)
{
    ipcpipe cli{};
    ASSERT_EQ(_svc_new(&cli, 1, 0, 12, nullptr, 0) & 0xFF, 1);
    // The failed open must not spoil the client end, as the same object is opened again below.
    EXPECT_EQ(_svc_open(&cli) & 0xFF, 0) << "no pipe yet";
    pid_t s = svc_server(12, [](ipcpipe *p) {
        svc_hdr h;
        ASSERT_EQ(_svc_rdhdr(p, &h) & 0xFF, 1);
        EXPECT_EQ(h.type, 0x42u);
        // The payload byte was never read, but even so fewer than 8 bytes remain, too few for
        // another header.
        EXPECT_EQ(_svc_rdhdr(p, &h) & 0xFF, 0);
    });
    ASSERT_GT(s, 0);
    // An ASSERT here would leave the test without reaping the server process.
    if (!(_svc_open(&cli) & 0xFF)) {
        reap(s, 0);
        FAIL() << "client could not open once the server was there";
    }
    EXPECT_EQ(_svc_wrdata(&cli, 0x42, "x", 1), 1u);
    EXPECT_EQ(_svc_close(&cli) & 0xFF, 1);
    EXPECT_EQ(reap(s, SVC_WAIT_MS), 0);
}

TEST(SvcChannel, close_reports_true_after_the_server_has_gone)
{
    pid_t s = svc_server(13, [](ipcpipe *) {});
    ASSERT_GT(s, 0);
    ipcpipe cli{};
    ASSERT_EQ(_svc_new(&cli, 1, 0, 13, nullptr, 0) & 0xFF, 1);
    if (!(_svc_open(&cli) & 0xFF)) {
        reap(s, 0);
        FAIL() << "client could not open";
    }
    EXPECT_EQ(_svc_wrdata(&cli, 1, "pending", 7), 7u);
    // Reaped before the close, so the other end is certainly gone when the close runs.
    ASSERT_EQ(reap(s, SVC_WAIT_MS), 0);
    EXPECT_EQ(_svc_close(&cli) & 0xFF, 1);
}

TEST(SvcIdentity, threads_share_the_process_id_and_differ_in_thread_id)
{
    uint32_t pid = _svc_getpid(), tid = _svc_gettid();
    uint32_t opid = 0, otid = 0;
    std::thread t([&] {
        opid = _svc_getpid();
        otid = _svc_gettid();
    });
    t.join();
    EXPECT_NE(pid, 0u);
    EXPECT_EQ(opid, pid);
    // Both threads are alive when their ids are taken, so an id cannot have been reused.
    EXPECT_NE(otid, tid);
    EXPECT_EQ(_svc_gettid(), tid);
    EXPECT_EQ(_svc_availchan(), 0);
}
