// Tables the file may hold whatever its writer meant: rows without a
// terminating zero, switches at the very end of a row or of the segment, the
// 27th row cut by the segment's end. Every table lives in a heap block of
// exactly 2,048 bytes, so a read past it is an AddressSanitizer error.
#include "pct_test.h"
#include <gtest/gtest.h>

namespace {
std::string pad(std::string s, size_t n, char c = 'x')
{
    s.resize(n, c);
    return s;
}

// A text with zero bytes in it, as written.
template <size_t N> std::string bytes(const char (&s)[N])
{
    return std::string(s, N - 1);
}

// 26 rows set aside, then row 27 (its first 72 bytes inside the segment).
std::vector<trow> behind_26(const std::string &last)
{
    std::vector<trow> rows(26, trow{'x', "APP.MOD.ITEM /f 0"});
    rows.push_back(live(last));
    return rows;
}

struct bound_case {
    const char *what;
    std::vector<trow> rows;
    bool end;                            // an end-of-table row after the rows
    uint32_t in, out;
    int row;
};

// The byte after each row's text is the next row's status: ' ' or '0' there
// is what a read past the row would take for a separator or a value.
const bound_case bound_cases[] = {
    {"a row without a zero ends with the row",
     {live(pad("APP.MOD.ITEM /n 0 /s 9", 73) + "/y"), live("0ZZ.A.B")}, true, 0x3F, 0x37, 0},
    {"a separator at the row's last byte: no value inside the row",
     {live(pad("APP.MOD.ITEM /n 0 /s 9", 72) + "/y "), {'0', "ZZZ"}}, true, 0x3F, 0x37, 0},
    {"a switch that ends the text reads '*'",
     {live(bytes("APP.MOD.ITEM /n 0 /s 9 /y\0" "0"))}, true, 0x3F, 0x37, 0},
    {"/s ending the text reads '*' and clears bit 1",
     {live(bytes("APP.MOD.ITEM /s\0" "1"))}, true, 0x3, 0x1, 0},
    {"/s and its separator ending the text read the zero: nothing",
     {live(bytes("APP.MOD.ITEM /s \0" "1"))}, true, 0x3, 0x3, 0},
    {"a value at the row's last byte is read", {live(pad("APP.MOD.ITEM /s 9", 71) + "/y 0")}, true, 0x3F, 0x3B, 0},
    {"the 27th row is searched and applied", behind_26("APP.MOD.ITEM /f 0 /s 9"), false, 0x3F, 0x3E, 26},
    {"the 27th row without a zero ends with the segment", behind_26(pad("APP.MOD.ITEM /y 0 /s 9", 69) + "/f"),
     false, 0x3F, 0x3B, 26},
    {"a value at the segment's last byte is read", behind_26(pad("APP.MOD.ITEM /s 9", 67) + "/f 0"), false, 0x3F, 0x3E, 26},
    {"a switch past the segment's end is not seen", behind_26(pad("APP.MOD.ITEM /y 0 /s 9", 71) + "/f 0"),
     false, 0x3F, 0x3B, 26},
    {"26 live rows and an open 27th: no match, no end row",
     [] {
         std::vector<trow> r(26, live(pad("", 75, 'a')));
         r.push_back(live(pad("", 75, 'a')));
         return r;
     }(),
     false, 0x3F, 0x3F, -1},
};
} // namespace

TEST(PctBounds, reads_stop_at_the_row_and_the_segment)
{
    for (const bound_case &c : bound_cases) {
        SCOPED_TRACE(c.what);
        heap_table h(table_image(c.rows, c.end));
        EXPECT_EQ(h.row_of(pct_lookup(h.t, "APP", "MOD", "ITEM")), c.row);
        EXPECT_EQ(pct_apply_rules(h.t, "APP", "MOD", "ITEM", c.in), c.out);
    }
}

TEST(PctBounds, one_shot_at_the_last_byte_of_a_row_and_of_the_segment)
{
    for (bool last_row : {false, true}) {
        std::string text = last_row ? pad("APP.MOD.ITEM", 67) + "/s 1" : pad("APP.MOD.ITEM", 71) + "/s 1";
        heap_table h(table_image(last_row ? behind_26(text) : std::vector<trow>{live(text)}, !last_row));
        EXPECT_EQ(pct_apply_rules(h.t, "APP", "MOD", "ITEM", 0x1), 0x2u);
        EXPECT_EQ(h.t->bytes[last_row ? PCT_SIZE - 1 : PCT_ROW - 1], '2');
        EXPECT_EQ(pct_apply_rules(h.t, "APP", "MOD", "ITEM", 0x1), 0x0u);
    }
}

TEST(PctBounds, a_segment_of_one_repeated_byte_matches_nothing_or_stays_inside)
{
    for (int b : {0x20, 'A' + 0, '.' + 0, '*' + 0, '/' + 0, 0xFF}) {
        std::string image(PCT_SIZE, (char)b);
        heap_table h(image);
        SCOPED_TRACE(b);
        uint32_t out = pct_apply_rules(h.t, "A", "B", "C", 0xFFFFFFFF);
        EXPECT_EQ(pct_lookup(h.t, "A", "B", "C"), nullptr);
        EXPECT_EQ(out, 0xFFFFFFFFu);
        // Pieces made of the byte itself (rows are live only for ' ').
        std::string piece(8, (char)b);
        out = pct_apply_rules(h.t, piece.c_str(), "", piece.c_str(), 0xFFFFFFFF);
        EXPECT_EQ(out, 0xFFFFFFFFu);
    }
}

TEST(PctBounds, switch_values_outside_the_text_are_never_written)
{
    // "/s" ends the text; the zero, and the '1' after it, stay as they are.
    heap_table h(table_image({live(bytes("APP.MOD.ITEM /s\0" "1"))}));
    pct_entry *row = pct_row(h.t, 0);
    EXPECT_FALSE(pct_put_switch(row, pct_room(h.t, row), "/s", '1', '2'));
    EXPECT_FALSE(pct_put_switch(row, pct_room(h.t, row), "/q", '1', '2'));
    EXPECT_EQ(row->text[15], 0);
    EXPECT_EQ(row->text[16], '1');
}
