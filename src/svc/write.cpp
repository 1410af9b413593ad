// Record writers: each record is an 8-byte header followed by its payload,
// both handed to the endpoint's buffer. Nothing is allocated: header and
// number text live in the call's frame. A record that fits the buffer as it
// stands is stored in one step; any other takes the transfers one by one.
#include "svc/svc.h"
#include "pipe/pipe.h"
#include "frame/frame.h"

namespace {
// The pipe stream takes a mutable area in both directions; a writing end
// only reads from it.
uint32_t send(ipcpipe *p, const void *data, uint32_t n)
{
    return _ipcpipe_io(p, n, const_cast<void *>(data));
}

// True when a writing end's buffer takes the header and plen payload bytes
// as they stand: then each of the record's transfers would be a plain copy
// into the buffer, with no flush and no direct write between them.
[[gnu::always_inline]] inline bool fits(const ipcpipe *p, uint32_t plen)
{
    int room = ipcpipe_room(p);
    return p->writer && p->bufsize > SVC_HDRLEN && room >= (int)SVC_HDRLEN
           && plen <= (uint32_t)room - SVC_HDRLEN;
}

// Header and payload where the transfers would have put them, the counts
// moved on as theirs would be. Returns n.
[[gnu::always_inline]] inline uint32_t store(ipcpipe *p, uint32_t type, const void *data, uint32_t n,
                                             uint32_t plen)
{
    unsigned char *at = p->buf + p->bufpos;
    svc_puthdr(at, plen + SVC_HDRLEN, type);
    p->bufcnt = (uint16_t)(p->bufcnt + SVC_HDRLEN + n);
    p->bufpos = (uint16_t)(p->bufpos + SVC_HDRLEN + n);
    return ipcpipe_copy(at + SVC_HDRLEN, (const unsigned char *)data, n);
}

[[gnu::noinline]] uint32_t wrhdr_slow(ipcpipe *p, uint32_t type, uint32_t plen)
{
    unsigned char hdr[SVC_HDRLEN];
    svc_puthdr(hdr, plen + SVC_HDRLEN, type);
    return send(p, hdr, SVC_HDRLEN);
}

// No record, or no data for a nonzero count: nothing is written, 0.
[[gnu::noinline]] uint32_t wrdata_slow(ipcpipe *p, uint32_t type, const void *data, uint32_t n)
{
    if (!p || (!data && n))
        return frame_refuse(0);
    (void)wrhdr_slow(p, type, n);
    return send(p, data, n);
}

[[gnu::noinline]] uint32_t wrtext_slow(ipcpipe *p, uint32_t type, const char *text, uint32_t n)
{
    static const char zero = 0;
    if (!p || (!text && n))
        return frame_refuse(0);
    (void)wrhdr_slow(p, type, n + 1);
    (void)send(p, text, n);
    return send(p, &zero, 1);
}
} // namespace

uint32_t svc_numtext(uint32_t value, uint16_t radix, char *area)
{
    if (radix < 2 || radix > 36)
        return 0;
    char rev[32];
    uint32_t n = 0;
    do {
        rev[n++] = (char)(digits[value % radix] | 0x20);   // lower case: 0x20, which '0'-'9' have
        value /= radix;
    } while (value);
    for (uint32_t i = 0; i < n; i++)
        area[i] = rev[n - 1 - i];
    area[n] = 0;
    return n;
}

uint32_t svc_wrhdr(ipcpipe *p, uint32_t type, uint32_t plen)
{
    if (!fits(p, 0))
        return wrhdr_slow(p, type, plen);
    (void)store(p, type, nullptr, 0, plen);
    return SVC_HDRLEN;
}

// A header that was not taken whole does not stop the payload: the count
// of the payload transfer is the only result (0 for an empty payload).
uint32_t _svc_wrdata(ipcpipe *p, uint32_t type, const void *data, uint32_t n)
{
    if (!p || !data || !fits(p, n))
        return wrdata_slow(p, type, data, n);
    return store(p, type, data, n, n);
}

// The text, then its zero byte; the result is the zero byte's count.
uint32_t _svc_wrtext(ipcpipe *p, uint32_t type, const char *text, uint32_t n)
{
    if (!p || !text || n == UINT32_MAX || !fits(p, n + 1))
        return wrtext_slow(p, type, text, n);
    (void)store(p, type, text, n, n + 1);
    p->buf[p->bufpos] = 0;
    p->bufcnt = (uint16_t)(p->bufcnt + 1);
    p->bufpos = (uint16_t)(p->bufpos + 1);
    return 1;
}

// A radix outside 2..36 has no digits: nothing is written and 0 returned,
// so the stream stays framed.
uint32_t _svc_wrul(ipcpipe *p, uint32_t type, uint32_t value, uint16_t radix)
{
    char area[SVC_NUMAREA];
    uint32_t len = svc_numtext(value, radix, area);
    if (len == 0)
        return 0;
    return _svc_wrdata(p, type, area, len + 1);
}

uint32_t _svc_wrraw(ipcpipe *p, const void *data, uint32_t n)
{
    return send(p, data, n);
}
