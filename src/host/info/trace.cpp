// The trace facility: the root's live segment (process/table.cpp) holds the 32 trace
// flags, the gate word that every service wrapper looks at, and a ring of the
// newest records of service calls, written while any flag is set. <root>/.trace
// is their lasting copy, written with pwrite (the flags when they are set,
// each record as it is written) and read once, by the process that makes the
// live segment, so flags set by one program stay set for the next and the
// records of the last trace outlive its processes. The file is never mapped:
// cutting it loses what it kept, never a process. It holds the words in this
// machine's order (it never leaves the root); what DosGetTrace hands out is
// little-endian. Divisions: the copy, the switch, recording, reading.
#include "host/services.h"
#include "host/admin.h"
#include "host/core/syscall.h"
#include "host/info/trace.h"
#include "host/process/process.h"
#include "frame/host.h"
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {
constexpr uint16_t TRACE_VERSION = 2;   // of the state and its copy
constexpr uint16_t DATA_VERSION = 1;    // of what DosGetTrace returns
constexpr uint16_t TRACE_KIND = 't';
constexpr unsigned REC_WORDS = TRACE_RECLEN / 4;
static_assert(TRR_NAME + TRACE_NAMELEN == TRACE_RECLEN);
static_assert(TRACE_HDRLEN + TRACE_SLOTS * TRACE_RECLEN <= TRACE_LEN);

struct trace_head {                      // the lasting part of the state, .trace's first bytes
    uint32_t magic;                      // HOST_MAGIC
    uint16_t version;
    uint16_t kind;                       // TRACE_KIND
    uint64_t base;                       // first sequence number of this trace
    uint64_t started;                    // CLOCK_MONOTONIC ns at switching on
    uint8_t  flags[HOST_TRACE_FLAGS];
};
constexpr off_t FILE_RING = sizeof(trace_head);   // .trace: the head, then the ring

struct trace_live {                      // in the live segment
    uint32_t magic;                      // HOST_MAGIC, stored last when loaded
    uint16_t version;
    uint16_t kind;
    uint32_t on;                         // the gate: nonzero while a flag is set
    uint32_t pad;
    uint64_t next;                       // sequence number of the next record
    uint64_t base;
    uint64_t started;
    uint8_t  flags[HOST_TRACE_FLAGS];
    uint32_t ring[TRACE_SLOTS][REC_WORDS];   // word 0: sequence, 0 while written
};
static_assert(sizeof(trace_live) <= HOST_TRACE_AREA);

const uint32_t gate_unknown = 1;         // first call: look for the state
const uint32_t gate_off = 0;             // no usable state: never trace
std::mutex attach_mu;
trace_live *tf;
int copy_fd = -1;                        // .trace, for pwrite
uint16_t attach_rc = 0xFFFF;             // 0xFFFF: not tried yet

const char *const svc_names[] = {
#define TRACE_NAME(name, params, args) #name,
    HOST_SERVICES(TRACE_NAME)
#undef TRACE_NAME
};

// ---- the copy ----

void save_head(const trace_live *t)
{
    trace_head h = {HOST_MAGIC, TRACE_VERSION, TRACE_KIND, t->base, t->started, {}};
    for (unsigned i = 0; i < HOST_TRACE_FLAGS; i++)
        h.flags[i] = __atomic_load_n(&t->flags[i], __ATOMIC_RELAXED);
    if (copy_fd >= 0)
        (void)!host_sys.pwrite(copy_fd, &h, sizeof h, 0);
}

// The sequence number whose low 32 bits are w, the first at or after base.
uint64_t seq_of(uint32_t w, uint64_t base)
{
    uint64_t s = (base & ~0xFFFFFFFFull) | w;
    return s < base ? s + 0x100000000ull : s;
}

// Fills a live area just made from the lasting copy: flags, the trace's
// start and its records. A copy that is missing, short or not ours gives a
// fresh state, which is written back as the new copy.
void load(trace_live *t)
{
    t->version = TRACE_VERSION;
    t->kind = TRACE_KIND;
    t->next = t->base = 1;
    trace_head h;
    if (host_sys.pread(copy_fd, &h, sizeof h, 0) == (ssize_t)sizeof h && h.magic == HOST_MAGIC
        && h.version == TRACE_VERSION && h.kind == TRACE_KIND && h.base) {
        uint32_t any = 0;
        for (unsigned i = 0; i < HOST_TRACE_FLAGS; i++)
            any |= t->flags[i] = h.flags[i];
        t->on = any ? 1 : 0;
        t->started = h.started;
        t->next = t->base = h.base;
        ssize_t n = host_sys.pread(copy_fd, t->ring, sizeof t->ring, FILE_RING);
        if (n < 0)
            n = 0;                       // the end of the file reads as no records
        memset((char *)t->ring + n, 0, sizeof t->ring - (size_t)n);
        for (unsigned i = 0; i < TRACE_SLOTS; i++) {
            uint32_t w = t->ring[i][0];
            uint64_t s = seq_of(w, h.base);
            if (w == 0 || s % TRACE_SLOTS != i || s - h.base >= 0x80000000ull)
                memset(t->ring[i], 0, sizeof t->ring[i]);   // not a record of this trace here
            else if (s >= t->next)
                t->next = s + 1;
        }
    }
    save_head(t);
    __atomic_store_n(&t->magic, HOST_MAGIC, __ATOMIC_RELEASE);
}

uint16_t attach_once(void)
{
    int root;
    uint16_t rc = host_root(&root);
    if (rc)
        return rc;
    auto *t = (trace_live *)host_trace_area();
    if (!t)
        return host_attach();
    copy_fd = host_open_private(root, ".trace");
    if (copy_fd < 0)
        return host_errno(errno);
    // The namespace lock keeps two first users from both loading the copy.
    if (!(rc = host_nslock_take()) && __atomic_load_n(&t->magic, __ATOMIC_ACQUIRE) == 0)
        load(t);
    host_nslock_release();
    if (rc)
        return rc;
    if (t->magic != HOST_MAGIC || t->version != TRACE_VERSION || t->kind != TRACE_KIND)
        return HERR_BAD_FORMAT;
    __atomic_store_n(&tf, t, __ATOMIC_RELEASE);
    return HERR_OK;
}

// The live state, or null with the reason in *rc. Tried once per process.
trace_live *trace_attach(uint16_t *rc)
{
    *rc = HERR_OK;
    if (trace_live *t = __atomic_load_n(&tf, __ATOMIC_ACQUIRE))
        return t;
    host_guard<std::mutex> g(attach_mu);
    if (attach_rc == 0xFFFF) {
        attach_rc = attach_once();
        __atomic_store_n(&host_trace_gate, tf ? &tf->on : &gate_off, __ATOMIC_RELEASE);
    }
    *rc = attach_rc;
    return tf;
}

// The state's own header, and a gate word the switch could have written.
// Anyone who may write the live segment may scribble over it; flags are taken
// from a state that checks out only.
bool sound(const trace_live *t)
{
    return __atomic_load_n(&t->magic, __ATOMIC_ACQUIRE) == HOST_MAGIC && t->version == TRACE_VERSION
           && t->kind == TRACE_KIND && __atomic_load_n(&t->on, __ATOMIC_RELAXED) <= 1;
}

// A state found damaged is given up for the rest of the process: the gate
// reads off from then on, so no call takes the slow path for it again.
trace_live *trace_sound(uint16_t *rc)
{
    trace_live *t = trace_attach(rc);
    if (t && !sound(t)) {
        __atomic_store_n(&host_trace_gate, &gate_off, __ATOMIC_RELEASE);
        *rc = HERR_BAD_FORMAT;
        return nullptr;
    }
    return t;
}

} // namespace

// A forked child keeps the segment (it is inherited), the file and the gate.
void host_trace_forget(void) { new (&attach_mu) std::mutex(); }

const uint32_t *host_trace_gate = &gate_unknown;

// ---- the switch ----

uint16_t host_trace_set(const uint8_t flags[HOST_TRACE_FLAGS])
{
    uint16_t rc;
    trace_live *t = trace_attach(&rc);
    if (!t)
        return rc;
    uint32_t any = 0;
    for (unsigned i = 0; i < HOST_TRACE_FLAGS; i++)
        any |= flags[i];
    if ((rc = host_nslock_take())) {
        host_nslock_release();
        return rc;
    }
    if (any && !__atomic_load_n(&t->on, __ATOMIC_RELAXED)) {
        t->started = host_now_ns();
        __atomic_store_n(&t->base, __atomic_load_n(&t->next, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    }
    for (unsigned i = 0; i < HOST_TRACE_FLAGS; i++)
        __atomic_store_n(&t->flags[i], flags[i], __ATOMIC_RELAXED);
    __atomic_store_n(&t->on, any ? 1u : 0u, __ATOMIC_RELEASE);
    save_head(t);
    host_nslock_release();
    return HERR_OK;
}

uint16_t host_trace_flags(uint8_t out[HOST_TRACE_FLAGS])
{
    uint16_t rc;
    trace_live *t = trace_sound(&rc);
    for (unsigned i = 0; i < HOST_TRACE_FLAGS; i++)
        out[i] = t ? __atomic_load_n(&t->flags[i], __ATOMIC_RELAXED) : 0;
    return t ? HERR_OK : rc;
}

// ---- recording ----

namespace {
// The name's bytes as the record's words: read_slot hands every word out
// little-endian, so each word takes its first byte lowest, on every
// processor.
void put_name(uint32_t *words, const char *name)
{
    size_t n = strnlen(name, TRACE_NAMELEN);
    for (size_t i = 0; i < n; i++)
        words[i / 4] |= (uint32_t)(unsigned char)name[i] << (8 * (i % 4));
}
} // namespace

// The wrappers' slow path: the first call of the process, and every call
// while tracing. Record words: sequence; pid | tid << 16; service | result
// << 16; ms since switching on; the service's name. A slot is a seqlock:
// word 0 goes to 0, the other words follow as release stores, and word 0
// gets the sequence last (release); read_slot takes word 0 and the rest
// with acquire loads and word 0 again, so a reader that saw any word of a
// newer record also sees word 0 changed. Release stores in place of a
// fence, which the thread sanitizer cannot follow; this is the slow path.
void host_trace_note(uint16_t svc, uint16_t rc)
{
    uint16_t arc;
    trace_live *t = trace_sound(&arc);
    if (!t || !__atomic_load_n(&t->on, __ATOMIC_ACQUIRE) || svc >= HOST_SVC_COUNT)
        return;
    uint64_t seq = __atomic_fetch_add(&t->next, 1, __ATOMIC_RELAXED);
    uint32_t *w = t->ring[seq % TRACE_SLOTS];
    uint32_t rec[REC_WORDS] = {};
    host_attach();
    rec[1] = host_self_pid() | (uint32_t)host_self_tid() << 16;
    rec[2] = svc | (uint32_t)rc << 16;
    rec[3] = (uint32_t)((host_now_ns() - t->started) / 1000000u);
    put_name(&rec[TRR_NAME / 4], svc_names[svc]);
    __atomic_store_n(&w[0], 0u, __ATOMIC_RELAXED);
    for (unsigned i = 1; i < REC_WORDS; i++)
        __atomic_store_n(&w[i], rec[i], __ATOMIC_RELEASE);
    __atomic_store_n(&w[0], (uint32_t)seq, __ATOMIC_RELEASE);
    rec[0] = (uint32_t)seq;
    (void)!host_sys.pwrite(copy_fd, rec, sizeof rec,
                           FILE_RING + (off_t)(seq % TRACE_SLOTS) * sizeof rec);
}

// ---- reading ----

namespace {
// Copies the record of sequence number seq into out (little-endian), unless
// it has been overwritten or is being written.
bool read_slot(const trace_live *t, uint64_t seq, unsigned char *out)
{
    const uint32_t *w = t->ring[seq % TRACE_SLOTS];
    uint32_t want = (uint32_t)seq;
    if (__atomic_load_n(&w[0], __ATOMIC_ACQUIRE) != want)
        return false;
    uint32_t copy[REC_WORDS];
    for (unsigned i = 0; i < REC_WORDS; i++)
        copy[i] = __atomic_load_n(&w[i], __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&w[0], __ATOMIC_RELAXED) != want)
        return false;
    for (unsigned i = 0; i < REC_WORDS; i++)
        put_le32(out + 4 * i, copy[i]);
    return true;
}
} // namespace

// The newest records of the current (or last) trace that fit in len bytes,
// oldest first, behind the 16-byte header. HERR_BUFFER_OVERFLOW when not
// even the header fits.
uint16_t host_DosGetTrace(void *buf, uint16_t len)
{
    if (len < TRACE_HDRLEN)
        return HERR_BUFFER_OVERFLOW;
    uint16_t rc;
    trace_live *t = trace_sound(&rc);
    if (!t)
        return rc;
    uint64_t next = __atomic_load_n(&t->next, __ATOMIC_ACQUIRE);
    uint64_t base = __atomic_load_n(&t->base, __ATOMIC_RELAXED);
    uint64_t room = (len - TRACE_HDRLEN) / TRACE_RECLEN;
    uint64_t first = next - base > TRACE_SLOTS ? next - TRACE_SLOTS : base;
    if (next - first > room)
        first = next - room;
    auto *out = (unsigned char *)buf;
    unsigned n = 0;
    for (uint64_t s = first; s < next; s++)
        if (read_slot(t, s, out + TRACE_HDRLEN + n * TRACE_RECLEN))
            n++;
    uint32_t total = TRACE_HDRLEN + n * TRACE_RECLEN;
    memset(out, 0, TRACE_HDRLEN);
    put_le16(out + TRH_VERSION, DATA_VERSION);
    put_le16(out + TRH_HDRLEN, TRACE_HDRLEN);
    put_le16(out + TRH_RECLEN, TRACE_RECLEN);
    put_le16(out + TRH_COUNT, (uint16_t)n);
    put_le16(out + TRH_LAST, (uint16_t)(total - 1));
    put_le32(out + TRH_MISSED, (uint32_t)(next - base - n));
    return HERR_OK;
}
