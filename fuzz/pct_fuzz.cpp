// Override lookups over arbitrary table bytes and pieces. The input's first
// 2,048 bytes are the table (zero-filled when shorter), placed in a heap
// block of exactly that size as the segment; the rest is split at zero bytes
// into the three pieces, each in a block of its own length. A read past the
// table or a piece is an AddressSanitizer error; flag bits the rules do not
// govern coming back changed, a row outside the table, or a lookup that
// disagrees with the four scans of the tries (or the one-pass switch values
// with the switch searches), stop the run.
#include "pct/pct.h"
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {
constexpr uint32_t RULE_BITS = PCT_F | PCT_S | PCT_Y | PCT_N | PCT_M | PCT_L | PCT_P;

char *piece_at(const uint8_t **p, const uint8_t *end)
{
    const uint8_t *s = *p;
    const uint8_t *z = s < end ? (const uint8_t *)memchr(s, 0, (size_t)(end - s)) : nullptr;
    size_t n = (size_t)((z ? z : end) - s);
    char *out = (char *)malloc(n + 1);
    if (n)
        memcpy(out, s, n);
    out[n] = 0;
    *p = z ? z + 1 : end;
    return out;
}

void check_row(pct_table *t, pct_entry *row)
{
    if (!row)
        return;
    size_t off = (size_t)((const char *)row - t->bytes);
    if (off % PCT_ROW != 0 || off >= PCT_SIZE || row->status != PCT_LIVE)
        abort();
    size_t room = pct_room(t, row);
    char v[7];
    pct_switches(row, room, v);          // the one pass agrees with each search
    for (int k = 0; k < 7; k++) {
        const char sw[3] = {'/', PCT_SWITCHES[k], 0};
        if (pct_get_switch(row, room, sw) != v[k])
            abort();
    }
    (void)pct_get_switch(row, room, "AB");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto *t = (pct_table *)malloc(PCT_SIZE);
    size_t n = size < PCT_SIZE ? size : PCT_SIZE;
    if (n)
        memcpy(t->bytes, data, n);
    memset(t->bytes + n, 0, PCT_SIZE - n);
    const uint8_t *p = data + n, *end = data + size;
    char *first = piece_at(&p, end), *second = piece_at(&p, end), *third = piece_at(&p, end);

    // The one-scan lookup finds what the four scans in turn find.
    pct_entry *row = pct_lookup(t, first, second, third), *scanned = nullptr;
    check_row(t, row);
    for (int k = 1; k <= 4; k++) {
        char key[PCT_KEYSIZE];
        if (pct_try_key(k, pct_form_of(second), first, second, third, key) >= PCT_KEYSIZE)
            abort();
        pct_entry *e = pct_find_entry(t, key);
        check_row(t, e);
        if (!scanned)
            scanned = e;
    }
    if (row != scanned)
        abort();
    for (uint32_t in : {0u, 1u, 0xFFFFFFFFu, 0x5555AAAAu}) {
        uint32_t out = pct_apply_rules(t, first, second, third, in);
        if ((out ^ in) & ~RULE_BITS)
            abort();
    }
    free(first);
    free(second);
    free(third);
    free(t);
    return 0;
}
