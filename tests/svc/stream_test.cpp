// Whole connections: a long random stream from one client read back record
// by record, several clients served in turn on one channel, and a writer
// whose host transfers fail.
#include "svc/svc.h"
#include "frame/frame.h"
#include "svc_env.h"
#include "testenv.h"
#include "fault.h"
#include <charconv>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>
#include <vector>

namespace {
enum rec_kind { K_DATA, K_TEXT, K_NUM, K_FILE };

struct rec {
    rec_kind kind;
    uint32_t type;
    uint32_t n;                 // data or text bytes
    uint32_t value;             // K_NUM
    uint16_t radix;
    uint64_t seed;              // of the bytes
};

constexpr uint32_t E2E_RECORDS = 100000;
constexpr uint64_t E2E_SEED = 0x5EC0DE;

// Mostly small records, a fifth up to a kilobyte, and one in five hundred
// larger than either end's buffer, read alternately whole and into a file.
rec next_rec(uint64_t *st)
{
    uint64_t a = svc_rand(st), b = svc_rand(st);
    rec r = {K_DATA, (uint32_t)(a >> 32), 0, (uint32_t)b, 16, b};
    unsigned pick = (unsigned)(a % 1000);
    if (pick < 450) {
        r.n = (uint32_t)(b % 65);
    } else if (pick < 700) {
        r.n = (uint32_t)(b % 1025);
    } else if (pick < 820) {
        r.kind = K_TEXT;
        r.n = (uint32_t)(b % 1025);
    } else if (pick < 940) {
        r.kind = K_NUM;
        r.radix = (uint16_t)(pick % 3 == 0 ? 16 : 2 + (b >> 40) % 35);
    } else if (pick < 998) {
        r.kind = K_FILE;
        r.n = (uint32_t)(b % 2049);
    } else {
        r.kind = (a >> 20) & 1 ? K_FILE : K_DATA;
        r.n = FRAME_BUFSIZE + 1 + (uint32_t)(b % 130000);
    }
    return r;
}

void write_rec(ipcpipe *p, const rec &r)
{
    if (r.kind == K_NUM) {
        EXPECT_GT(_svc_wrul(p, r.type, r.value, r.radix), 0u);
        return;
    }
    std::string body = svc_bytes(r.seed, r.n);
    if (r.kind == K_TEXT)
        EXPECT_EQ(_svc_wrtext(p, r.type, body.data(), r.n), 1u);
    else
        EXPECT_EQ(_svc_wrdata(p, r.type, body.data(), r.n), r.n);
}

// The number text by an independent conversion.
std::string num_text(uint32_t v, int radix)
{
    char s[40];
    auto res = std::to_chars(s, s + sizeof s, v, radix);
    return std::string(s, res.ptr);
}

void read_rec(ipcpipe *p, const rec &r, const svc_hdr &h, int fd)
{
    if (r.kind == K_NUM) {
        std::string want = num_text(r.value, r.radix);
        ASSERT_EQ(h.len, want.size() + 9);
        if (r.radix == 16 && r.value <= 0x7FFFFFFFu) {
            EXPECT_EQ(_svc_rdul(p, nullptr, &h), r.value);
            return;
        }
        char s[40];
        EXPECT_EQ(_svc_rdstr(p, s, &h, (uint32_t)want.size() + 1), want.size() + 1);
        EXPECT_EQ(std::string(s), want);
        return;
    }
    std::string want = svc_bytes(r.seed, r.n);
    if (r.kind == K_TEXT)
        want.push_back('\0');
    ASSERT_EQ(h.len, want.size() + 8);
    if (r.kind == K_FILE) {
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        _svc_rdtofile(p, fd, &h);
        EXPECT_TRUE(svc_filedata(fd) == want) << "file payload of " << r.n;
        return;
    }
    std::vector<char> buf(want.size());
    uint32_t size = (uint32_t)buf.size();
    uint32_t got = r.kind == K_TEXT ? _svc_rdstr(p, buf.data(), &h, size)
                                    : _svc_rddata(p, buf.data(), &h, size);
    EXPECT_EQ(got, size);
    if (r.kind == K_TEXT)
        want.back() = '\0';         // stands in for the last byte kept: the same
    EXPECT_TRUE(size == 0 || memcmp(buf.data(), want.data(), size) == 0) << "payload of " << r.n;
}
} // namespace

TEST(SvcStream, hundred_thousand_random_records_read_back_exactly)
{
    auto client = [](ipcpipe *p) {
        uint64_t st = E2E_SEED;
        for (uint32_t i = 0; i < E2E_RECORDS && !testing::Test::HasFailure(); i++)
            write_rec(p, next_rec(&st));
    };
    auto server = [](ipcpipe *p) {
        int fd = svc_tempfile();
        ASSERT_GE(fd, 0);
        uint64_t st = E2E_SEED;
        svc_hdr h;
        for (uint32_t i = 0; i < E2E_RECORDS; i++) {
            rec r = next_rec(&st);
            ASSERT_EQ(_svc_rdhdr(p, &h) & 0xFF, 1) << "record " << i;
            ASSERT_EQ(h.type, r.type) << "record " << i;
            read_rec(p, r, h, fd);
            if (testing::Test::HasFailure())
                FAIL() << "at record " << i;
        }
        EXPECT_EQ(_svc_rdhdr(p, &h) & 0xFF, 0);
        close(fd);
    };
    EXPECT_TRUE(svc_run(30, client, server));
}

// Three clients start together; the channel serves them one after another,
// each connection carrying exactly one client's records in order.
TEST(SvcStream, clients_are_served_one_after_another_on_one_channel)
{
    constexpr int CLIENTS = 3;
    constexpr uint32_t RECORDS = 300;
    std::set<uint32_t> served;
    pid_t s = svc_server(31, [&](ipcpipe *p) {
        svc_hdr h;
        uint32_t who = ~0u, seq = 0;
        while (_svc_rdhdr(p, &h) & 0xFF) {
            if (seq == 0)
                who = h.type;
            ASSERT_EQ(h.type, who) << "two clients in one connection";
            std::string want = svc_bytes(who * 1000 + seq, seq % 500);
            std::vector<char> buf(want.size() + 1);
            ASSERT_EQ(_svc_rddata(p, buf.data(), &h, (uint32_t)buf.size()), want.size());
            ASSERT_EQ(memcmp(buf.data(), want.data(), want.size()), 0);
            seq++;
        }
        EXPECT_EQ(seq, RECORDS) << "client " << who;
        EXPECT_TRUE(served.insert(who).second) << "client " << who << " served twice";
        if (served.size() == CLIENTS) {
            EXPECT_EQ(served, (std::set<uint32_t>{0, 1, 2}));
        }
    }, {}, CLIENTS);
    ASSERT_GT(s, 0);
    pid_t c[CLIENTS];
    for (int k = 0; k < CLIENTS; k++)
        c[k] = svc_client(31, [k](ipcpipe *p) {
            for (uint32_t seq = 0; seq < RECORDS; seq++) {
                std::string b = svc_bytes((uint32_t)k * 1000 + seq, seq % 500);
                _svc_wrdata(p, (uint32_t)k, b.data(), (uint32_t)b.size());
            }
        });
    for (int k = 0; k < CLIENTS; k++)
        EXPECT_EQ(reap(c[k], 3 * SVC_WAIT_MS), 0) << "client " << k;
    EXPECT_EQ(reap(s, SVC_WAIT_MS), 0);
}

// Writers report a failed transfer in their count: a payload that goes to
// the pipe directly, and a text whose zero byte finds the buffer full.
TEST(SvcStream, writers_report_failed_transfers_in_their_count)
{
    std::vector<unsigned char> small(16);
    EXPECT_TRUE(svc_run(32, [](ipcpipe *p) {
        fault_arm("DosWrite", 1, 109, true);
        std::string big(100000, 'x');
        EXPECT_LT(_svc_wrdata(p, 1, big.data(), (uint32_t)big.size()), big.size());
        EXPECT_EQ(_svc_wrtext(p, 2, "12345678", 8), 0u) << "header and text fill the 16 bytes";
        fault_reset();
    }, [](ipcpipe *) {}, {small.data(), 16}));
}
