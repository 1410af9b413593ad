// The library's own record types as JSON for records.jsonl: the texts of
// date, time, process id and program, the environment segment, and the
// process-status and trace data (decoded by the tools' common decoders).
#include "collect/collect.h"
#include "common/tool.h"
#include <rodora32.h>
#include <cstring>
#include <vector>

// The zero-ended text at p within n bytes.
size_t collect_text_len(const unsigned char *p, size_t n)
{
    const void *z = memchr(p, 0, n);
    return z ? (size_t)((const unsigned char *)z - p) : n;
}

namespace {
// The environment segment: strings, an empty one, the program, the arguments.
void decode_environ(std::string &l, const unsigned char *p, size_t n)
{
    size_t at = 0;
    l += ",\"environ\":[";
    for (bool first = true; at < n && p[at]; first = false) {
        size_t len = collect_text_len(p + at, n - at);
        const void *eq = memchr(p + at, '=', len);
        size_t nl = eq ? (size_t)((const unsigned char *)eq - (p + at)) : len;
        l += first ? "{\"name\":" : ",{\"name\":";
        json_str(l, p + at, nl);
        l += ",\"value\":";
        json_str(l, p + at + (eq ? nl + 1 : len), eq ? len - nl - 1 : 0);
        l += '}';
        at += len + 1;
    }
    l += ']';
    at++;                                // the empty string
    if (at < n) {
        size_t len = collect_text_len(p + at, n - at);
        l += ",\"program\":";
        json_str(l, p + at, len);
        at += len + 1;
    }
    l += ",\"args\":[";
    for (bool first = true; at < n; first = false) {
        size_t len = collect_text_len(p + at, n - at);
        if (!first)
            l += ',';
        json_str(l, p + at, len);
        at += len + 1;
    }
    l += ']';
}
} // namespace

void collect_decode(std::string &l, uint32_t type, const unsigned char *p, size_t n)
{
    if (type == SVC_ENVIRON)
        return decode_environ(l, p, n);
    if (type == SVC_PROCSTATUS) {
        std::vector<ps_process> ps;
        bool ok = ps_decode(p, n, ps);
        l += ",\"processes\":";
        ps_json(l, ps);
        if (!ok)
            l += ",\"malformed\":true";
        return;
    }
    if (type == SVC_TRACE) {
        trace_data t{};
        if (trace_decode(p, n, t)) {
            l += ",\"trace\":";
            trace_json(l, t);
        } else {
            l += ",\"malformed\":true";
        }
        return;
    }
    l += ",\"text\":";
    json_str(l, p, collect_text_len(p, n));
}
