// Pipe endpoints: creation, connection, disconnection and destruction of the
// two ends of a one-way named pipe. The server end creates the pipe and waits
// for a client; the client end opens it by name.
#include "pipe/pipe.h"
#include "frame/frame.h"
#include "frame/host.h"

namespace {
constexpr uint16_t PIPE_MODE = 1;            // one instance, byte stream, blocking
constexpr uint32_t PIPE_WAIT_MS = 0x5000;    // default wait of a client, 20,480 ms
constexpr uint16_t DENY_NONE = 0x40;
} // namespace

ipcpipe *_ipcpipe_new(ipcpipe *p, const char *name, uint16_t create, uint16_t writer,
                      void *buffer, uint16_t size)
{
    uint8_t owned;
    auto *r = (ipcpipe *)frame_record(p, sizeof(ipcpipe), &owned);
    if (!r)
        return nullptr;
    r->owned = owned;
    bool named = frame_name(r->name, "\\PIPE\\VOK\\", name, ".PIP");
    r->writer = writer ? 1 : 0;
    if (!named)
        goto fail;
    if (create) {
        if (DosMakeNmPipe(r->name, &r->hpipe, r->writer, PIPE_MODE, PIPE_FULL, PIPE_FULL, PIPE_WAIT_MS))
            goto fail;
        host_pidinfo pi = {};
        DosGetPID(&pi);
        r->pid = pi.pid;
        r->server = 1;
    } else {
        r->server = 0;
    }
    r->buf = buffer ? (unsigned char *)buffer : pipebuf;
    r->bufsize = buffer ? size : FRAME_BUFSIZE;
    r->bufpos = 0;
    r->bufcnt = 0;
    r->ready = 1;
    return r;
fail:
    frame_release(r, owned);
    return nullptr;
}

// Server: waits for a client (109, a client that already closed again,
// counts as connected). Client: opens the pipe, waiting while it is busy.
// Either wait ends at the caller's time limit or an interrupt.
uint16_t _ipcpipe_open(ipcpipe *p)
{
    if (!p)
        return frame_refuse(0);
    frame_wait_begin();
    if (p->server) {
        uint16_t rc = DosConnectNmPipe(p->hpipe);
        if (rc == 0 || rc == HERR_BROKEN_PIPE)
            return 1;
        _ipcpipe_close(p);
        return 0;
    }
    for (;;) {
        uint16_t action;
        uint16_t rc = DosOpen(p->name, &p->hpipe, &action, 0, 0, 1, p->writer | DENY_NONE, 0);
        if (rc == 0)
            return 1;
        if (rc != HERR_PIPE_BUSY)
            return 0;
        rc = DosWaitNmPipe(p->name, 0);
        if (rc == HERR_WAIT_TIMEOUT || rc == HERR_WAIT_INTERRUPTED)
            return 0;                        // the caller's own limit, not the pipe's
    }
}

// No record, nothing to let go of: false. The flush and a server's wait for
// its client to take the rest are waits of their own under the caller's limit.
uint16_t _ipcpipe_close(ipcpipe *p)
{
    if (!p)
        return frame_refuse(0);
    frame_wait_begin();
    if (p->writer && p->bufcnt != 0)
        ipcpipe_xfer(p);
    if (p->server)
        return DosDisConnectNmPipe(p->hpipe) == 0 ? 1 : 0;
    DosClose(p->hpipe);
    return 1;
}

void _ipcpipe_destroy(ipcpipe *p)
{
    if (!p)
        return frame_refused();
    if (p->server)
        DosClose(p->hpipe);
    frame_release(p, p->owned);
}
