// DosGetInfoSeg: the global and the local information segment of this
// process. Both live in private memory and are filled afresh at each request
// (the time from CLOCK_REALTIME in local time, the trace flags from the
// root's live trace state), so a caller that wants the time "now" asks again.
#include "host/services.h"
#include "host/admin.h"
#include "host/process/process.h"
#include "host/seg/selector.h"
#include "host/info/trace.h"
#include "frame/host.h"
#include "frame/infoseg.h"
#include <ctime>
#include <mutex>

namespace {
std::mutex mu;
host_ginfo ginfo;
host_linfo linfo;
uint16_t gsel, lsel;                     // 0 until made

void fill_time(host_ginfo *g)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    g->hour = (uint8_t)tm.tm_hour;
    g->minutes = (uint8_t)tm.tm_min;
    g->seconds = (uint8_t)tm.tm_sec;
    g->hundredths = (uint8_t)(ts.tv_nsec / 10000000);
    g->day = (uint8_t)tm.tm_mday;
    g->month = (uint8_t)(tm.tm_mon + 1);
    g->year = (uint16_t)(tm.tm_year + 1900);
    g->weekday = (uint8_t)tm.tm_wday;
}

uint16_t make_selectors(void)
{
    uint16_t rc = HERR_OK;
    if (!gsel)
        rc = host_sel_new(&ginfo, sizeof ginfo, HOST_SEG_INFO, &gsel);
    if (!rc && !lsel)
        rc = host_sel_new(&linfo, sizeof linfo, HOST_SEG_INFO, &lsel);
    return rc;
}
} // namespace

// A forked child keeps the memory but has no selector.
void host_infoseg_forget(void)
{
    gsel = lsel = 0;
    new (&mu) std::mutex();
}

uint16_t host_DosGetInfoSeg(uint16_t *gs, uint16_t *ls)
{
    uint16_t rc = host_attach();
    if (rc)
        return rc;
    host_guard<std::mutex> g(mu);
    if ((rc = make_selectors()))
        return rc;
    fill_time(&ginfo);
    host_trace_flags(ginfo.trace);       // no trace state: no flags set
    linfo.pid = host_self_pid();
    const host_proc *p = host_proc_slot(linfo.pid);
    linfo.ppid = p ? p->ppid : 0;
    linfo.hmod = HOST_HMOD_PROGRAM;
    *gs = gsel;
    *ls = lsel;
    return HERR_OK;
}
