// The system information records: _svc_wrsysinfo (date, time, program name
// and process id as four short texts) and _svc_wrsysbuf (the environment,
// the host's process-status data or its trace data as one record).
#include "svc/svc.h"
#include "frame/frame.h"
#include "frame/host.h"
#include "frame/infoseg.h"
#include "frame/procstatus.h"
#include <cstring>

namespace {
constexpr uint16_t MODNAME_LEN = 300;
constexpr uint16_t PS_LIMIT = 64256;     // process-status data must end before this
constexpr uint16_t PS_MARKRUN = 256;     // the marker run that shows it did
constexpr unsigned char MARKER = 0xFA;
static_assert(TRACE_LEN <= FRAME_BUFSIZE, "the trace data is read into sysbuf");

// The trace case keeps the information segments between calls.
uint16_t trace_gsel, trace_lsel;

// True when each of the n bytes from p equals v (so true for n = 0).
bool all_same(const unsigned char *p, unsigned char v, uint16_t n)
{
    for (uint16_t i = 0; i < n; i++)
        if (p[i] != v)
            return false;
    return true;
}

// Time and date texts from one pass over the global segment; the pass is
// made again when the weekday changed meanwhile (midnight passed). This host
// fills the segment at each request, so "the weekday now" means asking again.
void snapshot(const host_ginfo *g, char time[9], char date[9])
{
    for (;;) {
        uint8_t wd = g->weekday;
        FMTNUM16(g->hour, time, 10, 2);
        FMTNUM16(g->minutes, time + 2, 10, 2);
        FMTNUM16(g->seconds, time + 4, 10, 2);
        FMTNUM16(g->hundredths, time + 6, 10, 2);
        time[8] = 0;
        FMTNUM16((uint16_t)(g->year / 100), date, 10, 2);
        FMTNUM16((uint16_t)(g->year % 100), date + 2, 10, 2);
        FMTNUM16(g->month, date + 4, 10, 2);
        FMTNUM16(g->day, date + 6, 10, 2);
        date[8] = 0;
        uint16_t gs, ls;
        DosGetInfoSeg(&gs, &ls);         // a failure leaves the segment as it was
        if (g->weekday == wd)
            return;
    }
}

// Both information segments, addressed; 0 or the host's code.
uint16_t infosegs(uint16_t *gs, uint16_t *ls, const host_ginfo **g, const host_linfo **l)
{
    void *ga, *la;
    uint16_t rc = DosGetInfoSeg(gs, ls);
    if (!rc)
        rc = DosSegAddr(*gs, &ga);
    if (!rc)
        rc = DosSegAddr(*ls, &la);
    if (rc)
        return rc;
    *g = (const host_ginfo *)ga;
    *l = (const host_linfo *)la;
    return 0;
}

// Header, then n bytes of sysbuf.
void send_sysbuf(ipcpipe *p, uint32_t type, uint32_t n)
{
    svc_wrhdr(p, type, n);
    _ipcpipe_io(p, n, sysbuf);
}

uint16_t wr_environ(ipcpipe *p, uint32_t type)
{
    uint16_t sel, cmdoff;
    void *env;
    uint16_t rc = DosGetEnv(&sel, &cmdoff);
    if (!rc)
        rc = DosSegAddr(sel, &env);
    if (rc)
        return rc;
    _svc_wrdata(p, type, env, PTRLEN16(env));
    return 0;
}

uint16_t wr_procstatus(ipcpipe *p, uint32_t type)
{
    memset(sysbuf, MARKER, FRAME_BUFSIZE);
    uint16_t rc = DosQProcStatus(sysbuf, FRAME_BUFSIZE);
    if (rc)
        return rc;
    if (!all_same(sysbuf + PS_LIMIT, MARKER, PS_MARKRUN))
        return 0;                        // ran into the marker run: not sent
    uint32_t n = 1;
    for (uint32_t at = PS_LIMIT; at >= 1; at--) {
        if (sysbuf[at] != MARKER) {
            n = at + 1;
            break;
        }
    }
    send_sysbuf(p, type, n);
    return 0;
}

// Without information segments, or with a length word that points beyond
// the room given, nothing is sent and the result says why.
uint16_t wr_trace(ipcpipe *p, uint32_t type)
{
    const host_ginfo *g;
    const host_linfo *l;
    uint16_t rc = infosegs(&trace_gsel, &trace_lsel, &g, &l);
    if (rc)
        return rc;
    if (all_same(g->trace, 0, sizeof g->trace))
        return 0;
    if ((rc = DosGetTrace(sysbuf, TRACE_LEN)))
        return rc;
    uint16_t word = le16(sysbuf + TRH_LAST);
    if (word >= TRACE_LEN)
        return HERR_BUFFER_OVERFLOW;
    send_sysbuf(p, type, (uint32_t)word + 1);
    return 0;
}
} // namespace

// No record to write to: the code of an invalid handle, nothing asked.
uint16_t _svc_wrsysinfo(ipcpipe *p)
{
    if (!p)
        return frame_refuse(HERR_INVALID_HANDLE, HERR_INVALID_HANDLE);
    uint16_t gs, ls;
    const host_ginfo *g;
    const host_linfo *l;
    uint16_t rc = infosegs(&gs, &ls, &g, &l);
    if (rc)
        return rc;
    char date[9], time[9], pid[9], name[MODNAME_LEN];
    snapshot(g, time, date);
    FMTNUM32(l->pid, pid, 16, 8);
    pid[8] = 0;
    rc = DosGetModName(l->hmod, MODNAME_LEN, name);
    if (rc)
        name[0] = 0;
    name[MODNAME_LEN - 1] = 0;
    _svc_wrdata(p, SVC_DATE, date, 9);
    _svc_wrdata(p, SVC_TIME, time, 9);
    _svc_wrdata(p, SVC_MODNAME, name, (uint32_t)strlen(name) + 1);
    _svc_wrdata(p, SVC_PID, pid, 9);
    return rc;
}

uint16_t _svc_wrsysbuf(ipcpipe *p, uint32_t type)
{
    if (!p)
        return frame_refuse(HERR_INVALID_HANDLE, HERR_INVALID_HANDLE);
    if (type >> 16)
        return 0;
    switch (type & 0xFFFF) {
    case SVC_ENVIRON: return wr_environ(p, type);
    case SVC_PROCSTATUS: return wr_procstatus(p, type);
    case SVC_TRACE: return wr_trace(p, type);
    default: return 0;
    }
}
