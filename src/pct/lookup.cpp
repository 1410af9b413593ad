// Finding the row for an item name: the keys of the four tries, from the
// full name down to "*.*.*"; the scan for the first row that begins with a
// key; and the lookup, which answers all four tries in one scan, comparing
// eight bytes at a time. Every scan stops at the end-of-table row or the
// segment's end; a key is never longer than the text a row can hold, so no
// prefix test reaches past a row either.
#include "pct/pct.h"
#include <cstring>

namespace {
constexpr size_t FIRST_MAX = 9, PIECE_MAX = 8;

size_t append(char *key, size_t n, const char *piece, size_t max)
{
    for (size_t i = 0; i < max && piece[i]; i++)
        key[n++] = piece[i];
    return n;
}

size_t cut_len(const char *piece, size_t max)
{
    size_t n = 0;
    while (n < max && piece[n])
        n++;
    return n;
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

// The full key as aligned words, for texts that start `shift` bytes into an
// aligned word: text byte c matches key byte k when ((c | fold) ^ low) is 0
// under care, fold being 0x20 where k is a letter. Rows are 76 bytes (4 mod
// 8), so their texts start at two alignments only: two such sets serve all.
constexpr size_t KEY_WORDS = 5;          // a shift below 8 and 27 key bytes
struct key_words {
    uint64_t low[KEY_WORDS], fold[KEY_WORDS], care[KEY_WORDS];
    size_t shift;
};

// Both sets at once: k[0] for texts at table + 1 (even rows), k[1] for the
// odd rows, 76 bytes on.
void key_words_of(const pct_table *table, const char *key, size_t n, key_words k[2])
{
    unsigned char b[2][3][8 * KEY_WORDS] = {};           // low, fold, care
    size_t shift[2] = {(uintptr_t)(table->bytes + 1) & 7, (uintptr_t)(table->bytes + 1 + PCT_ROW) & 7};
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)key[i], f = FOLD.bit[c];
        for (int h = 0; h < 2; h++) {
            b[h][0][shift[h] + i] = (unsigned char)(c | f);
            b[h][1][shift[h] + i] = f;
            b[h][2][shift[h] + i] = 0xFF;
        }
    }
    for (int h = 0; h < 2; h++) {
        memcpy(k[h].low, b[h][0], sizeof b[h][0]);
        memcpy(k[h].fold, b[h][1], sizeof b[h][1]);
        memcpy(k[h].care, b[h][2], sizeof b[h][2]);
        k[h].shift = shift[h];
    }
}

// How many leading bytes of text match the key (n when all do). Reads the
// aligned words that hold the key's span of the text: from at most 7 bytes
// before it (the row's status and the end of the row before), 40 in all.
// Most rows differ within the first word: it is tested on its own.
inline size_t common_prefix(const char *text, const key_words &k, size_t n)
{
    const char *base = text - k.shift;
    uint64_t d = ((pct_word(base) | k.fold[0]) ^ k.low[0]) & k.care[0];
    for (size_t j = 1; !d; j++) {
        if (j == KEY_WORDS || !k.care[j])
            return n;
        d = ((pct_word(base + 8 * j) | k.fold[j]) ^ k.low[j]) & k.care[j];
        if (d)
            return 8 * j + (size_t)__builtin_ctzll(d) / 8 - k.shift;
    }
    return (size_t)__builtin_ctzll(d) / 8 - k.shift;
}
} // namespace

static_assert(PCT_KEYSIZE - 1 < PCT_SIZE - (PCT_ROWS - 1) * PCT_ROW - 1,
              "a key fits in the text of every row, the cut one included");
static_assert((PCT_ROWS - 1) * PCT_ROW + 1 + 8 * KEY_WORDS <= PCT_SIZE,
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
    size_t n = append(key, 0, first, FIRST_MAX);
    key[n++] = '.';
    if (form == PCT_THREE_PIECE) {
        n = append(key, n, second, PIECE_MAX);
        key[n++] = '.';
    }
    n = append(key, n, third, PIECE_MAX);
    key[n] = 0;
    return n;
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
    char key[PCT_KEYSIZE];
    size_t n = pct_make_key(form, first, second, third, key);
    key_words k[2];                      // rows 0, 2, 4, ... and rows 1, 3, 5, ...
    key_words_of(table, key, n, k);
    size_t at3 = cut_len(first, FIRST_MAX) + 1;            // after "first."
    size_t at2 = form == PCT_THREE_PIECE ? at3 + cut_len(second, PIECE_MAX) + 1 : at3;
    const char *all = form == PCT_THREE_PIECE ? "*.*.*" : "*.*";
    pct_entry *found[5] = {};
    for (size_t off = 0, odd = 0; off < PCT_SIZE; off += PCT_ROW, odd ^= 1) {
        const char *row = table->bytes + off, *text = row + 1;
        char status = pct_peek(row);
        if (status != PCT_LIVE) {
            if (status == PCT_END)
                break;
            continue;
        }
        size_t p = common_prefix(text, k[odd], n);
        if (p == n)
            return (pct_entry *)row;     // try 1: nothing can beat it
        if (p >= at3) {                  // the first piece matches
            if (!found[2] && p >= at2 && stars_at(text + at2, "*"))
                found[2] = (pct_entry *)row;
            if (!found[3] && form == PCT_THREE_PIECE && stars_at(text + at3, "*.*"))
                found[3] = (pct_entry *)row;
        }
        if (!found[4] && pct_peek(text) == '*' && stars_at(text, all))
            found[4] = (pct_entry *)row;
    }
    return found[2] ? found[2] : found[3] ? found[3] : found[4];
}
