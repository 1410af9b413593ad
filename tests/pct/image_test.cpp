// A fixed table file and the answers it must give: the file is bytes in the
// order of memory, so every processor, little- or big-endian, reads the same
// rows and switches from it. The rows are laid so that the word-at-a-time
// searches meet what byte order changes: rows whose status is byte 0 and
// byte 4 of an aligned word, keys that differ from a row in several bytes of
// one word, and two occurrences of a switch inside one aligned word.
#include "pct_test.h"
#include "rodora32.h"
#include "testenv.h"
#include <gtest/gtest.h>

namespace {
// Row k begins at byte 76 k, so its text at 76 k + 1. Row 2's text begins at
// 153: its 15 bytes before the first "/y" put both "/y" at 168 and 172, in the
// one aligned word 168..175, and only the first counts.
const std::vector<trow> ROWS = {
    live("PAYROLL.REPORT.MONTHLY /f 0 /n 0"),       // 0
    live("payroll.report.* /m 0 /l 0"),              // 1
    live("PAYROLL.*.*    /y 0/y 1 /p 0"),            // 2
    live("*.*.* /l 0 /s 2"),                         // 3
    {'x', "ABC.DEF /f 0"},                           // 4: set aside
    live("ABC.DEF /p 0/f 0"),                        // 5
    live("ABC.* /n 0"),                              // 6
    live("*.* /m 0"),                                // 7: row 3 begins with "*.*" too
    live("ONCE.ONLY /s 1"),                          // 8
    {PCT_END, ""},                                   // 9: the end
    live("LATE.ROW /f 0"),                           // 10: never seen
};

struct image_case {
    const char *first, *second, *third;
    uint32_t in;
    int row;                             // the row that applies
    uint32_t out;                        // the flags it gives
};

// In order: the one-shot row fires on its first request with bit 0 only.
const image_case CASES[] = {
    {"PAYROLL", "REPORT", "MONTHLY", 0x3F, 0, 0x34},   // f, n; no /s clears bit 1
    {"payroll", "report", "monthly", 0xFF00003F, 0, 0xFF000034},
    {"Payroll", "Report", "Weekly", 0x3F, 1, 0x0D},    // m, l; bit 1
    {"PAYROLL", "SUMMARY", "X", 0x3F, 2, 0x1039},      // the first /y; /p sets bit 12
    {"INVOICE", "A", "B", 0x3F, 3, 0x1E},              // l; /s 2 clears bit 0
    {"XYZ", "", "Q", 0x3F, 3, 0x1E},                   // "*.*" finds row 3 first
    {"abc", "", "def", 0x3F, 5, 0x103C},               // row 4 is set aside
    {"ABC", "", "GHI", 0x3F, 6, 0x35},
    {"LATE", "", "ROW", 0x3F, 3, 0x1E},                // row 10 lies past the end
    {"ONCE", "", "ONLY", 0x00, 8, 0x00},               // bit 0 clear: /s 1 waits
    {"ONCE", "", "ONLY", 0x01, 8, 0x02},               // fires
    {"ONCE", "", "ONLY", 0x01, 8, 0x00},               // fired: /s 2 from now on
};
} // namespace

TEST(PctImage, the_file_gives_the_same_rows_on_every_processor)
{
    std::string image = table_image(ROWS, false);
    heap_table h(image);
    for (const image_case &c : CASES) {
        SCOPED_TRACE(std::string(c.first) + "." + c.second + "." + c.third);
        EXPECT_EQ(h.row_of(pct_lookup(h.t, c.first, c.second, c.third)), c.row);
        // The byte-at-a-time search of the four tries in turn agrees.
        int row = -1;
        for (int n = 1; n <= 4 && row < 0; n++) {
            char key[PCT_KEYSIZE];
            pct_try_key(n, pct_form_of(c.second), c.first, c.second, c.third, key);
            row = h.row_of(pct_find_entry(h.t, key));
        }
        EXPECT_EQ(row, c.row);
    }
}

TEST(PctImage, the_file_gives_the_same_flags_on_every_processor)
{
    write_table(table_image(ROWS, false));
    std::vector<uint32_t> got = in_child([] {
        std::vector<uint32_t> out;
        for (const image_case &c : CASES)
            out.push_back(_pct_override(c.first, c.second, c.third, c.in));
        return out;
    });
    ASSERT_EQ(got.size(), std::size(CASES));
    for (size_t i = 0; i < std::size(CASES); i++)
        EXPECT_EQ(got[i], CASES[i].out) << CASES[i].first << "." << CASES[i].second << "."
                                       << CASES[i].third << " given 0x" << std::hex << CASES[i].in;
}
