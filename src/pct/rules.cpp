// The switch rules: how a row's switches adjust the caller's flag word.
// A switch is found by plain search of the row's text and its value is the
// character after the one separator. A switch that ends the text has no
// value inside the row: it reads '*' as if absent (nothing past the text's
// terminating zero is read). A text without a terminating zero ends with
// its row, or with the segment for the cut 27th row.
#include "pct/pct.h"
#include <cstring>

namespace {
constexpr uint32_t BIT_MASKS[5] = {PCT_M, PCT_L, PCT_Y, PCT_F, PCT_N};   // "/m" .. "/n"
enum { SW_S = 5, SW_P = 6 };             // places of "/s" and "/p" in PCT_SWITCHES

constexpr struct switch_table {          // place in PCT_SWITCHES of each letter, else -1
    signed char k[256];
    constexpr switch_table() : k()
    {
        for (int c = 0; c < 256; c++)
            k[c] = -1;
        for (int i = 0; PCT_SWITCHES[i]; i++)
            k[(unsigned char)PCT_SWITCHES[i]] = (signed char)i;
    }
} SWITCH_OF;

// Offset in the text of the value of the first occurrence of sw, or -1 when
// sw is absent or that occurrence has no separator and value inside the text
// (the value itself may be the terminating zero: then it reads as 0).
long value_at(const pct_entry *row, size_t room, const char *sw)
{
    const char *t = row->text;
    size_t n = strlen(sw);
    for (size_t i = 0; i + n < room; i++) {
        char c = pct_peek(t + i);
        if (c == 0)
            return -1;
        size_t j = 0;
        while (j < n && (j == 0 ? c : pct_peek(t + i + j)) == sw[j])
            j++;
        if (j < n)
            continue;
        bool inside = pct_peek(t + i + n) != 0 && i + n + 1 < room;
        return inside ? (long)(i + n + 1) : -1;
    }
    return -1;
}

// "/s": '1' fires once for the whole system, on the first request with
// bit 0 set; the swap makes two simultaneous requests fire exactly once.
uint32_t one_shot(pct_entry *row, size_t room, char value, uint32_t flags)
{
    switch (value) {
    case '*':
    case '0':
        return flags & ~PCT_S;
    case '1':
        if (!(flags & PCT_F))
            return flags;
        if (pct_put_switch(row, room, "/s", '1', '2'))
            return (flags | PCT_S) & ~PCT_F;
        // Another request fired it between our read and our swap.
        return pct_get_switch(row, room, "/s") == '2' ? flags & ~PCT_F : flags;
    case '2':
        return flags & ~PCT_F;
    default:
        return flags;
    }
}
} // namespace

char pct_get_switch(const pct_entry *row, size_t room, const char *sw)
{
    long pos = value_at(row, room, sw);
    return pos < 0 ? '*' : pct_peek(row->text + pos);
}

bool pct_put_switch(pct_entry *row, size_t room, const char *sw, char from, char to)
{
    long pos = value_at(row, room, sw);
    if (pos < 0)
        return false;
    char expect = from;
    return __atomic_compare_exchange_n(row->text + pos, &expect, to, false, __ATOMIC_RELAXED,
                                       __ATOMIC_RELAXED);
}

// The rules of value_at for all seven at once: the first "/x" of each,
// whose separator and value lie inside the text, else '*'. The text is
// searched a word at a time for '/' and its terminating zero; the words
// are the aligned ones that hold it, inside the segment, each with its
// first byte lowest (pct_word), so the lowest hit is the first in the text.
void pct_switches(const pct_entry *row, size_t room, char values[7])
{
    const char *t = row->text;
    const char *base = (const char *)((uintptr_t)t & ~(uintptr_t)7);
    size_t skip = (size_t)(t - base), end = room - 2;    // a "/x" begins before t + end
    uint64_t keep = ~0ull << (8 * skip);                 // of the first word: the text's bytes
    unsigned met = 0;                                    // bit k: switch k's first "/x" met
    memset(values, '*', 7);
    for (size_t o = 0; met != 0x7F && o < skip + end; o += 8, keep = ~0ull) {
        uint64_t x = pct_word(base + o);
        uint64_t hits = (~pct_nonzero(x) | ~pct_nonzero(x ^ pct_ones('/'))) & pct_ones(0x80) & keep;
        for (; hits; hits &= hits - 1) {
            size_t i = o + ((unsigned)__builtin_ctzll(hits) >> 3) - skip;
            if (i >= end || pct_peek(t + i) == 0)
                return;
            int k = SWITCH_OF.k[(unsigned char)pct_peek(t + i + 1)];
            if (k < 0 || met >> k & 1)
                continue;
            met |= 1u << k;
            if (pct_peek(t + i + 2) != 0 && i + 3 < room)
                values[k] = pct_peek(t + i + 3);
        }
    }
}

uint32_t pct_apply_rules(pct_table *table, const char *first, const char *second,
                         const char *third, uint32_t flags)
{
    if (pct_peek(table->bytes) == 0)
        return flags;
    pct_entry *row = pct_lookup(table, first, second, third);
    if (!row)
        return flags;
    size_t room = pct_room(table, row);
    char v[7];
    pct_switches(row, room, v);
    for (int k = 0; k < 5; k++)          // "/m", "/l", "/y", "/f", "/n"
        if (v[k] == '0')
            flags &= ~BIT_MASKS[k];
    flags = one_shot(row, room, v[SW_S], flags);
    if (v[SW_P] == '0')
        flags |= PCT_P;
    return flags;
}
