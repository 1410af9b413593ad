// Buffered transfer through a pipe endpoint. A writing end gathers small
// writes in its buffer and sends it when full; large writes go to the pipe
// directly in pieces of one pipe's worth. A reading end takes the pipe in
// batches: it waits until the pipe is full or the writer has closed.
#include "pipe/pipe.h"
#include "frame/frame.h"
#include <algorithm>
#include <cstring>

namespace {
uint32_t io_write(ipcpipe *p, uint32_t count, const unsigned char *src)
{
    uint32_t remaining = count;
    while (remaining > 0) {
        if (p->bufcnt == p->bufsize && !ipcpipe_xfer(p))
            break;
        if (remaining >= p->bufsize) {
            auto piece = (uint16_t)std::min<uint32_t>(remaining, PIPE_FULL);
            if (p->bufcnt != 0)
                ipcpipe_xfer(p);             // buffered bytes go first; the write decides
            uint16_t done = 0;
            frame_wait_begin();
            if (DosWrite(p->hpipe, src, piece, &done) != 0 && done != piece)
                break;
            remaining -= done;
            src += done;
        } else {
            auto n = (uint16_t)std::min<uint32_t>(p->bufsize - p->bufcnt, remaining);
            memcpy(p->buf + p->bufpos, src, n);
            p->bufcnt += n;
            p->bufpos += n;
            remaining -= n;
            src += n;
        }
    }
    return count - remaining;
}

uint32_t io_read(ipcpipe *p, uint32_t count, unsigned char *dst)
{
    uint32_t remaining = count;
    while (remaining > 0) {
        if (p->bufpos == p->bufcnt && !ipcpipe_xfer(p))
            break;
        uint32_t n = std::min<uint32_t>(p->bufcnt - p->bufpos, remaining);
        // End of stream: keep what earlier passes placed; the next call returns 0.
        if (n == 0)
            break;
        memcpy(dst, p->buf + p->bufpos, n);
        p->bufpos += (uint16_t)n;
        remaining -= n;
        dst += n;
    }
    return count - remaining;
}
} // namespace

// The common case of small records, a copy that fits the buffer as it is,
// takes the same first pass of the loops above without the loop around it.
// No record or no area moves nothing (a count of 0 returns 0 anyway).
uint32_t _ipcpipe_io(ipcpipe *p, uint32_t count, void *area)
{
    if (!p || !area)
        return count ? frame_refuse(0u) : 0;
    if (p->writer) {
        if (count - 1u < (uint32_t)(p->bufsize - p->bufcnt) && count < p->bufsize) {
            memcpy(p->buf + p->bufpos, area, count);
            p->bufcnt = (uint16_t)(p->bufcnt + count);
            p->bufpos = (uint16_t)(p->bufpos + count);
            return count;
        }
        return io_write(p, count, (const unsigned char *)area);
    }
    if (count - 1u < (uint32_t)(p->bufcnt - p->bufpos)) {
        memcpy(area, p->buf + p->bufpos, count);
        p->bufpos = (uint16_t)(p->bufpos + count);
        return count;
    }
    return io_read(p, count, (unsigned char *)area);
}

namespace {
// One look at the pipe: the host's result, its state and the bytes in it.
uint16_t ipcpipe_peek(ipcpipe *p, uint16_t *state, uint16_t *used)
{
    unsigned char scratch;
    uint16_t peeked = 0;
    host_avail avail = {};
    *state = 0;
    uint16_t rc = DosPeekNmPipe(p->hpipe, &scratch, 1, &peeked, &avail, state);
    *used = avail.pipe;
    return rc;
}
} // namespace

// A pipe that cannot be examined counts as full, so a waiting reader goes on
// to the read that reports why; no record is such a pipe.
uint16_t _ipcpipe_isfull(ipcpipe *p)
{
    if (!p)
        return frame_refuse(1);
    uint16_t state, used;
    uint16_t rc = ipcpipe_peek(p, &state, &used);
    return rc != 0 || state == NP_CLOSING || used == PIPE_FULL ? 1 : 0;
}

// A flush sends the whole buffer; one that fails keeps the bytes that did
// not go out, moved to the front, with the place of the next byte behind the
// last one held: a later flush never sends a byte twice. A refill waits for
// a full pipe or a closed writer, then reads one buffer load. A server end
// with no client (its open never succeeded, or it was closed) would wait for
// bytes nobody can send: that refill fails at once. Either waits at most
// the caller's time limit, and not once its waits are interrupted.
bool ipcpipe_xfer(ipcpipe *p)
{
    uint16_t done = 0;
    frame_wait_begin();
    if (p->writer) {
        if (DosWrite(p->hpipe, p->buf, p->bufcnt, &done) != 0 && done != p->bufcnt) {
            if (done > p->bufcnt)
                done = 0;                    // a count the host cannot mean: keep all
            memmove(p->buf, p->buf + done, p->bufcnt - done);
            p->bufcnt = (uint16_t)(p->bufcnt - done);
            p->bufpos = p->bufcnt;
            return false;
        }
        p->bufpos = 0;
        p->bufcnt = 0;
        return true;
    }
    p->bufpos = 0;
    for (;;) {
        uint16_t state, used;
        if (ipcpipe_peek(p, &state, &used) != 0 || state == NP_CLOSING || used == PIPE_FULL)
            break;
        if (state == NP_DISCONNECTED || state == NP_LISTENING) {
            p->bufcnt = 0;
            return false;
        }
        if (DosSleep(2)) {                   // the caller's time limit, or an interrupt
            p->bufcnt = 0;
            return false;
        }
    }
    if (DosRead(p->hpipe, p->buf, p->bufsize, &done) != 0 && done == 0) {
        p->bufcnt = 0;
        return false;
    }
    p->bufcnt = done;
    return true;
}
