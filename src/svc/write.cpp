// Record writers: each record is an 8-byte header followed by its payload,
// both handed to the endpoint's buffer. Nothing is allocated: header and
// number text live in the call's frame.
#include "svc/svc.h"
#include <cstring>

namespace {
const char lowdigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

void put_le32(unsigned char *at, uint32_t v)
{
    at[0] = (unsigned char)v;
    at[1] = (unsigned char)(v >> 8);
    at[2] = (unsigned char)(v >> 16);
    at[3] = (unsigned char)(v >> 24);
}

// The pipe stream takes a mutable area in both directions; a writing end
// only reads from it.
uint32_t send(ipcpipe *p, const void *data, uint32_t n)
{
    return _ipcpipe_io(p, n, const_cast<void *>(data));
}
} // namespace

uint32_t svc_numtext(uint32_t value, uint16_t radix, char *area)
{
    if (radix < 2 || radix > 36)
        return 0;
    char rev[32];
    uint32_t n = 0;
    do {
        rev[n++] = lowdigits[value % radix];
        value /= radix;
    } while (value);
    for (uint32_t i = 0; i < n; i++)
        area[i] = rev[n - 1 - i];
    area[n] = 0;
    return n;
}

uint32_t _svc_wrhdr(ipcpipe *p, uint32_t type, uint32_t plen)
{
    unsigned char hdr[SVC_HDRLEN];
    put_le32(hdr, plen + SVC_HDRLEN);
    put_le32(hdr + 4, type);
    return send(p, hdr, SVC_HDRLEN);
}

// A header that was not taken whole does not stop the payload: the count
// of the payload transfer is the only result.
uint32_t _svc_wrdata(ipcpipe *p, uint32_t type, const void *data, uint32_t n)
{
    (void)_svc_wrhdr(p, type, n);
    return send(p, data, n);
}

uint32_t _svc_wrtext(ipcpipe *p, uint32_t type, const char *text, uint32_t n)
{
    static const char zero = 0;
    (void)_svc_wrhdr(p, type, n + 1);
    (void)send(p, text, n);
    return send(p, &zero, 1);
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
