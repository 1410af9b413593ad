// The lookup and the switch rules on tables in exactly-2,048-byte heap
// blocks: which row applies for which pieces, and what it does to the flags.
#include "pct_test.h"
#include <gtest/gtest.h>
#include <random>

namespace {
// One table and one request. check compares the row found with row, the returned flags with out
// and, where s_after is set, the "/s" value left in the row after the rules ran. A switch the row
// lacks reads '*', so '*' in s_after also covers a row with no "/s", such as the bare text
// APP.MOD.ITEM.
struct rule_case {
    const char *what;
    std::vector<trow> rows;
    const char *first, *second, *third;
    uint32_t in, out;
    int row;                             // the row that applies, -1 for none
    char s_after;                        // its "/s" value afterwards; 0: not checked
};

// "/s 9" in a row keeps the one-shot step out of the way (any other value: nothing).
const rule_case rule_cases[] = {
    // the four keys, three pieces
    {"try 1: first.second.third", {live("APP.MOD.ITEM /f 0 /s 9")}, "APP", "MOD", "ITEM", 0x3F, 0x3E, 0, 0},
    {"try 2: first.second.*", {live("APP.MOD.* /y 0 /s 9")}, "APP", "MOD", "ITEM", 0x3F, 0x3B, 0, 0},
    {"try 3: first.*.*", {live("APP.*.* /n 0 /s 9")}, "APP", "MOD", "ITEM", 0x3F, 0x37, 0, 0},
    {"try 4: *.*.*", {live("*.*.* /m 0 /s 9")}, "APP", "MOD", "ITEM", 0x3F, 0x2F, 0, 0},
    {"no key finds a row; two-piece rows do not answer three-piece keys",
     {live("AP.MOD.ITEM /f 0"), live("APP.MOD /f 0"), live("APP.ITEM /f 0"), live("*.* /f 0")},
     "APP", "MOD", "ITEM", 0x3F, 0x3F, -1, 0},
    // the most specific key wins whatever the row order
    {"specific after general: try 1",
     {live("*.*.* /m 0 /s 9"), live("APP.*.* /l 0 /s 9"), live("APP.MOD.* /y 0 /s 9"), live("APP.MOD.ITEM /f 0 /s 9")},
     "APP", "MOD", "ITEM", 0x3F, 0x3E, 3, 0},
    {"specific after general: try 2",
     {live("*.*.* /m 0 /s 9"), live("APP.*.* /l 0 /s 9"), live("APP.MOD.* /y 0 /s 9"), live("APP.MOD.ITEM /f 0 /s 9")},
     "APP", "MOD", "OTHER", 0x3F, 0x3B, 2, 0},
    {"specific after general: try 3",
     {live("*.*.* /m 0 /s 9"), live("APP.*.* /l 0 /s 9"), live("APP.MOD.* /y 0 /s 9"), live("APP.MOD.ITEM /f 0 /s 9")},
     "APP", "ZZZ", "OTHER", 0x3F, 0x1F, 1, 0},
    {"specific before general: try 1",
     {live("APP.MOD.ITEM /f 0 /s 9"), live("APP.MOD.* /y 0 /s 9"), live("*.*.* /m 0 /s 9")},
     "APP", "MOD", "ITEM", 0x3F, 0x3E, 0, 0},
    {"two rows of the same key: the first",
     {live("APP.MOD.ITEM /f 0 /s 9"), live("APP.MOD.ITEM /y 0 /s 9")}, "APP", "MOD", "ITEM", 0x3F, 0x3E, 0, 0},
    // two pieces: first.third, first.*, first.*, *.*
    {"two pieces: first.third", {live("APP.MOD.ITEM /y 0 /s 9"), live("APP.ITEM /f 0 /s 9")}, "APP", "", "ITEM", 0x3F, 0x3E, 1, 0},
    {"two pieces: first.*", {live("APP.* /y 0 /s 9")}, "APP", "", "ITEM", 0x3F, 0x3B, 0, 0},
    {"two pieces: first.* finds first.*.*", {live("APP.*.* /n 0 /s 9")}, "APP", "", "ITEM", 0x3F, 0x37, 0, 0},
    {"two pieces: *.* finds *.*.*", {live("*.*.* /m 0 /s 9")}, "APP", "", "ITEM", 0x3F, 0x2F, 0, 0},
    {"two pieces: first.third wins over rows before it",
     {live("*.* /m 0 /s 9"), live("APP.* /y 0 /s 9"), live("APP.ITEM /f 0 /s 9")}, "APP", "", "ITEM", 0x3F, 0x3E, 2, 0},
    // letter case; only A-Z fold
    {"lower-case pieces, upper-case row", {live("APP.MOD.ITEM /f 0 /s 9")}, "app", "mod", "item", 0x3F, 0x3E, 0, 0},
    {"upper-case pieces, lower-case row", {live("app.mod.item /f 0 /s 9")}, "APP", "MOD", "ITEM", 0x3F, 0x3E, 0, 0},
    {"mixed case", {live("aPp.MoD.iTeM /f 0 /s 9")}, "ApP", "mOd", "ItEm", 0x3F, 0x3E, 0, 0},
    {"other characters compare exactly", {live("A[.B^.C@ /f 0 /s 9")}, "a{", "b~", "c`", 0x3F, 0x3F, -1, 0},
    // pieces are cut before the search
    {"pieces cut to 9, 8 and 8", {live("ABCDEFGHI.ABCDEFGH.ABCDEFGH /f 0 /s 9")},
     "ABCDEFGHIJKL", "ABCDEFGHIJ", "ABCDEFGHIJK", 0x3F, 0x3E, 0, 0},
    {"a row with an uncut first piece is not found", {live("ABCDEFGHIJKL.MOD.ITEM /f 0 /s 9")},
     "ABCDEFGHIJKL", "MOD", "ITEM", 0x3F, 0x3F, -1, 0},
    {"two pieces cut to 9 and 8", {live("ABCDEFGHI.ABCDEFGH /f 0 /s 9")}, "ABCDEFGHIJ", "", "ABCDEFGHIJ", 0x3F, 0x3E, 0, 0},
    // prefixes
    {"the key may be a prefix of the row's name", {live("APP.MOD.ABC /f 0 /s 9")}, "APP", "MOD", "AB", 0x3F, 0x3E, 0, 0},
    {"a text shorter than the key does not match", {live("APP.MOD.IT")}, "APP", "MOD", "ITEM", 0x3F, 0x3F, -1, 0},
    // status bytes
    {"a row set aside is skipped", {{'X', "APP.MOD.ITEM /f 0 /s 9"}, live("APP.MOD.ITEM /y 0 /s 9")},
     "APP", "MOD", "ITEM", 0x3F, 0x3B, 1, 0},
    {"rows after set-aside rows still count", {{'#', "ZZZ"}, {'\x01', "APP.MOD.ITEM /y 0"}, live("APP.MOD.ITEM /f 0 /s 9")},
     "APP", "MOD", "ITEM", 0x3F, 0x3E, 2, 0},
    {"a 0 status ends the table", {live("ZZZ.A.B"), {0, "APP.MOD.ITEM /f 0 /s 9"}, live("APP.MOD.ITEM /y 0 /s 9")},
     "APP", "MOD", "ITEM", 0x3F, 0x3F, -1, 0},
    {"a first byte of 0 is an empty table", {{0, "APP.MOD.ITEM /f 0 /s 9"}}, "APP", "MOD", "ITEM", 0x3F, 0x3F, -1, 0},
    // each bit switch
    {"/m 0 clears bit 4", {live("APP.MOD.ITEM /m 0 /s 9")}, "APP", "MOD", "ITEM", 0xFFFFFFFF, 0xFFFFFFEF, 0, 0},
    {"/l 0 clears bit 5", {live("APP.MOD.ITEM /l 0 /s 9")}, "APP", "MOD", "ITEM", 0xFFFFFFFF, 0xFFFFFFDF, 0, 0},
    {"/y 0 clears bit 2", {live("APP.MOD.ITEM /y 0 /s 9")}, "APP", "MOD", "ITEM", 0xFFFFFFFF, 0xFFFFFFFB, 0, 0},
    {"/f 0 clears bit 0", {live("APP.MOD.ITEM /f 0 /s 9")}, "APP", "MOD", "ITEM", 0xFFFFFFFF, 0xFFFFFFFE, 0, 0},
    {"/n 0 clears bit 3", {live("APP.MOD.ITEM /n 0 /s 9")}, "APP", "MOD", "ITEM", 0xFFFFFFFF, 0xFFFFFFF7, 0, 0},
    {"other values leave the bits set", {live("APP.MOD.ITEM /m 1 /l x /y * /f 2 /n A /s 9")},
     "APP", "MOD", "ITEM", 0xFFFFFFFF, 0xFFFFFFFF, 0, 0},
    {"other values leave the bits clear", {live("APP.MOD.ITEM /m 1 /l x /y * /f 2 /n A /s 9")},
     "APP", "MOD", "ITEM", 0, 0, 0, 0},
    {"the separator may be any character", {live("APP.MOD.ITEM /m=0 /l:0 /yx0 /f00 /n/0 /s 9")},
     "APP", "MOD", "ITEM", 0x3F, 0x02, 0, 0},
    {"the character after the switch is always skipped", {live("APP.MOD.ITEM /f0 /s 9")},
     "APP", "MOD", "ITEM", 0x3F, 0x3F, 0, 0},
    {"switch texts are case-sensitive", {live("APP.MOD.ITEM /F 0 /M 0 /s 9")}, "APP", "MOD", "ITEM", 0x3F, 0x3F, 0, 0},
    {"only the first occurrence counts", {live("APP.MOD.ITEM /f 1 /f 0 /s 9")}, "APP", "MOD", "ITEM", 0x3F, 0x3F, 0, 0},
    {"the search covers the key", {live("APP/y:0.MOD.ITEM /s 9")}, "APP/y:0", "MOD", "ITEM", 0x3F, 0x3B, 0, 0},
    // "/p"
    {"/p 0 sets bit 12", {live("APP.MOD.ITEM /p 0 /s 9")}, "APP", "MOD", "ITEM", 0, 0x1000, 0, 0},
    {"/p 0 with bit 12 already set", {live("APP.MOD.ITEM /p 0 /s 9")}, "APP", "MOD", "ITEM", 0x1000, 0x1000, 0, 0},
    {"/p 1 leaves bit 12 clear", {live("APP.MOD.ITEM /p 1 /s 9")}, "APP", "MOD", "ITEM", 0, 0, 0, 0},
    {"/p 1 leaves bit 12 set", {live("APP.MOD.ITEM /p 1 /s 9")}, "APP", "MOD", "ITEM", 0x1000, 0x1000, 0, 0},
    // "/s"
    {"/s 1 with bit 0 fires", {live("APP.MOD.ITEM /s 1")}, "APP", "MOD", "ITEM", 0x1, 0x2, 0, '2'},
    {"/s 1 fires and keeps the other bits", {live("APP.MOD.ITEM /s 1")}, "APP", "MOD", "ITEM", 0xFFFFFFFF, 0xFFFFFFFE, 0, '2'},
    {"/s 1 with bit 0 clear waits", {live("APP.MOD.ITEM /s 1")}, "APP", "MOD", "ITEM", 0x0, 0x0, 0, '1'},
    {"/s 1 with bit 0 clear keeps bit 1", {live("APP.MOD.ITEM /s 1")}, "APP", "MOD", "ITEM", 0x2, 0x2, 0, '1'},
    {"/f 0 comes first: /s 1 then sees bit 0 clear", {live("APP.MOD.ITEM /f 0 /s 1")}, "APP", "MOD", "ITEM", 0x1, 0x0, 0, '1'},
    {"/s 2 clears bit 0", {live("APP.MOD.ITEM /s 2")}, "APP", "MOD", "ITEM", 0x3, 0x2, 0, '2'},
    {"/s 0 clears bit 1", {live("APP.MOD.ITEM /s 0")}, "APP", "MOD", "ITEM", 0x3, 0x1, 0, '0'},
    {"/s * clears bit 1", {live("APP.MOD.ITEM /s *")}, "APP", "MOD", "ITEM", 0x3, 0x1, 0, '*'},
    {"/s absent clears bit 1", {live("APP.MOD.ITEM")}, "APP", "MOD", "ITEM", 0x3, 0x1, 0, '*'},
    {"/s with another value does nothing", {live("APP.MOD.ITEM /s 7")}, "APP", "MOD", "ITEM", 0x3, 0x3, 0, '7'},
    // bits the rules never touch
    {"every switch 0: bits 6-11 and 13-31 as passed", {live("APP.MOD.ITEM /m 0 /l 0 /y 0 /f 0 /n 0 /s 0 /p 0")},
     "APP", "MOD", "ITEM", 0xFFFFEFC0, 0xFFFFFFC0, 0, 0},
    {"every switch 0, all bits set", {live("APP.MOD.ITEM /m 0 /l 0 /y 0 /f 0 /n 0 /s 0 /p 0")},
     "APP", "MOD", "ITEM", 0xFFFFFFFF, 0xFFFFFFC0, 0, 0},
    {"a row without switches clears bit 1 only", {live("APP.MOD.ITEM")}, "APP", "MOD", "ITEM", 0xFFFFFFFF, 0xFFFFFFFD, 0, 0},
    {"no row: the word as passed", {live("ZZZ.A.B /f 0")}, "APP", "MOD", "ITEM", 0xDEADBEEF, 0xDEADBEEF, -1, 0},
};

// The row the four tries find one after the other.
pct_entry *four_scans(pct_table *t, const char *first, const char *second, const char *third)
{
    // The plain reading of the rule, against which pct_lookup is held: a full search per key, most
    // specific first, and the first hit ends it. A row for try 1 thus beats a row for try 4 that
    // stands earlier in the table.
    for (int n = 1; n <= 4; n++) {
        char key[PCT_KEYSIZE];
        pct_try_key(n, pct_form_of(second), first, second, third, key);
        if (pct_entry *e = pct_find_entry(t, key))
            return e;
    }
    return nullptr;
}

// Checks one case on a table to which no rules have been applied yet. The row index comes from the
// caller, since row_of belongs to heap_table. The order inside matters: pct_apply_rules may turn
// "/s 1" into "/s 2", and the switch values are read after it.
void check(const rule_case &c, pct_table *t, int row)
{
    SCOPED_TRACE(c.what);
    EXPECT_EQ(row, c.row);
    EXPECT_EQ(pct_lookup(t, c.first, c.second, c.third), four_scans(t, c.first, c.second, c.third));
    uint32_t out = pct_apply_rules(t, c.first, c.second, c.third, c.in);
    EXPECT_EQ(out, c.out) << std::hex << "in 0x" << c.in << " out 0x" << out;
    // XOR leaves the bits that changed, and the mask drops the seven the rules own. In 0xFFFFEFC0
    // and out 0xFFFFFFC0 differ by 0x1000, bit 12, which belongs to /p; a change in bits 6 to 11
    // would remain and fail.
    EXPECT_EQ((out ^ c.in) & ~(PCT_F | PCT_S | PCT_Y | PCT_N | PCT_M | PCT_L | PCT_P), 0u);
    if (row < 0)
        return;
    pct_entry *e = pct_row(t, (size_t)row);
    char v[7];
    pct_switches(e, pct_room(t, e), v);
    for (int k = 0; k < 7; k++) {
        // v and PCT_SWITCHES share their order: v[k] belongs to the letter at k. Index 5 is "/s",
        // on which the s_after check below relies, so reordering the letters means changing that
        // index too.
        const char sw[3] = {'/', PCT_SWITCHES[k], 0};
        EXPECT_EQ(v[k], pct_get_switch(e, pct_room(t, e), sw)) << sw;
    }
    if (c.s_after) {
        EXPECT_EQ(v[5], c.s_after);
    }
}
} // namespace

TEST(PctRules, rows_found_and_flags_adjusted_as_the_rules_say)
{
    for (const rule_case &c : rule_cases) {
        heap_table h(table_image(c.rows));
        check(c, h.t, h.row_of(pct_lookup(h.t, c.first, c.second, c.third)));
    }
}

TEST(PctRules, one_shot_fires_on_the_first_request_with_bit_0_only)
{
    // The four calls share one table and depend on their order, since the second changes '1' to
    // '2' in the row. After that bit 0 is cleared but bit 1 is left as passed: 0x1 gives 0x0, 0x3
    // gives 0x2.
    heap_table h(table_image({live("APP.MOD.ITEM /s 1")}));
    EXPECT_EQ(pct_apply_rules(h.t, "APP", "MOD", "ITEM", 0x0), 0x0u);   // waits
    EXPECT_EQ(pct_apply_rules(h.t, "APP", "MOD", "ITEM", 0x1), 0x2u);   // fires
    EXPECT_EQ(pct_apply_rules(h.t, "APP", "MOD", "ITEM", 0x1), 0x0u);   // from then on: bit 0 cleared
    EXPECT_EQ(pct_apply_rules(h.t, "APP", "MOD", "ITEM", 0x3), 0x2u);
}

namespace {
struct key_case {
    pct_form form;
    const char *first, *second, *third;
    const char *key;
};
// The cuts at 9, 8 and 8 make the longest three-piece key 9 + 1 + 8 + 1 + 8 = 26 characters, so
// PCT_KEYSIZE must be at least 27 with the zero. The two-piece form leaves out the second piece
// even when one is given, and empty pieces still get their dots.
const key_case key_cases[] = {
    {PCT_THREE_PIECE, "APP", "MOD", "ITEM", "APP.MOD.ITEM"},
    {PCT_TWO_PIECE, "APP", "MOD", "ITEM", "APP.ITEM"},
    {PCT_THREE_PIECE, "ABCDEFGHIJKL", "ABCDEFGHIJ", "ABCDEFGHIJK", "ABCDEFGHI.ABCDEFGH.ABCDEFGH"},
    {PCT_TWO_PIECE, "ABCDEFGHIJKL", "", "ABCDEFGHIJK", "ABCDEFGHI.ABCDEFGH"},
    {PCT_THREE_PIECE, "", "", "", ".."},
    {PCT_TWO_PIECE, "a", "", "", "a."},
};
} // namespace

TEST(PctRules, keys_are_the_cut_pieces_joined_by_dots)
{
    for (const key_case &c : key_cases) {
        char key[PCT_KEYSIZE];
        size_t n = pct_make_key(c.form, c.first, c.second, c.third, key);
        EXPECT_STREQ(key, c.key);
        EXPECT_EQ(n, strlen(c.key));
    }
}

TEST(PctRules, the_four_tries_fall_back_to_stars_in_order)
{
    // A star replaces the last piece first, then the one before it, then the first. With two
    // pieces there is one step fewer, so tries 2 and 3 give the same key "APP.*" and the tries are
    // numbered 1 to 4 in both forms.
    const char *three[] = {"APP.MOD.ITEM", "APP.MOD.*", "APP.*.*", "*.*.*"};
    const char *two[] = {"APP.ITEM", "APP.*", "APP.*", "*.*"};
    for (int n = 1; n <= 4; n++) {
        char key[PCT_KEYSIZE];
        pct_try_key(n, pct_form_of("MOD"), "APP", "MOD", "ITEM", key);
        EXPECT_STREQ(key, three[n - 1]);
        pct_try_key(n, pct_form_of(""), "APP", "", "ITEM", key);
        EXPECT_STREQ(key, two[n - 1]);
    }
}

// Tables and pieces drawn from a few characters, so that rows share long
// prefixes with the key, differ only in case, carry stars where the tries
// put theirs, or end early: the one scan finds what the four scans find.
TEST(PctRules, one_scan_agrees_with_the_four_scans_on_random_tables)
{
    // The fixed seed gives the same tables on each run, so a round number in a failure can be
    // reached again. An added or moved rng() call changes the tables that follow it.
    std::mt19937 rng(20261222);
    const char alphabet[] = "AaBb*.*.Z";
    // Star and dot stand twice, so each is drawn about 2 times in 9. A piece can therefore hold a
    // dot or star of its own and collide with a key's separators and fall-back stars.
    auto draw = [&](size_t max) {
        std::string s;
        for (size_t n = rng() % (max + 1); s.size() < n;)
            s += alphabet[rng() % (sizeof alphabet - 1)];
        return s;
    };
    // Six blanks of eight make about three rows in four live; the last two give a set-aside row
    // and an early end of the table. The braces add no zero at the end, hence the plain sizeof
    // below, unlike the alphabet's.
    const char statuses[] = {' ', ' ', ' ', ' ', ' ', ' ', 'X', 0};
    for (int round = 0; round < 20000; round++) {
        // The maxima of 11, 10 and 10 lie above the cuts at 9, 8 and 8, so pieces that need
        // cutting turn up too. An empty second piece selects the two-piece form: about a quarter
        // of the rounds by choice, some more when draw returns nothing.
        std::string first = draw(11), second = rng() % 4 ? draw(10) : "", third = draw(10);
        std::vector<trow> rows;
        for (size_t r = rng() % (PCT_ROWS + 1); rows.size() < r;) {
            // a fall-back key of our pieces, cut somewhere and changed in one byte, or noise
            char key[PCT_KEYSIZE];
            size_t n = pct_try_key(1 + (int)(rng() % 4), pct_form_of(second.c_str()), first.c_str(),
                                   second.c_str(), third.c_str(), key);
            // About three rows in four start from a key; of these, two in three carry it whole and
            // the rest a prefix of 0 to n characters. The others are noise of up to 30 characters.
            std::string text = rng() % 4 ? std::string(key, rng() % 3 ? n : rng() % (n + 1)) : draw(30);
            // The empty text must be ruled out first, as size() is a divisor below. The new
            // character may equal the old one, which leaves the text as it was.
            if (!text.empty() && rng() % 3 == 0)
                text[rng() % text.size()] = alphabet[rng() % (sizeof alphabet - 1)];
            if (rng() % 2)
                text += " /s 9";
            rows.push_back({statuses[rng() % sizeof statuses], text});
        }
        // The block holds 2,048 bytes: 27 rows of 76 make 2,052, so the last row loses 4 bytes and
        // an end row behind it does not fit.
        heap_table h(table_image(rows, rng() % 2));
        const pct_entry *one = pct_lookup(h.t, first.c_str(), second.c_str(), third.c_str());
        const pct_entry *four = four_scans(h.t, first.c_str(), second.c_str(), third.c_str());
        if (one == four)
            continue;
        std::string shown;               // [status text] of each row, status 0 as '0'
        for (const trow &r : rows)
            shown += "[" + std::string(1, r.status ? r.status : '0') + r.text + "]";
        FAIL() << "round " << round << ": " << first << " / " << second << " / " << third << " in "
               << shown << ": row " << h.row_of(one) << ", four scans row " << h.row_of(four);
    }
}

// Texts of switches, separators, values and zeros, in every row place (the
// cut 27th row included): the one pass agrees with each switch's search.
TEST(PctRules, one_pass_switches_agree_with_the_searches_on_random_rows)
{
    std::mt19937 rng(1222);
    // The doubled slash makes the start of a switch frequent, and 'q' is a letter outside the
    // seven. Long texts often repeat a switch, so both readers must settle on the same occurrence.
    const char alphabet[] = "//mlyfnspq 01";
    for (int round = 0; round < 20000; round++) {
        std::string text;                // often the whole row, now and then a zero
        // About half the texts fill all PCT_TEXT bytes, so unless a zero is drawn (1 character in
        // 40) only the room ends them. The rest are shorter and padded with zeros.
        for (size_t n = rng() % 2 ? PCT_TEXT : rng() % PCT_TEXT; text.size() < n;)
            text += rng() % 40 ? alphabet[rng() % (sizeof alphabet - 1)] : '\0';
        // Live neighbours put a blank, the next row's status, right behind a full text: a read
        // past the row would take it for a separator.
        std::vector<trow> rows(PCT_ROWS, live("A"));
        // For k = 26 the row begins at byte 1,976 and its text at 1,977, which leaves 71 text
        // bytes in the segment instead of 75. The room passed to both readers has to reflect that,
        // or they would run past the block.
        size_t k = rng() % PCT_ROWS;
        rows[k] = live(text);
        heap_table h(table_image(rows, false));
        pct_entry *e = pct_row(h.t, k);
        size_t room = pct_room(h.t, e);
        char v[7];
        pct_switches(e, room, v);
        for (int s = 0; s < 7; s++) {
            const char sw[3] = {'/', PCT_SWITCHES[s], 0};
            ASSERT_EQ(v[s], pct_get_switch(e, room, sw)) << "row " << k << " " << sw << " in " << text;
        }
    }
}
