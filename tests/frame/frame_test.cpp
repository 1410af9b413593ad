// The frame: formatters, names, the storage policy.
#include "frame/frame.h"
#include "frame/host.h"
#include <cstring>
#include <gtest/gtest.h>

namespace {
struct fmt_case {
    bool wide;
    uint32_t value;
    int16_t radix, width;
    const char *want;                    // null: the formatter refuses
};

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
        memset(buf, '#', sizeof buf);
        char *r = c.wide ? FMTNUM32(c.value, buf, c.radix, c.width)
                         : FMTNUM16((uint16_t)c.value, buf, c.radix, c.width);
        SCOPED_TRACE(testing::Message() << c.value << " radix " << c.radix << " width " << c.width);
        if (!c.want) {
            EXPECT_EQ(r, nullptr);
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
    std::string fits(185, 'x'), over(186, 'x');
    EXPECT_TRUE(frame_name(area, "\\PIPE\\VOK\\", fits.c_str(), ".PIP"));
    EXPECT_EQ(strlen(area), 199u);
    EXPECT_FALSE(frame_name(area, "\\PIPE\\VOK\\", over.c_str(), ".PIP"));
    EXPECT_STREQ(area, "");
    EXPECT_FALSE(frame_name(area, "\\PIPE\\VOK\\", nullptr, ".PIP"));
}

int crit_depth, crit_entries;
uint16_t counting_enter(void)
{
    crit_depth++;
    crit_entries++;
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
    uint8_t owned = 9;
    host_service_set("DosEnterCritSec", (void *)counting_enter);
    host_service_set("DosExitCritSec", (void *)counting_exit);
    EXPECT_EQ(frame_record(&mine, sizeof mine, &owned), &mine);
    EXPECT_EQ(owned, 0);
    EXPECT_EQ(crit_entries, 0);
    void *r = frame_record(nullptr, sizeof(rec), &owned);
    EXPECT_EQ(crit_entries, 1);
    EXPECT_EQ(crit_depth, 0);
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
} // namespace
