// Named shared segments ("\SHAREMEM\..."): one shared object each, the object
// header in the first 4,096 bytes and the segment's own bytes after it, so a
// selector addresses exactly the bytes its creator asked for, zero-filled.
// A process holds each segment it created or attached until it frees it or
// ends; the kernel drops the hold at death, and the next creation of the name
// reclaims a segment that no live process holds.
#include "host/services.h"
#include "host/admin.h"
#include "host/core/core.h"
#include "host/seg/selector.h"
#include "host/seg/shared.h"
#include "frame/host.h"
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {
constexpr uint16_t SHRSEG_VERSION = 2;
constexpr uint32_t SHRSEG_DATA = 4096;   // offset of the segment's first byte
constexpr unsigned SHRSEG_MAX = 64;      // segments one process may hold

struct shrseg_hdr {
    host_objhdr obj;
    uint32_t size;                       // bytes of the segment
    uint32_t data;                       // offset of its first byte (SHRSEG_DATA)
};
static_assert(sizeof(shrseg_hdr) <= SHRSEG_DATA);

struct held {
    host_obj obj;                        // the attached segment and the hold
    uint16_t sel;                        // 0 in a forked child until asked again
    uint32_t refs;                       // 0: slot free
};
held segs[SHRSEG_MAX];                   // guarded by the namespace lock

void init_hdr(void *base, void *arg)
{
    auto *h = (shrseg_hdr *)base;
    h->size = *(const uint32_t *)arg;
    h->data = SHRSEG_DATA;
}

held *find_file(const char *file)
{
    for (held &s : segs)
        if (s.refs && strcmp(s.obj.file, file) == 0)
            return &s;
    return nullptr;
}

held *find_sel(uint16_t sel)
{
    for (held &s : segs)
        if (s.refs && s.sel && s.sel == sel)
            return &s;
    return nullptr;
}

held *free_slot(void)
{
    for (held &s : segs)
        if (!s.refs)
            return &s;
    return nullptr;
}

uint32_t seg_size(const held *s)
{
    return ((const shrseg_hdr *)s->obj.base)->size;
}

// Gives the segment of slot s a selector (again, in a forked child).
uint16_t hand_out(held *s, uint16_t *sel)
{
    if (!s->sel) {
        void *first = (char *)s->obj.base + SHRSEG_DATA;
        if (uint16_t rc = host_sel_new(first, seg_size(s), HOST_SEG_SHARED, &s->sel))
            return rc;
    }
    s->refs++;
    *sel = s->sel;
    return HERR_OK;
}

// An attached object is a segment of ours only if its header says so exactly.
bool layout_ok(const host_obj *o)
{
    auto *h = (const shrseg_hdr *)o->base;
    return o->size >= SHRSEG_DATA && h->data == SHRSEG_DATA
           && (uint64_t)h->size + SHRSEG_DATA == o->size;
}
} // namespace

// A forked child shares its parent's open descriptions, and so its holds:
// it lets go of them (our copy of each descriptor) and keeps the inherited
// attachments, which the library may hold addresses in; they stay attached
// for good. The child holds no segment: it attaches anew when it asks by name.
void host_shrseg_forget(void)
{
    for (held &s : segs) {
        if (s.refs && s.obj.fd >= 0)
            close(s.obj.fd);
        s = held{{-1, nullptr, 0, ""}, 0, 0};
    }
}

// Creates the named segment, zero-filled; size 0 means 65,536 bytes.
// HERR_ALREADY_EXISTS while a live process holds one of that name.
uint16_t host_DosAllocShrSeg(uint16_t size, const char *name, uint16_t *sel)
{
    char norm[HOST_NAMELEN];
    uint16_t rc = host_name_norm(name, "\\SHAREMEM\\", norm);
    if (rc)
        return rc;
    uint32_t bytes = size ? size : 0x10000u;
    held *s = nullptr;
    if ((rc = host_nslock_take()))
        goto out;
    s = free_slot();
    if (!s) {
        rc = HERR_TOO_MANY_OPEN;
        goto out;
    }
    rc = host_obj_create(HOST_KIND_SHRSEG, SHRSEG_VERSION, norm, SHRSEG_DATA + bytes,
                         init_hdr, &bytes, &s->obj);
    if (rc)
        goto out;
    s->sel = 0;
    if ((rc = hand_out(s, sel)))
        host_obj_release(&s->obj);
out:
    host_nslock_release();
    return rc;
}

// Attaches the live segment of that name (HERR_FILE_NOT_FOUND when there is
// none). A process attaches a segment once; asking again counts a reference.
uint16_t host_DosGetShrSeg(const char *name, uint16_t *sel)
{
    char norm[HOST_NAMELEN], file[HOST_FILE_MAX];
    uint16_t rc = host_name_norm(name, "\\SHAREMEM\\", norm);
    if (rc)
        return rc;
    host_name_file(HOST_KIND_SHRSEG, norm, file);
    held *s = nullptr;
    if ((rc = host_nslock_take()))
        goto out;
    s = find_file(file);
    if (s) {
        rc = hand_out(s, sel);
        goto out;
    }
    if (!(s = free_slot())) {
        rc = HERR_TOO_MANY_OPEN;
        goto out;
    }
    if ((rc = host_obj_open(HOST_KIND_SHRSEG, SHRSEG_VERSION, norm, &s->obj)))
        goto out;
    s->sel = 0;
    if (!layout_ok(&s->obj))
        rc = HERR_BAD_FORMAT;
    else
        rc = hand_out(s, sel);
    if (rc)
        host_obj_close(&s->obj);
out:
    host_nslock_release();
    return rc;
}

bool host_shrseg_free(uint16_t sel)
{
    bool locked = host_nslock_take() == HERR_OK;
    held *s = find_sel(sel);
    if (s && --s->refs == 0) {
        host_sel_free(s->sel);
        s->sel = 0;
        if (locked)
            host_obj_release(&s->obj);
        else
            host_obj_close(&s->obj);    // without the lock the name is not ours to judge
    }
    host_nslock_release();
    return s != nullptr;
}
