// Private to the record channel: the header writer the system-record writers
// share, and the pieces of the readers that the tests look at directly.
#pragma once
#include "rodora32.h"
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr uint32_t SVC_HDRLEN = 8;      // len and type, little-endian
constexpr size_t SVC_NUMAREA = 34;      // number text: 32 binary digits, zero, spare
constexpr uint32_t SVC_RDULAREA = 30;   // _svc_rdul reads at most 29 characters

// A header's 8 wire bytes (len, then type, each little-endian) stored and
// loaded as one word where the machine's order allows.
inline void svc_puthdr(unsigned char *at, uint32_t len, uint32_t type)
{
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t w = (uint64_t)type << 32 | len;
        memcpy(at, &w, sizeof w);
    } else {
        for (int i = 0; i < 4; i++) {
            at[i] = (unsigned char)(len >> 8 * i);
            at[4 + i] = (unsigned char)(type >> 8 * i);
        }
    }
}

inline void svc_gethdr(const unsigned char *at, svc_hdr *h)
{
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t w;
        memcpy(&w, at, sizeof w);
        h->len = (uint32_t)w;
        h->type = (uint32_t)(w >> 32);
    } else {
        uint32_t len = 0, type = 0;
        for (int i = 0; i < 4; i++) {
            len |= (uint32_t)at[i] << 8 * i;
            type |= (uint32_t)at[4 + i] << 8 * i;
        }
        h->len = len;
        h->type = type;
    }
}

// Hands a header (len = plen + 8, type) to the endpoint as its own 8-byte
// transfer; the caller sends exactly plen payload bytes after it.
// Returns the count taken, 8 when whole.
uint32_t svc_wrhdr(ipcpipe *p, uint32_t type, uint32_t plen);

// Lowercase digits of value in radix 2..36 into area (SVC_NUMAREA bytes),
// zero-terminated. Returns the digit count, or 0 (area untouched) for a
// radix outside that range.
uint32_t svc_numtext(uint32_t value, uint16_t radix, char *area);

// The signed base-16 conversion _svc_rdul applies: blanks, sign, optional
// 0x, hex digits; a magnitude above 7FFFFFFF gives 7FFFFFFF (negated after '-').
int32_t svc_hextol(const char *text);
