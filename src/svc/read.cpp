// Record readers on a channel's server end: the next header, then its
// payload as bytes, a string, a radix-16 number, into a file, or dropped.
// A header whose len is below 8 cannot frame anything after it: the payload
// readers then take the payload as empty and discard the rest of the stream,
// so the next _svc_rdhdr reports the end instead of reading noise as records.
// A header or payload already in the buffer is taken in one step; anything
// else goes through the transfer calls.
#include "svc/svc.h"
#include "pipe/pipe.h"
#include "frame/frame.h"
#include <unistd.h>

namespace {
// Payload length of h; false for a header that frames nothing.
bool payload_len(const svc_hdr *h, uint32_t *plen)
{
    *plen = h->len >= SVC_HDRLEN ? h->len - SVC_HDRLEN : 0;
    return h->len >= SVC_HDRLEN;
}

// Unread bytes of a reading end, refilling once when it is used up.
// 0: the writer has closed, or the refill failed.
uint32_t buffered(ipcpipe *p)
{
    if (p->bufpos >= p->bufcnt && !ipcpipe_xfer(p))
        return 0;
    return p->bufpos < p->bufcnt ? (uint32_t)(p->bufcnt - p->bufpos) : 0;
}

// Drops everything up to the writer's end of the stream.
void discard_stream(ipcpipe *p)
{
    while (uint32_t k = buffered(p))
        p->bufpos = (uint16_t)(p->bufpos + k);
}

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// True when n bytes of a reading end's buffer can be handed out as they
// stand, as the first pass of _ipcpipe_io would (n = 0 takes nothing).
[[gnu::always_inline]] inline bool held(const ipcpipe *p, uint32_t n)
{
    int unread = ipcpipe_unread(p);
    return !p->writer && n <= (uint32_t)unread;
}

[[gnu::noinline]] uint16_t rdhdr_slow(ipcpipe *p, svc_hdr *h)
{
    if (_ipcpipe_io(p, SVC_HDRLEN, h) != SVC_HDRLEN)
        return 0;
    svc_gethdr(reinterpret_cast<const unsigned char *>(h), h);
    return 1;
}
} // namespace

int32_t svc_hextol(const char *s)
{
    while (is_blank(*s))
        s++;
    bool neg = *s == '-';
    if (*s == '+' || *s == '-')
        s++;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && hexval(s[2]) >= 0)
        s += 2;
    uint32_t mag = 0;
    // Once a shift would pass 7FFFFFFF the value stays there.
    for (int d; (d = hexval(*s)) >= 0; s++)
        mag = mag > 0x7FFFFFFu ? 0x7FFFFFFFu : (mag << 4 | (uint32_t)d);
    return neg ? -(int32_t)mag : (int32_t)mag;
}

uint16_t _svc_rdhdr(ipcpipe *p, svc_hdr *h)
{
    if (!p || !h)
        return frame_refuse(0);
    if (!held(p, SVC_HDRLEN))
        return rdhdr_slow(p, h);
    svc_gethdr(p->buf + p->bufpos, h);
    p->bufpos = (uint16_t)(p->bufpos + SVC_HDRLEN);
    return 1;
}

namespace {
// The general case of _svc_rddata: a payload not all held, not all wanted,
// or a header that frames nothing.
[[gnu::noinline]] uint32_t rddata_slow(ipcpipe *p, void *buffer, const svc_hdr *h, uint32_t size)
{
    uint32_t plen;
    if (!payload_len(h, &plen)) {
        discard_stream(p);
        return 0;
    }
    uint32_t n = plen < size ? plen : size;
    if (!buffer && n)
        return 0;                        // nothing read: the payload waits
    if (_ipcpipe_io(p, n, buffer) != n)
        return 0;
    if (n < plen)
        _svc_skip(p, plen - n);
    return n;
}
} // namespace

// Stores min(P, size) bytes and skips what did not fit. A short read
// returns 0 and leaves the rest of the payload unread. A whole payload that
// the buffer already holds is one copy. No record or header reads nothing.
uint32_t _svc_rddata(ipcpipe *p, void *buffer, const svc_hdr *h, uint32_t size)
{
    if (!p || !h)
        return frame_refuse(0);
    uint32_t plen = h->len - SVC_HDRLEN;
    if (h->len < SVC_HDRLEN || plen > size || !buffer || !held(p, plen))
        return rddata_slow(p, buffer, h, size);
    const unsigned char *from = p->buf + p->bufpos;
    p->bufpos = (uint16_t)(p->bufpos + plen);
    return ipcpipe_copy((unsigned char *)buffer, from, plen);
}

// The zero byte takes the place of the last payload byte kept. With no
// payload kept, an empty string is stored if the buffer has room at all.
// No record, header or buffer (for a nonzero size): nothing read or stored.
uint32_t _svc_rdstr(ipcpipe *p, char *buffer, const svc_hdr *h, uint32_t size)
{
    if (!p || !h || (!buffer && size))
        return frame_refuse(0);
    uint32_t r = _svc_rddata(p, buffer, h, size);
    uint32_t plen;
    payload_len(h, &plen);
    uint32_t m = plen < size ? plen : size;
    if (m > 0)
        buffer[m - 1] = 0;
    else if (size > 0)
        buffer[0] = 0;
    return r;
}

uint32_t _svc_rdul(ipcpipe *p, void *, const svc_hdr *h)
{
    char area[SVC_RDULAREA];
    if (_svc_rdstr(p, area, h, sizeof area) == 0)
        return 0;
    return (uint32_t)svc_hextol(area);
}

// Straight from the endpoint's buffer to the file, one write per batch. A
// short or failed write loses those bytes; the payload is consumed anyway,
// so the stream stays framed.
void _svc_rdtofile(ipcpipe *p, int fd, const svc_hdr *h)
{
    uint32_t left;
    if (!p || !h)
        return frame_refused();
    if (!payload_len(h, &left)) {
        discard_stream(p);
        return;
    }
    while (left) {
        uint32_t k = buffered(p);
        if (k == 0)
            return;
        if (k > left)
            k = left;
        (void)!write(fd, p->buf + p->bufpos, k);
        p->bufpos = (uint16_t)(p->bufpos + k);
        left -= k;
    }
}

void _svc_skip(ipcpipe *p, uint32_t count)
{
    if (!p)
        return frame_refused();
    while (count) {
        uint32_t k = buffered(p);
        if (k == 0)
            return;
        if (k > count)
            k = count;
        p->bufpos = (uint16_t)(p->bufpos + k);
        count -= k;
    }
}
