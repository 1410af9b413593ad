// Record channels: a numbered channel is a pipe endpoint whose name both ends
// derive from the channel number. Also the caller's identity and the channel
// query, which belong to the same family.
#include "svc/svc.h"
#include "frame/frame.h"
#include "frame/host.h"
#include <cstring>

namespace {
constexpr char SVC_PREFIX[] = "KLOZHIGH\\";    // 9 characters
constexpr size_t SVC_NAMEAREA = 16;            // prefix, 5 digits, zero
} // namespace

// Server end (role 0) creates the pipe and reads; client end (role 1) opens
// it later and writes. Any other role, or no object to set up, is refused
// before anything is touched: an object allocated here could never be handed
// back to the caller.
uint16_t _svc_new(ipcpipe *p, uint16_t role, uint16_t kind, uint16_t chan, void *buffer, uint16_t size)
{
    if (!p || role > 1)
        return frame_refuse(0);
    char num[6];
    FMTNUM16(chan, num, 10, 5);
    num[5] = 0;
    char name[SVC_NAMEAREA];
    name[0] = 0;
    if (kind == 0 || kind == 1) {
        memcpy(name, SVC_PREFIX, sizeof SVC_PREFIX - 1);
        memcpy(name + sizeof SVC_PREFIX - 1, num, sizeof num);
    }
    uint16_t server = role == 0 ? 1 : 0;
    return _ipcpipe_new(p, name, server, (uint16_t)!server, buffer, size) ? 1 : 0;
}

uint16_t _svc_open(ipcpipe *p)
{
    return (_ipcpipe_open(p) & 0xFF) ? 1 : 0;
}

// Sends what is still buffered and lets go of the connection; a failure of
// either is not the caller's concern here.
uint16_t _svc_close(ipcpipe *p)
{
    (void)_ipcpipe_close(p);
    return 1;
}

uint32_t _svc_getpid(void)
{
    host_pidinfo pi = {};
    (void)DosGetPID(&pi);
    return pi.pid;
}

uint32_t _svc_gettid(void)
{
    host_pidinfo pi = {};
    (void)DosGetPID(&pi);
    return pi.tid;
}

uint16_t _svc_availchan(void)
{
    return 0;
}
