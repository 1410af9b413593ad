// Finding the row for an item name: the keys of the four tries, from the
// full name down to "*.*.*"; the scan for the first row that begins with a
// key; and the lookup, which answers all four tries in one scan, comparing
// eight bytes at a time and looking closer only at rows that may answer.
// Every scan stops at the end-of-table row or the segment's end; a key is
// never longer than the text a row can hold, so no prefix test reaches past
// a row either.
#include "pct/pct.h"
#include <cstring>

namespace {
constexpr size_t FIRST_MAX = 9, PIECE_MAX = 8;

// The piece cut to MAX characters, put at key + n.
template <size_t MAX>
size_t append(char *key, size_t n, const char *piece)
{
#pragma GCC unroll 9
    for (size_t i = 0; i < MAX; i++) {
        if (!piece[i])
            return n + i;
        key[n + i] = piece[i];
    }
    return n + MAX;
}

constexpr struct fold_table {            // 0x20 for the letters A-Z and a-z
    unsigned char bit[256];
    constexpr fold_table() : bit()
    {
        for (int c = 'A'; c <= 'Z'; c++)
            bit[c] = bit[c | 0x20] = 0x20;
    }
} FOLD;

bool begins_with(const char *text, const char *key, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)pct_peek(text + i), k = (unsigned char)key[i];
        if ((c | FOLD.bit[c]) != (k | FOLD.bit[k]))
            return false;                // also at a zero: no key byte is 0
    }
    return true;
}

// Stars and dots compare exactly.
bool stars_at(const char *text, const char *pattern)
{
    for (; *pattern; pattern++, text++)
        if (pct_peek(text) != *pattern)
            return false;
    return true;
}

// The row's status and the full key as words. Rows are 76 bytes (4 mod 8)
// and the table is 8-aligned, so a row's status byte is byte 0 or byte 4
// of an aligned word: rows 0, 2, 4, ... and rows 1, 3, 5, ... The words of
// the odd rows are put together from two aligned ones. A row's bytes c
// match the status ' ' and the key's bytes k when ((c | fold) ^ low) is 0
// under care, fold being 0x20 where k is a letter. The status and the key
// are 28 bytes at most: 4 words. Every word holds its first byte lowest
// (pct_word, pct_le), so the first byte that differs is the lowest set one.
constexpr size_t KEY_WORDS = 4;

struct scan {
    uint64_t low[KEY_WORDS], fold[KEY_WORDS], care[KEY_WORDS];
    size_t n;                            // the key's length
    size_t at3, at2;                     // after "first.", after "first.second."
    uint64_t may[5];                     // by try, 2 to 4: see may_find
    bool three;                          // three-piece form
};

// 0x20 in each byte that is an ASCII letter.
inline uint64_t letters(uint64_t x)
{
    uint64_t t = (x | pct_ones(0x20)) & pct_ones(0x7F);
    uint64_t ge_a = t + pct_ones(0x80 - 'a'), gt_z = t + pct_ones(0x80 - 'z' - 1);
    return ((ge_a & ~gt_z & ~x) & pct_ones(0x80)) >> 2;
}

// Word j of the row whose status is byte S of the aligned word at w.
template <size_t S>
inline uint64_t row_word(const char *w, size_t j)
{
    if (S == 0)
        return pct_word(w + 8 * j);
    return pct_word(w + 8 * j) >> 32 | pct_word(w + 8 * j + 8) << 32;
}

// How many leading bytes of the status and key the row's bytes match: 0
// for a row that is not live, n + 1 when the row begins with the key. Reads
// 32 bytes from the status, or 40 from 4 bytes before it: inside the pair
// of rows.
template <size_t S>
inline size_t common_prefix(const char *w, const scan &s)
{
#pragma GCC unroll 4
    for (size_t j = 0; j < KEY_WORDS; j++) {
        uint64_t d = ((row_word<S>(w, j) | s.fold[j]) ^ s.low[j]) & s.care[j];
        if (d)
            return 8 * j + ((unsigned)__builtin_ctzll(d) >> 3);
    }
    return s.n + 1;
}

// A row's common prefix p tells which tries may find it, as bit p of a
// word. Try 1 needs p = n + 1. A row whose text shares q = p - 1 bytes with
// the key can begin with "first.*.*" (try 3) only if q = at3, or if q > at3
// and the key's own byte there is '*'; likewise "first.second.*" (try 2) at
// at2, and "*.*.*" (try 4) at 0. In the two-piece form try 3 is try 2.
uint64_t may_find(size_t at, bool star, size_t n)
{
    return ((2ull << (star ? n : 0)) - 1) << (at + 1);
}

// The prefixes worth a closer look: a row that is not live, try 1, and the
// tries that have not found their row yet.
uint64_t watched(const scan &s, const pct_entry *const found[5])
{
    return 1 | 1ull << (s.n + 1) | (found[2] ? 0 : s.may[2]) | (found[3] ? 0 : s.may[3]) |
           (found[4] ? 0 : s.may[4]);
}

// A closer look at a row with a watched prefix p; true when the scan is
// over: the end of the table, or a row that answers try 1. found[t] is the
// first row that try t finds.
bool take(const char *row, size_t p, const scan &s, const pct_entry *found[5], uint64_t *watch)
{
    if (p == 0)                          // not live
        return pct_peek(row) == PCT_END;
    const char *text = row + 1;
    if (p == s.n + 1) {
        found[1] = (const pct_entry *)row;
        return true;
    }
    uint64_t bit = 1ull << p;
    if (!found[2] && (bit & s.may[2]) && pct_peek(text + s.at2) == '*')
        found[2] = (const pct_entry *)row;
    if (!found[3] && (bit & s.may[3]) && stars_at(text + s.at3, "*.*"))
        found[3] = (const pct_entry *)row;
    if (!found[4] && (bit & s.may[4]) && stars_at(text, s.three ? "*.*.*" : "*.*"))
        found[4] = (const pct_entry *)row;
    *watch = watched(s, found);
    return false;
}

// One row. Most rows match neither the first piece nor begin with a star:
// a word compare or two, a bit test and, when the first byte of the text
// differs, a look at it (only try 4 watches p = 1).
template <size_t S>
inline bool visit(const char *row, const scan &s, const pct_entry *found[5], uint64_t *watch)
{
    size_t p = common_prefix<S>(row - S, s);
    if (!(*watch >> p & 1))
        return false;
    if (p == 1 && pct_peek(row + 1) != '*')
        return false;
    return take(row, p, s, found, watch);
}

// The key as pct_make_key writes it, and where the pieces after the first
// begin in it.
size_t key_of(pct_form form, const char *first, const char *second, const char *third,
              char *key, size_t *at3, size_t *at2)
{
    size_t n = append<FIRST_MAX>(key, 0, first);
    key[n++] = '.';
    *at3 = *at2 = n;
    if (form == PCT_THREE_PIECE) {
        n = append<PIECE_MAX>(key, n, second);
        key[n++] = '.';
        *at2 = n;
    }
    n = append<PIECE_MAX>(key, n, third);
    key[n] = 0;
    return n;
}
} // namespace

static_assert(PCT_KEYSIZE - 1 < PCT_SIZE - (PCT_ROWS - 1) * PCT_ROW - 1,
              "a key fits in the text of every row, the cut one included");
static_assert(PCT_KEYSIZE <= 8 * KEY_WORDS, "the status and a key of 27 fit in the words");
static_assert((PCT_ROWS - 1) * PCT_ROW + 8 * KEY_WORDS <= PCT_SIZE,
              "the words read for the cut 27th row stay inside the segment");
static_assert(alignof(pct_table) == 8 && PCT_ROW % 8 == 4);

pct_entry *pct_row(pct_table *table, size_t k)
{
    return k < PCT_ROWS ? (pct_entry *)(table->bytes + k * PCT_ROW) : nullptr;
}

size_t pct_room(const pct_table *table, const pct_entry *row)
{
    size_t left = (size_t)(table->bytes + PCT_SIZE - row->text);
    return left < PCT_TEXT ? left : PCT_TEXT;
}

size_t pct_make_key(pct_form form, const char *first, const char *second, const char *third,
                    char key[PCT_KEYSIZE])
{
    size_t at3, at2;
    return key_of(form, first, second, third, key, &at3, &at2);
}

size_t pct_try_key(int n, pct_form form, const char *first, const char *second,
                   const char *third, char key[PCT_KEYSIZE])
{
    return pct_make_key(form, n >= 4 ? "*" : first, n >= 3 ? "*" : second,
                        n >= 2 ? "*" : third, key);
}

pct_form pct_form_of(const char *second)
{
    return second[0] ? PCT_THREE_PIECE : PCT_TWO_PIECE;
}

pct_entry *pct_find_entry(pct_table *table, const char *key)
{
    size_t n = strlen(key);
    for (size_t off = 0; off < PCT_SIZE; off += PCT_ROW) {
        char status = pct_peek(table->bytes + off);
        if (status == PCT_END)
            return nullptr;
        if (status == PCT_LIVE && begins_with(table->bytes + off + 1, key, n))
            return (pct_entry *)(table->bytes + off);
    }
    return nullptr;
}

// The four tries in one scan. Every fall-back key is a prefix of the full
// key followed by stars: first.second.* shares "first.second." with it and
// first.*.* shares "first.", so a row's common prefix with the full key and
// a look at the bytes after it tell which keys the row begins with. The
// result is the row that the four scans of pct_find_entry in turn would
// find: the first row of the lowest try that has one.
pct_entry *pct_lookup(pct_table *table, const char *first, const char *second,
                      const char *third)
{
    pct_form form = pct_form_of(second);
    scan s;
    s.three = form == PCT_THREE_PIECE;
    uint64_t w[KEY_WORDS] = {};          // the status ' ' and the key
    char *key = (char *)w;
    key[0] = PCT_LIVE;
    s.n = key_of(form, first, second, third, key + 1, &s.at3, &s.at2);
    for (size_t j = 0; j < KEY_WORDS; j++) {
        uint64_t k = pct_le(w[j]);
        s.fold[j] = letters(k);
        s.low[j] = k | s.fold[j];
        s.care[j] = (pct_nonzero(k) >> 7) * 0xFF;
    }
    s.may[2] = may_find(s.at2, key[1 + s.at2] == '*', s.n);
    s.may[3] = s.three ? may_find(s.at3, key[1 + s.at3] == '*', s.n) : 0;
    s.may[4] = may_find(0, key[1] == '*', s.n);
    const pct_entry *found[5] = {};
    uint64_t watch = watched(s, found);
    const char *b = table->bytes;
    for (size_t off = 0; off < PCT_SIZE; off += 2 * PCT_ROW) {             // a pair of rows
        if (visit<0>(b + off, s, found, &watch) || off + PCT_ROW >= PCT_SIZE ||
            visit<4>(b + off + PCT_ROW, s, found, &watch))
            break;
    }
    const pct_entry *row = found[1] ? found[1] : found[2] ? found[2] : found[3] ? found[3] : found[4];
    return (pct_entry *)row;
}
