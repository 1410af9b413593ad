// Selectors: 16-bit names of segments in this process. 1..0x7FFF name
// segments this process mapped itself (shared segments, its own allocations);
// 0x8000 and up are kept for segments given to the process by another.
#include "host/services.h"
#include "host/seg/arena.h"
#include "host/core/core.h"
#include "host/seg/selector.h"
#include <mutex>

namespace {
struct sel_slot {
    std::atomic<void *> base;
    uint32_t size;
    uint8_t kind;
};
sel_slot sels[HOST_SEL_LOCAL_MAX];
std::mutex mu;
unsigned hint = 1;
} // namespace

void host_sel_forget(void)
{
    // A forked child keeps the mappings (they are shared) but no selector.
    for (auto &s : sels)
        s.base.store(nullptr, std::memory_order_relaxed);
    new (&mu) std::mutex();
    hint = 1;
}

uint16_t host_sel_new(void *base, uint32_t size, uint8_t kind, uint16_t *sel)
{
    host_guard<std::mutex> g(mu);
    for (unsigned k = 0; k < HOST_SEL_LOCAL_MAX - 1; k++) {
        unsigned i = 1 + (hint - 1 + k) % (HOST_SEL_LOCAL_MAX - 1);
        if (!sels[i].base.load(std::memory_order_relaxed)) {
            sels[i].size = size;
            sels[i].kind = kind;
            sels[i].base.store(base, std::memory_order_release);
            hint = i + 1;
            *sel = (uint16_t)i;
            return HERR_OK;
        }
    }
    return HERR_NO_MEMORY;
}

bool host_sel_get(uint16_t sel, host_seg *out)
{
    if (sel == 0 || sel >= HOST_SEL_LOCAL_MAX)
        return false;
    void *b = sels[sel].base.load(std::memory_order_acquire);
    if (!b)
        return false;
    out->base = b;
    out->size = sels[sel].size;
    out->kind = sels[sel].kind;
    return true;
}

void host_sel_free(uint16_t sel)
{
    if (sel == 0 || sel >= HOST_SEL_LOCAL_MAX)
        return;
    host_guard<std::mutex> g(mu);
    sels[sel].base.store(nullptr, std::memory_order_release);
}

bool host_sel_find(const void *p, uint16_t *sel, host_seg *out)
{
    auto a = (const char *)p;
    for (unsigned i = 1; i < HOST_SEL_LOCAL_MAX; i++) {
        auto b = (const char *)sels[i].base.load(std::memory_order_acquire);
        if (b && a >= b && a < b + sels[i].size) {
            *sel = (uint16_t)i;
            out->base = (void *)b;
            out->size = sels[i].size;
            out->kind = sels[i].kind;
            return true;
        }
    }
    return false;
}

uint16_t host_DosSegAddr(uint16_t sel, void **addr)
{
    if (sel >= HOST_SEL_LOCAL_MAX)
        return host_arena_addr(sel, addr);   // given segments: the arena's blocks
    host_seg s;
    if (!host_sel_get(sel, &s))
        return HERR_INVALID_HANDLE;
    *addr = s.base;
    return HERR_OK;
}
