// Private to the library: one buffer transfer of a pipe endpoint (a flush for
// a writing end, a refill for a reading end). The record readers use it to
// consume a reading end's buffer directly; the record calls use the inline
// helpers below for records that fit the buffer as it stands.
#pragma once
#include "rodora32.h"
#include "frame/codes.h"
#include <cstdint>
#include <cstring>

bool ipcpipe_xfer(ipcpipe *p);

// Room left in a writing end's buffer and unread bytes of a reading end's,
// reckoned as _ipcpipe_io's own first pass reckons them.
inline int ipcpipe_room(const ipcpipe *p) { return p->bufsize - p->bufcnt; }
inline int ipcpipe_unread(const ipcpipe *p) { return p->bufcnt - p->bufpos; }

// Longer copies: out of line, so that the short ones need no frame.
[[gnu::noinline]] inline uint32_t ipcpipe_copy_long(unsigned char *d, const unsigned char *s, uint32_t n)
{
    memcpy(d, s, n);
    return n;
}

// Copies n bytes between a caller's area and a buffer; returns n. Up to 32
// bytes go as two overlapping loads and stores, with no call: a small
// record's payload should not cost a trip to the C library.
inline uint32_t ipcpipe_copy(unsigned char *d, const unsigned char *s, uint32_t n)
{
    if (n > 32)
        return ipcpipe_copy_long(d, s, n);
    if (n >= 16) {
        unsigned char a[16], b[16];
        memcpy(a, s, 16);
        memcpy(b, s + n - 16, 16);
        memcpy(d, a, 16);
        memcpy(d + n - 16, b, 16);
    } else if (n >= 8) {
        uint64_t a, b;
        memcpy(&a, s, 8);
        memcpy(&b, s + n - 8, 8);
        memcpy(d, &a, 8);
        memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, s, 4);
        memcpy(&b, s + n - 4, 4);
        memcpy(d, &a, 4);
        memcpy(d + n - 4, &b, 4);
    } else if (n > 0) {
        unsigned char a = s[0], b = s[n / 2], c = s[n - 1];
        d[0] = a;
        d[n / 2] = b;
        d[n - 1] = c;
    }
    return n;
}
