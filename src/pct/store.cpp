// The override table store: the shared segment "\SHAREMEM\VOKPCT", filled
// from the table file by the process that creates it, attached by the rest;
// the process's table address; and the export _pct_override.
#include "pct/pct.h"
#include "frame/host.h"
#include "rodora32.h"
#include <atomic>
#include <unistd.h>

namespace {
std::atomic<pct_table *> table_addr{nullptr};   // null until an attach succeeds

// The file's first 2,048 bytes, as one read delivers them: a short or
// failed read leaves the zero bytes the segment was created with.
void fill(pct_table *t)
{
    int fd;
    if (DosOpenRaw(PCT_FILE, &fd) != 0) {
        t->bytes[0] = 0;
        return;
    }
    (void)!read(fd, t->bytes, PCT_SIZE);
    close(fd);
}

[[gnu::noinline]] pct_table *attach_once(void)
{
    DosEnterCritSec();
    pct_table *t = table_addr.load(std::memory_order_relaxed);
    if (!t) {
        t = pct_attach();
        table_addr.store(t, std::memory_order_release);
    }
    DosExitCritSec();
    return t;
}
} // namespace

// A process that attaches while the creator is still reading the file sees
// the table as far as it is filled; every scan is bounded by the segment.
pct_table *pct_attach(void)
{
    uint16_t sel;
    void *base;
    if (DosAllocShrSeg((uint16_t)PCT_SIZE, PCT_SEGNAME, &sel) == 0) {
        if (DosSegAddr(sel, &base) != 0)
            return nullptr;
        fill((pct_table *)base);
        return (pct_table *)base;
    }
    if (DosGetShrSeg(PCT_SEGNAME, &sel) != 0 || DosSegAddr(sel, &base) != 0)
        return nullptr;
    return (pct_table *)base;
}

pct_table *pct_attached(void)
{
    pct_table *t = table_addr.load(std::memory_order_acquire);
    return t ? t : attach_once();
}

// A missing piece names no item: the flags come back as given.
uint32_t _pct_override(const char *first, const char *second, const char *third, uint32_t flags)
{
    if (!first || !second || !third)
        return flags;
    pct_table *t = pct_attached();
    return t ? pct_apply_rules(t, first, second, third, flags) : flags;
}
