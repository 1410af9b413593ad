// Decoders of the process-status and trace data (README: Process-status and trace data), and
// their renderings as JSON and as lines for people.
#include "tool.h"
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {
uint16_t get16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t get32(const unsigned char *p) { return get16(p) | (uint32_t)get16(p + 2) << 16; }
uint64_t get64(const unsigned char *p) { return get32(p) | (uint64_t)get32(p + 4) << 32; }

// The zero-ended text at p within n bytes (all n when no zero).
std::string text_at(const unsigned char *p, size_t n)
{
    const void *z = memchr(p, 0, n);
    return std::string((const char *)p, z ? (size_t)((const unsigned char *)z - p) : n);
}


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

bool ps_decode(const unsigned char *p, size_t n, std::vector<ps_process> &out)
{
    for (size_t at = 0; at + 4 <= n;) {
        uint16_t type = get16(p + at), len = get16(p + at + 2);
        if (type == 0xFFFF)
            return len == 4;
        if (len < 4 || at + len > n)
            return false;
        const unsigned char *r = p + at;
        if (type == 1 && len > 36) {
            ps_process pr{};
            pr.pid = get16(r + 4);
            pr.ppid = get16(r + 6);
            pr.lpid = get32(r + 8);
            pr.threads = get32(r + 12);
            pr.started = get64(r + 16);
            for (unsigned k = 0; k < 5; k++)
                pr.held[k] = get16(r + 24 + 2 * k);
            pr.modname = text_at(r + 36, len - 36u);
            out.push_back(pr);
        } else if (type == 2 && len > 8 && !out.empty()) {
            out.back().objects.push_back({(char)r[6], text_at(r + 8, len - 8u)});
        } else {
            return false;
        }
        at += len;
    }
    return false;                        // no end record
}

bool trace_decode(const unsigned char *p, size_t n, trace_data &out)
{
    if (n < 16 || get16(p + 2) != 16 || get16(p + 4) != 40)
        return false;
    out.version = get16(p);
    out.count = get16(p + 6);
    out.missed = get32(p + 12);
    for (size_t i = 0; i < out.count; i++) {
        const unsigned char *r = p + 16 + 40 * i;
        if (16 + 40 * (i + 1) > n)
            return false;
        out.calls.push_back({get32(r), get16(r + 4), get16(r + 6), get16(r + 8), get16(r + 10),
                             get32(r + 12), text_at(r + 16, 24)});
    }
    return true;
}

void ps_json(std::string &o, const std::vector<ps_process> &ps)
{
    static const char *keys[5] = {"pipes", "queues", "semaphores", "shared_segments", "other"};
    o += '[';
    for (size_t i = 0; i < ps.size(); i++) {
        const ps_process &p = ps[i];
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
