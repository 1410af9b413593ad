// The names of the library's own record types; decoders of the
// process-status and trace data (docs/formats.md), and their renderings as
// JSON and as lines for people.
#include "tool.h"
#include "frame/procstatus.h"
#include <rodora32.h>
#include <cstdio>
#include <cstring>
#include <ctime>

// Gives null for a number outside this list, so the caller must test the result before printing
// it. The names are literals and need no freeing.
const char *tool_type_name(uint32_t t)
{
    switch (t) {
    case SVC_DATE: return "SVC_DATE";
    case SVC_TIME: return "SVC_TIME";
    case SVC_PID: return "SVC_PID";
    case SVC_MODNAME: return "SVC_MODNAME";
    case SVC_ENVIRON: return "SVC_ENVIRON";
    case SVC_PROCSTATUS: return "SVC_PROCSTATUS";
    case SVC_TRACE: return "SVC_TRACE";
    default: return nullptr;
    }
}

namespace {
// The zero-ended text at p within n bytes (all n when no zero).
std::string text_at(const unsigned char *p, size_t n)
{
    // The search stops at n, so a field filled to its last byte without a zero is taken whole and
    // nothing after it is read. Eight bytes holding "AB", a zero and leftovers give "AB".
    const void *z = memchr(p, 0, n);
    return std::string((const char *)p, z ? (size_t)((const unsigned char *)z - p) : n);
}


// Nanoseconds since the epoch as local time, so the text depends on the time zone of the machine
// that prints it. The division drops the fraction: 1999999999 ns shows as second 1.
std::string when(uint64_t ns)
{
    time_t t = (time_t)(ns / 1000000000u);
    struct tm tm;
    char buf[32];
    localtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}
} // namespace

// An unlisted letter gives "other", not null, so the renderings below use the result unchecked.
const char *tool_kind_word(char k)
{
    switch (k) {
    case 'p': return "pipe";
    case 'q': return "queue";
    case 's': return "semaphore";
    case 'm': return "segment";
    case 'g': return "arena";
    default: return "other";
    }
}

// Walks records that each begin with a type and a length, and succeeds only on reaching an end
// record. Processes are appended to out, which is not cleared first; after a false return it still
// holds those decoded before the bad record.
bool ps_decode(const unsigned char *p, size_t n, std::vector<ps_process> &out)
{
    for (size_t at = 0; at + PS_HDRLEN <= n;) {
        uint16_t type = le16(p + at + PS_TYPE), len = le16(p + at + PS_LEN);
        if (type == PS_END)
            return len == PS_HDRLEN;
        // A length below the header's could leave the walk standing still (0 would loop for ever),
        // and one past n would read outside the buffer.
        if (len < PS_HDRLEN || at + len > n)
            return false;
        const unsigned char *r = p + at;
        // Strictly longer than the fixed part: the field reads below stay inside the record, and
        // at least one byte is left for the name.
        if (type == PS_PROCESS && len > PS_PROCLEN) {
            ps_process pr{};
            pr.pid = le16(r + PSP_PID);
            pr.ppid = le16(r + PSP_PPID);
            pr.lpid = le32(r + PSP_LPID);
            pr.threads = le32(r + PSP_THREADS);
            pr.started = le64(r + PSP_STARTED);
            for (unsigned k = 0; k < PS_KINDS; k++)
                pr.held[k] = le16(r + PSP_HELD + 2 * k);
            pr.modname = text_at(r + PS_PROCLEN, len - PS_PROCLEN);
            out.push_back(pr);
        } else if (type == PS_OBJECT && len > PS_OBJLEN && !out.empty()) {
            // An object record carries no owner: it belongs to the process record last seen, so
            // one that comes before any process is refused.
            out.back().objects.push_back({(char)r[PSO_KIND], text_at(r + PS_OBJLEN, len - PS_OBJLEN)});
        } else {
            return false;
        }
        at += len;
    }
    return false;                        // no end record
}

// Both sizes in the header must equal the ones built in here, while the version is only passed on.
bool trace_decode(const unsigned char *p, size_t n, trace_data &out)
{
    if (n < TRACE_HDRLEN || le16(p + TRH_HDRLEN) != TRACE_HDRLEN || le16(p + TRH_RECLEN) != TRACE_RECLEN)
        return false;
    out.version = le16(p + TRH_VERSION);
    out.count = le16(p + TRH_COUNT);
    out.missed = le32(p + TRH_MISSED);
    for (size_t i = 0; i < out.count; i++) {
        const unsigned char *r = p + TRACE_HDRLEN + TRACE_RECLEN * i;
        // The count comes from the data, so each record is checked to fit before it is read. A
        // count of 3 with room for 2 returns false with two calls already in out.
        if (TRACE_HDRLEN + TRACE_RECLEN * (i + 1) > n)
            return false;
        out.calls.push_back({le32(r + TRR_SEQ), le16(r + TRR_PID), le16(r + TRR_TID), le16(r + TRR_SVC),
                             le16(r + TRR_RC), le32(r + TRR_MS), text_at(r + TRR_NAME, TRACE_NAMELEN)});
    }
    return true;
}

void ps_json(std::string &o, const std::vector<ps_process> &ps)
{
    // In the order of the held counters, which ps_print also reads by position.
    static const char *keys[5] = {"pipes", "queues", "semaphores", "shared_segments", "other"};
    o += '[';
    for (size_t i = 0; i < ps.size(); i++) {
        const ps_process &p = ps[i];
        // Only numbers go through this fixed buffer; names, whose length the data decides, are
        // appended to the string by json_str.
        char num[160];
        snprintf(num, sizeof num,
                 "%s{\"pid\":%u,\"ppid\":%u,\"linux_pid\":%u,\"threads\":%u,\"started_ns\":%llu,",
                 i ? "," : "", p.pid, p.ppid, p.lpid, p.threads, (unsigned long long)p.started);
        o += num;
        o += "\"program\":";
        json_str(o, p.modname.data(), p.modname.size());
        o += ",\"held\":{";
        for (unsigned k = 0; k < 5; k++)
            o += std::string(k ? "," : "") + "\"" + keys[k] + "\":" + std::to_string(p.held[k]);
        o += "},\"objects\":[";
        for (size_t j = 0; j < p.objects.size(); j++) {
            o += j ? ",{\"kind\":\"" : "{\"kind\":\"";
            o += tool_kind_word(p.objects[j].kind);
            o += "\",\"name\":";
            json_str(o, p.objects[j].name.data(), p.objects[j].name.size());
            o += '}';
        }
        o += "]}";
    }
    o += ']';
}

void trace_json(std::string &o, const trace_data &t)
{
    // "records" is the header's count, which equals the length of "calls" after a successful
    // decode.
    o += "{\"version\":" + std::to_string(t.version) + ",\"records\":" + std::to_string(t.count)
         + ",\"missed\":" + std::to_string(t.missed) + ",\"calls\":[";
    for (size_t i = 0; i < t.calls.size(); i++) {
        const trace_call &c = t.calls[i];
        char num[160];
        snprintf(num, sizeof num, "%s{\"seq\":%u,\"pid\":%u,\"tid\":%u,\"svc\":%u,\"rc\":%u,\"ms\":%u,\"name\":",
                 i ? "," : "", c.seq, c.pid, c.tid, c.svc, c.rc, c.ms);
        o += num;
        json_str(o, c.name.data(), c.name.size());
        o += '}';
    }
    o += "]}";
}

void ps_print(const std::vector<ps_process> &ps)
{
    for (const ps_process &p : ps) {
        printf("pid %u  parent %u  linux pid %u  threads %u  since %s\n  program %s\n",
               p.pid, p.ppid, p.lpid, p.threads, when(p.started).c_str(), p.modname.c_str());
        printf("  holds %u pipes, %u queues, %u semaphores, %u shared segments, %u other\n",
               p.held[0], p.held[1], p.held[2], p.held[3], p.held[4]);
        for (const ps_object &o : p.objects)
            printf("    %-14s %s\n", tool_kind_word(o.kind), o.name.c_str());
    }
}

void trace_print(const trace_data &t)
{
    printf("trace: %u calls shown, %u not shown\n", t.count, t.missed);
    printf("%8s %6s %4s %8s %-24s %s\n", "seq", "pid", "tid", "ms", "service", "result");
    for (const trace_call &c : t.calls)
        printf("%8u %6u %4u %8u %-24s %u\n", c.seq, c.pid, c.tid, c.ms, c.name.c_str(), c.rc);
}
