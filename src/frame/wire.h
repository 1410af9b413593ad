// The byte order of everything handed between processes: numbers are
// little-endian at byte offsets, whatever the machine's own order. The
// record header, the process-status and trace data (procstatus.h) and the
// tools' decoders all load and store through these.
#pragma once
#include "rodora32.h"
#include <bit>
#include <cstdint>
#include <cstring>

// A whole word is copied and, on a big-endian machine, its bytes turned:
// one load or store where the machine's order is already the wire's.
inline uint16_t le16(const unsigned char *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return std::endian::native == std::endian::little ? v : __builtin_bswap16(v);
}
inline uint32_t le32(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return std::endian::native == std::endian::little ? v : __builtin_bswap32(v);
}
inline uint64_t le64(const unsigned char *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return std::endian::native == std::endian::little ? v : __builtin_bswap64(v);
}

inline void put_le16(unsigned char *p, uint16_t v)
{
    if constexpr (std::endian::native != std::endian::little)
        v = __builtin_bswap16(v);
    memcpy(p, &v, sizeof v);
}
inline void put_le32(unsigned char *p, uint32_t v)
{
    if constexpr (std::endian::native != std::endian::little)
        v = __builtin_bswap32(v);
    memcpy(p, &v, sizeof v);
}
inline void put_le64(unsigned char *p, uint64_t v)
{
    if constexpr (std::endian::native != std::endian::little)
        v = __builtin_bswap64(v);
    memcpy(p, &v, sizeof v);
}

// ---- the record header ----
// A record opens with len (the whole record, header included), then type,
// 32 bits each: as one 64-bit word, len is its low half.
constexpr uint32_t SVC_HDRLEN = 8;

inline void svc_puthdr(unsigned char *at, uint32_t len, uint32_t type)
{
    put_le64(at, (uint64_t)type << 32 | len);
}

inline void svc_gethdr(const unsigned char *at, svc_hdr *h)
{
    uint64_t w = le64(at);
    h->len = (uint32_t)w;
    h->type = (uint32_t)(w >> 32);
}
