// Segments a process allocates: giveable (or gettable) ones come from the
// shared arena and carry selectors 0x8000 and up; the others are private
// memory behind a local selector. Size 0 means 65,536 bytes. Contents of a
// new segment are not cleared: the caller fills what it uses.
#include "host/services.h"
#include "host/seg/arena.h"
#include "host/process/process.h"
#include "host/seg/selector.h"
#include "host/seg/shared.h"
#include "frame/host.h"
#include <cstdlib>

namespace {
constexpr unsigned KNOWN = 64;
// Tokens this process found alive, by pid modulo KNOWN: the last life a
// give went to, so that the next give to it costs no system call.
std::atomic<uint32_t> known[KNOWN];

// The token of the process that holds host pid now. The slot's generation in
// the table is a hint only: any process of the user may rewrite it, and a
// give to the life it names would put the segment where the recipient never
// finds it. So the token it names is used once its life's lock says it runs
// (or it is the one we last found so); when it names no live life, the life
// we knew for that pid is used if it still runs. Else no live process has
// that pid, as far as we can tell.
uint16_t pid_token(uint16_t pid, uint32_t *token)
{
    if (pid != 0 && pid == host_self_pid()) {
        *token = host_self_token();      // our own life we know without the table
        return HERR_OK;
    }
    const host_proc *p = host_proc_slot(pid);
    if (!p)
        return HERR_INVALID_PROCID;
    uint32_t gen = p->gen.load(std::memory_order_acquire);
    uint32_t named = (gen & 0xFFFF) << 16 | pid;
    std::atomic<uint32_t> &k = known[pid % KNOWN];
    uint32_t was = k.load(std::memory_order_relaxed);
    if (gen != 0 && (named == was || host_proc_alive(named))) {
        if (named != was)
            k.store(named, std::memory_order_relaxed);
        *token = named;
        return HERR_OK;
    }
    if (host_token_pid(was) == pid && host_proc_alive(was)) {
        *token = was;
        return HERR_OK;
    }
    return HERR_INVALID_PROCID;
}

uint16_t alloc_private(uint32_t size, uint16_t *sel)
{
    void *p = calloc(1, size);
    if (!p)
        return HERR_NO_MEMORY;
    uint16_t rc = host_sel_new(p, size, HOST_SEG_PRIVATE, sel);
    if (rc)
        free(p);
    return rc;
}
} // namespace

uint16_t host_DosAllocSeg(uint16_t size, uint16_t *sel, uint16_t flags)
{
    uint32_t n = size ? size : HOST_SEG_MAX;
    if (flags & (SEG_GIVEABLE | SEG_GETTABLE))
        return host_arena_alloc(n, sel);
    return alloc_private(n, sel);
}

uint16_t host_DosGiveSeg(uint16_t sel, uint16_t pid, uint16_t *recipient_sel)
{
    if (!(sel & HOST_SEL_GIVEN)) {
        host_seg s;
        return host_sel_get(sel, &s) ? HERR_ACCESS_DENIED : HERR_INVALID_HANDLE;
    }
    uint32_t token;
    uint16_t rc = pid_token(pid, &token);
    if (rc == HERR_OK)
        rc = host_arena_give(sel, token);
    if (rc == HERR_OK)
        *recipient_sel = sel;            // a block has one selector everywhere
    return rc;
}

uint16_t host_DosFreeSeg(uint16_t sel)
{
    if (sel & HOST_SEL_GIVEN)
        return host_arena_free(sel);
    host_seg s;
    if (!host_sel_get(sel, &s))
        return HERR_INVALID_HANDLE;
    if (s.kind == HOST_SEG_SHARED)
        return host_shrseg_free(sel) ? HERR_OK : HERR_INVALID_HANDLE;
    if (s.kind != HOST_SEG_PRIVATE)
        return HERR_ACCESS_DENIED;       // information and environment segments stay
    host_sel_free(sel);
    free(s.base);
    return HERR_OK;
}
