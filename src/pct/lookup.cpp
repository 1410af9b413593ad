// Finding the row for an item name: the keys of the four tries, from the
// full name down to "*.*.*", and the scan of the table for a row whose text
// begins with a key. The scan stops at the end-of-table row or the segment's
// end; a key is never longer than the text a row can hold, so the prefix
// test never reaches past a row either.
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

inline char fold(char c)
{
    return (unsigned char)(c - 'A') < 26 ? char(c | 0x20) : c;
}

bool begins_with(const char *text, const char *key, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        char c = pct_peek(text + i);     // a zero (short text) never equals a key byte
        if (c != key[i] && fold(c) != fold(key[i]))
            return false;
    }
    return true;
}
} // namespace

static_assert(PCT_KEYSIZE - 1 < PCT_SIZE - (PCT_ROWS - 1) * PCT_ROW - 1,
              "a key fits in the text of every row, the cut one included");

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

// The same form serves all four tries; the first row found applies.
pct_entry *pct_lookup(pct_table *table, const char *first, const char *second,
                      const char *third)
{
    pct_form form = pct_form_of(second);
    char key[PCT_KEYSIZE];
    for (int n = 1; n <= 4; n++) {
        pct_try_key(n, form, first, second, third, key);
        if (pct_entry *row = pct_find_entry(table, key))
            return row;
    }
    return nullptr;
}
