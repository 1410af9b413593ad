// The override table: its layout in the shared segment, the store that
// creates or attaches it, the lookup of a row by item name and the switch
// rules that adjust a flag word. Every read of the table is bounded by the
// 2,048 bytes of the segment and by the row, whatever the file held.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

constexpr size_t PCT_SIZE = 2048;              // the segment: the whole table
constexpr size_t PCT_ROW = 76;                 // one pct_entry
constexpr size_t PCT_TEXT = 75;                // its text, terminating zero included
constexpr size_t PCT_ROWS = (PCT_SIZE + PCT_ROW - 1) / PCT_ROW;   // 27; the last has 72 bytes
constexpr size_t PCT_KEYSIZE = 28;             // 9 + 1 + 8 + 1 + 8 characters and a zero
constexpr char PCT_LIVE = ' ';                 // status of a live row
constexpr char PCT_END = 0;                    // status that ends the table

constexpr const char *PCT_SEGNAME = "\\SHAREMEM\\VOKPCT";
constexpr const char *PCT_FILE = "C:\\ZAR\\SYSTEM\\VOK\\VOKPCT.VOK";

struct pct_entry {
    char status;                               // PCT_LIVE, PCT_END, or set aside
    char text[PCT_TEXT];                       // key, then switches; zero-terminated
};
static_assert(sizeof(pct_entry) == PCT_ROW);

// The segment is page-aligned; the lookup reads it in aligned 8-byte words,
// so a table anywhere else must be 8-aligned too (this type is).
struct alignas(8) pct_table {                  // the segment's bytes, rows back to back
    char bytes[PCT_SIZE];
};

enum pct_form : uint8_t {
    PCT_TWO_PIECE = 2,                         // first.third
    PCT_THREE_PIECE = 3,                       // first.second.third
};

// Flag bits the switches govern.
constexpr uint32_t PCT_F = 0x01, PCT_S = 0x02, PCT_Y = 0x04, PCT_N = 0x08,
                   PCT_M = 0x10, PCT_L = 0x20, PCT_P = 0x1000;

// ---- store (store.cpp) ----
// Creates the shared segment and fills it from the table file, or attaches
// the one another process made. Null when neither works.
pct_table *pct_attach(void);
// The process's table, attached by the first call that succeeds (inside the
// host critical section); null while attaching fails.
pct_table *pct_attached(void);

// ---- lookup (lookup.cpp) ----
// Row k of the table, or null past the segment's end (k >= 27).
pct_entry *pct_row(pct_table *table, size_t k);
// Bytes of row's text inside the segment: 75, or 71 for the cut 27th row.
size_t pct_room(const pct_table *table, const pct_entry *row);
// Writes the key (at most 27 characters, zero-terminated) and returns its length.
size_t pct_make_key(pct_form form, const char *first, const char *second, const char *third,
                    char key[PCT_KEYSIZE]);
// The key of try n (1..4): the pieces with "*" put for the later ones.
size_t pct_try_key(int n, pct_form form, const char *first, const char *second,
                   const char *third, char key[PCT_KEYSIZE]);
pct_form pct_form_of(const char *second);
// First live row whose text begins with key (ASCII letters without regard
// to case), before the end-of-table row and the segment's end; or null.
pct_entry *pct_find_entry(pct_table *table, const char *key);
// The row that applies to the pieces: what pct_find_entry finds for the
// first of the four tries that finds anything (all four in one scan).
pct_entry *pct_lookup(pct_table *table, const char *first, const char *second,
                      const char *third);

// ---- switch rules (rules.cpp) ----
// room: pct_room of the row. The value of the first occurrence of sw, or
// '*' when sw is absent or its value would lie outside the text.
char pct_get_switch(const pct_entry *row, size_t room, const char *sw);
// Replaces the value of sw by to if it still is from, in one atomic step;
// false when sw is absent or its value was no longer from.
bool pct_put_switch(pct_entry *row, size_t room, const char *sw, char from, char to);
// The values of the seven switches, in the order of PCT_SWITCHES, found in
// one pass over the text; each is what pct_get_switch gives for it.
constexpr const char *PCT_SWITCHES = "mlyfnsp";
void pct_switches(const pct_entry *row, size_t room, char values[7]);
uint32_t pct_apply_rules(pct_table *table, const char *first, const char *second,
                         const char *third, uint32_t flags);

// Reads one table byte. Other threads and processes may rewrite "/s" values
// at any moment, so every read of the table is a (relaxed) atomic one.
inline char pct_peek(const char *p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// Eight table bytes as a number whose lowest byte is the first in memory,
// on every processor: the word-at-a-time searches shift and count bits in
// that order. A no-op where the processor is little-endian.
inline uint64_t pct_le(uint64_t x)
{
    if constexpr (std::endian::native == std::endian::big)
        return __builtin_bswap64(x);
    return x;
}

// Aligned 8-byte words of the table, read the same relaxed way, first byte
// lowest; p must be 8-aligned (the table is) and the word inside the table.
typedef uint64_t pct_word_t __attribute__((may_alias));
inline uint64_t pct_word(const char *p)
{
    return pct_le(__atomic_load_n((const pct_word_t *)p, __ATOMIC_RELAXED));
}

// Eight bytes of b.
constexpr uint64_t pct_ones(uint8_t b)
{
    return 0x0101010101010101ull * b;
}

// 0x80 in each byte of x that is not zero, exactly (no carry between bytes).
inline uint64_t pct_nonzero(uint64_t x)
{
    return (((x & pct_ones(0x7F)) + pct_ones(0x7F)) | x) & pct_ones(0x80);
}
