// Helpers of the override table tests: table images built from rows, a
// table in a heap block of exactly 2,048 bytes, the table file under the
// test's root.
#pragma once
#include "pct/pct.h"
#include "testenv.h"
#include <cstdint>
#include <string>
#include <vector>

struct trow {
    char status;                         // ' ' live, 0 end, anything else set aside
    std::string text;                    // bytes of the text, zero-padded to 75 (cut at 75)
};
inline trow live(const std::string &text) { return {' ', text}; }

// Rows back to back, 76 bytes each; with end, an end-of-table row follows.
std::string table_image(const std::vector<trow> &rows, bool end = true);

// The first 2,048 bytes of image (zero-filled after it) in a block of exactly
// that size, so that AddressSanitizer sees any read past the segment.
struct heap_table {
    explicit heap_table(const std::string &image);
    ~heap_table();
    heap_table(const heap_table &) = delete;
    heap_table &operator=(const heap_table &) = delete;
    int row_of(const pct_entry *e) const;   // index of a row, -1 for null
    pct_table *t;
};

std::string table_path();                // <root>/drives/C/ZAR/SYSTEM/VOK/VOKPCT.VOK
void write_table(const std::string &bytes);
void remove_table();
