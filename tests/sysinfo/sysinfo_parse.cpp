// Readers of the process-status and trace layouts (see sysinfo_parse.h).
#include "sysinfo_parse.h"
#include <cstring>

namespace {
// Reads a zero-terminated string within room bytes. Without a zero byte there it clears *ok and
// gives an empty string; it never sets *ok back to true, so an earlier failure sticks.
std::string zstring(const unsigned char *p, size_t room, bool *ok)
{
    const void *z = memchr(p, 0, room);
    *ok = *ok && z != nullptr;
    return z ? std::string((const char *)p) : std::string();
}
} // namespace

bool parse_procstatus(const unsigned char *d, size_t n, std::vector<ps_process> *out, size_t *used)
{
    out->clear();
    size_t at = 0;
    bool ok = true;
    // A record that clears ok is still stored, then ends the loop and gives false below. Data that
    // runs out before a PS_END record ends there too.
    while (ok && at + PS_HDRLEN <= n) {
        uint16_t type = le16(d + at + PS_TYPE), len = le16(d + at + PS_LEN);
        const unsigned char *r = d + at;
        // A length below the header size could leave at standing still, and one beyond n would
        // read outside the data.
        if (len < PS_HDRLEN || at + len > n)
            return false;
        if (type == PS_END) {
            *used = at + len;
            return len == PS_HDRLEN;
        }
        if (type == PS_PROCESS && len > PS_PROCLEN) {
            ps_process p;
            p.pid = le16(r + PSP_PID);
            p.ppid = le16(r + PSP_PPID);
            p.lpid = le32(r + PSP_LPID);
            p.nthreads = le32(r + PSP_THREADS);
            p.started = le64(r + PSP_STARTED);
            for (unsigned k = 0; k <= PS_KINDS; k++)
                p.counts[k] = le16(r + PSP_HELD + 2 * k);
            p.modname = zstring(r + PS_PROCLEN, len - PS_PROCLEN, &ok);
            // The name and its zero byte must fill the record exactly, with no padding.
            ok = ok && p.modname.size() + PS_PROCLEN + 1 == len;
            out->push_back(p);
        } else if (type == PS_OBJECT && len > PS_OBJLEN && !out->empty()) {
            ps_object o{le16(r + PSO_PID), (char)r[PSO_KIND], zstring(r + PS_OBJLEN, len - PS_OBJLEN, &ok)};
            // An object belongs to the process record before it, so both must carry the same pid.
            ok = ok && o.name.size() + PS_OBJLEN + 1 == len && o.pid == out->back().pid;
            out->back().objects.push_back(o);
        } else {
            return false;
        }
        at += len;
    }
    return false;
}

const ps_process *find_process(const std::vector<ps_process> &v, uint16_t pid)
{
    for (const ps_process &p : v)
        if (p.pid == pid)
            return &p;
    return nullptr;
}

bool parse_trace(const unsigned char *d, size_t n, tr_data *out)
{
    if (n < TRACE_HDRLEN)
        return false;
    out->version = le16(d + TRH_VERSION);
    out->hdrlen = le16(d + TRH_HDRLEN);
    out->reclen = le16(d + TRH_RECLEN);
    out->count = le16(d + TRH_COUNT);
    // This word is the offset of the last byte, one less than the length: with two records it must
    // be TRACE_HDRLEN + 2 * TRACE_RECLEN - 1. Bytes after it are ignored.
    out->lenword = le16(d + TRH_LAST);
    out->dropped = le32(d + TRH_MISSED);
    out->records.clear();
    if (out->hdrlen != TRACE_HDRLEN || out->reclen != TRACE_RECLEN
        || (size_t)out->lenword + 1 != TRACE_HDRLEN + TRACE_RECLEN * (size_t)out->count || out->lenword >= n)
        return false;
    for (unsigned i = 0; i < out->count; i++) {
        const unsigned char *r = d + TRACE_HDRLEN + TRACE_RECLEN * i;
        tr_record t;
        t.seq = le32(r + TRR_SEQ);
        t.pid = le16(r + TRR_PID);
        t.tid = le16(r + TRR_TID);
        t.svc = le16(r + TRR_SVC);
        t.rc = le16(r + TRR_RC);
        t.ms = le32(r + TRR_MS);
        const char *name = (const char *)r + TRR_NAME;
        // A name that fills its field has no zero byte, hence the bounded length.
        t.name = std::string(name, strnlen(name, TRACE_NAMELEN));
        out->records.push_back(t);
    }
    return true;
}
