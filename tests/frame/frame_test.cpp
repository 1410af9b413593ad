// The frame: formatters, names, the storage policy, the byte order.
#include "frame/frame.h"
#include "frame/host.h"
#include "frame/wire.h"
#include <cstring>
#include <gtest/gtest.h>

namespace {
struct fmt_case {
    bool wide;
    uint32_t value;
    int16_t radix, width;
    const char *want;                    // null: the formatter refuses
};

// Digits beyond the width are dropped from the left, so 12345 in width 3 gives 345. A width of
// zero or less succeeds and writes nothing, while radix 1, 37 and -16 are refused.
const fmt_case fmt_cases[] = {
    {false, 7, 10, 3, "007"},
    {false, 12345, 10, 3, "345"},
    {false, 255, 16, 4, "00FF"},
    {false, 65535, 36, 4, "1EKF"},
    {false, 42, 10, 0, ""},
    {false, 42, 10, -3, ""},
    {false, 42, 1, 3, nullptr},
    {false, 42, 37, 3, nullptr},
    {false, 42, -16, 3, nullptr},
    {true, 0xFFFFFFFFu, 16, 8, "FFFFFFFF"},
    {true, 0xFFFFFFFFu, 36, 7, "1Z141Z3"},
    {true, 42, 16, 8, "0000002A"},
    {true, 5, 2, 4, "0101"},
    {true, 1, 1, 4, nullptr},
};

TEST(Frame, formatters_write_exactly_width_digits_and_no_terminator)
{
    for (const fmt_case &c : fmt_cases) {
        char buf[16];
        // The filler shows any write past the width, since buf is longer than the widest case, 8
        // digits.
        memset(buf, '#', sizeof buf);
        char *r = c.wide ? FMTNUM32(c.value, buf, c.radix, c.width)
                         : FMTNUM16((uint16_t)c.value, buf, c.radix, c.width);
        SCOPED_TRACE(testing::Message() << c.value << " radix " << c.radix << " width " << c.width);
        if (!c.want) {
            EXPECT_EQ(r, nullptr);
            // A refusal must leave the buffer as it was.
            EXPECT_EQ(buf[0], '#');
            continue;
        }
        ASSERT_EQ(r, buf);
        size_t n = strlen(c.want);
        EXPECT_EQ(std::string(buf, n), c.want);
        EXPECT_EQ(buf[n], '#');
    }
}

TEST(Frame, names_that_do_not_fit_the_area_are_refused)
{
    char area[FRAME_NAMESIZE];
    ASSERT_TRUE(frame_name(area, "\\PIPE\\VOK\\", "abc", ".PIP"));
    EXPECT_STREQ(area, "\\PIPE\\VOK\\abc.PIP");
    // Prefix and suffix take 10 + 4 characters, so 185 more make 199, or 200 bytes with the
    // terminator. One more is refused.
    std::string fits(185, 'x'), over(186, 'x');
    EXPECT_TRUE(frame_name(area, "\\PIPE\\VOK\\", fits.c_str(), ".PIP"));
    EXPECT_EQ(strlen(area), 199u);
    EXPECT_FALSE(frame_name(area, "\\PIPE\\VOK\\", over.c_str(), ".PIP"));
    // A refused name leaves an empty string, not a cut one.
    EXPECT_STREQ(area, "");
    EXPECT_FALSE(frame_name(area, "\\PIPE\\VOK\\", nullptr, ".PIP"));
}

// crit_entries shows that the section was entered, and crit_depth back at 0 that it was left
// again.
int crit_depth, crit_entries;
uint16_t counting_enter(void)
{
    crit_depth++;
    crit_entries++;
    // Goes to the default directly; a call through the service table would land in this hook
    // again.
    return host_defaults.DosEnterCritSec();
}
uint16_t counting_exit(void)
{
    crit_depth--;
    return host_defaults.DosExitCritSec();
}

TEST(Frame, records_are_the_callers_or_allocated_in_the_critical_section)
{
    struct rec { int x; } mine;
    // Starts at neither 0 nor 1, so the checks prove that frame_record sets it both times.
    uint8_t owned = 9;
    host_service_set("DosEnterCritSec", (void *)counting_enter);
    host_service_set("DosExitCritSec", (void *)counting_exit);
    EXPECT_EQ(frame_record(&mine, sizeof mine, &owned), &mine);
    EXPECT_EQ(owned, 0);
    EXPECT_EQ(crit_entries, 0);
    void *r = frame_record(nullptr, sizeof(rec), &owned);
    EXPECT_EQ(crit_entries, 1);
    EXPECT_EQ(crit_depth, 0);
    // Comes before ASSERT_NE, which leaves the test on failure and would skip this call.
    host_service_set(nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(owned, 1);
    frame_release(r, owned);
    frame_release(&mine, 0);             // caller's storage: never freed
}

TEST(Frame, per_process_data_starts_as_stated)
{
    EXPECT_STREQ(digits, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    EXPECT_EQ(sizeof pipebuf, 65280u);
    EXPECT_EQ(sizeof sysbuf, 65280u);
}

// The bytes each store writes, low first, whatever this machine's order;
// each load gives the value back, one byte to the side as well.
TEST(Frame, words_go_little_endian_at_any_offset)
{
    const unsigned char want[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    // One of the two starts puts the words at odd addresses. The stores cover offsets 0-1, 3-6 and
    // 8-15, so with at = 1 the last byte is b[16], the end of the 17.
    for (unsigned at = 0; at < 2; at++) {
        unsigned char b[9 + 8] = {};
        put_le16(b + at, 0x2301);
        put_le32(b + at + 3, 0x67452301u);
        put_le64(b + at + 8, 0xEFCDAB8967452301ull);
        EXPECT_EQ(memcmp(b + at, want, 2), 0);
        EXPECT_EQ(memcmp(b + at + 3, want, 4), 0);
        EXPECT_EQ(memcmp(b + at + 8, want, 8), 0);
        EXPECT_EQ(le16(b + at), 0x2301);
        EXPECT_EQ(le32(b + at + 3), 0x67452301u);
        EXPECT_EQ(le64(b + at + 8), 0xEFCDAB8967452301ull);
    }
}

TEST(Frame, a_record_header_is_len_then_type)
{
    // Spelled out as bytes, so that a mistake made alike in svc_puthdr and svc_gethdr cannot
    // cancel out. The length 0x8000000C goes low byte first as 0C 00 00 80, top bit included.
    const unsigned char want[SVC_HDRLEN] = {0x0C, 0x00, 0x00, 0x80, 0x02, 0x06, 0x00, 0x00};
    unsigned char b[SVC_HDRLEN];
    svc_puthdr(b, 0x8000000Cu, SVC_TRACE);
    EXPECT_EQ(memcmp(b, want, sizeof b), 0);
    svc_hdr h{};
    // Reads want rather than b, so this check does not depend on what svc_puthdr wrote.
    svc_gethdr(want, &h);
    EXPECT_EQ(h.len, 0x8000000Cu);
    EXPECT_EQ(h.type, SVC_TRACE);
}
} // namespace
