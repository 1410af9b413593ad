// Readers of the process-status and trace layouts (see sysinfo_parse.h).
#include "sysinfo_parse.h"
#include <cstring>

namespace {
uint16_t get16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t get32(const unsigned char *p) { return get16(p) | (uint32_t)get16(p + 2) << 16; }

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
    while (ok && at + 4 <= n) {
        uint16_t type = get16(d + at), len = get16(d + at + 2);
        const unsigned char *r = d + at;
        if (len < 4 || at + len > n)
            return false;
        if (type == 0xFFFF) {
            *used = at + len;
            return len == 4;
        }
        if (type == 1 && len > 36) {
            ps_process p;
            p.pid = get16(r + 4);
            p.ppid = get16(r + 6);
            p.lpid = get32(r + 8);
            p.nthreads = get32(r + 12);
            p.started = get32(r + 16) | (uint64_t)get32(r + 20) << 32;
            for (int k = 0; k < 6; k++)
                p.counts[k] = get16(r + 24 + 2 * k);
            p.modname = zstring(r + 36, len - 36, &ok);
            ok = ok && p.modname.size() + 37 == len;
            out->push_back(p);
        } else if (type == 2 && len > 8 && !out->empty()) {
            ps_object o{get16(r + 4), (char)r[6], zstring(r + 8, len - 8, &ok)};
            ok = ok && o.name.size() + 9 == len && o.pid == out->back().pid;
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
    if (n < 16)
        return false;
    out->version = get16(d);
    out->hdrlen = get16(d + 2);
    out->reclen = get16(d + 4);
    out->count = get16(d + 6);
    out->lenword = get16(d + 10);
    out->dropped = get32(d + 12);
    out->records.clear();
    if (out->hdrlen != 16 || out->reclen != 40 || (size_t)out->lenword + 1 != 16u + 40u * out->count
        || out->lenword >= n)
        return false;
    for (unsigned i = 0; i < out->count; i++) {
        const unsigned char *r = d + 16 + 40 * i;
        tr_record t;
        t.seq = get32(r);
        t.pid = get16(r + 4);
        t.tid = get16(r + 6);
        t.svc = get16(r + 8);
        t.rc = get16(r + 10);
        t.ms = get32(r + 12);
        t.name = std::string((const char *)r + 16, strnlen((const char *)r + 16, 24));
        out->records.push_back(t);
    }
    return true;
}
