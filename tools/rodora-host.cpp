// rodora-host: the operator's view of the host root. ls lists every object
// and the live processes with what each holds, ps decodes the process-status
// data, clean reclaims what ended processes left, trace switches the root's
// trace flags and shows the trace buffer.
#include "common/tool.h"
#include "frame/host.h"
#include "host/arena.h"
#include "host/inspect.h"
#include "host/trace.h"
#include <rodora32.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
constexpr uint16_t STATUS_LEN = 0xFFF0;
constexpr uint16_t TRACE_LEN = 65216;   // header and every record the root keeps

void usage(FILE *f)
{
    fprintf(f,
            "usage: rodora-host [--json] ls | ps | clean | trace on|off|show\n"
            "Looks at the host root ($RODORA_HOST, else /dev/shm/rodora-<uid>):\n"
            "  ls           every object (pipes, queues, semaphores, shared segments,\n"
            "               given segments) and the live processes with what they hold\n"
            "  ps           the process-status data, decoded\n"
            "  clean        remove what ended processes left; says what it removed\n"
            "  trace on|off set or clear the root's trace flags\n"
            "  trace show   the trace buffer\n"
            "  -j, --json   machine-readable output (ls, ps, trace show)\n"
            "  -h, --help   this text\n"
            "example: rodora-host ls --json\n");
}

const char *state_word(uint32_t s)
{
    switch (s) {
    case NP_DISCONNECTED: return "disconnected";
    case NP_LISTENING: return "listening";
    case NP_CONNECTED: return "connected";
    case NP_CLOSING: return "closing";
    default: return "unknown";
    }
}

const char *kind_word(char k)
{
    switch (k) {
    case HOST_KIND_PIPE: return "pipe";
    case HOST_KIND_QUEUE: return "queue";
    case HOST_KIND_SEM: return "semaphore";
    case HOST_KIND_SHRSEG: return "shared segment";
    case HOST_KIND_ARENA: return "given segments";
    default: return "object";
    }
}

int processes(std::vector<ps_process> &ps)
{
    static unsigned char buf[STATUS_LEN];
    uint16_t rc = DosQProcStatus(buf, sizeof buf);
    if (rc)
        return tool_fail("process status", rc);
    if (!ps_decode(buf, sizeof buf, ps))
        return tool_error("process status: malformed data");
    return 0;
}

void collect_obj(const host_objinfo *o, void *arg)
{
    ((std::vector<host_objinfo> *)arg)->push_back(*o);
}

// The arena's classes, when some live process holds the arena.
void arena_classes(const host_objinfo &o, uint32_t size[6], unsigned used[6])
{
    memset(used, 0, 6 * sizeof used[0]);
    memset(size, 0, 6 * sizeof size[0]);
    if (o.held && host_arena_attach() == HERR_OK)
        host_arena_classes(size, used);
}

void obj_json(std::string &j, const host_objinfo &o)
{
    j += "{\"kind\":\"";
    j += kind_word(o.kind);
    j += "\",\"file\":";
    json_str(j, o.file);
    j += ",\"name\":";
    json_str(j, o.name);
    j += ",\"held\":" + std::string(o.held ? "true" : "false") + ",\"size\":" + std::to_string(o.size);
    if (o.kind == HOST_KIND_PIPE)
        j += std::string(",\"state\":\"") + state_word(o.pipe_state) + "\",\"bytes_waiting\":"
             + std::to_string(o.pipe_waiting) + ",\"server_pid\":" + std::to_string(o.pipe_server)
             + ",\"client_pid\":" + std::to_string(o.pipe_client);
    if (o.kind == HOST_KIND_QUEUE)
        j += ",\"elements_waiting\":" + std::to_string(o.queue_waiting) + ",\"owner_pid\":"
             + std::to_string(o.queue_owner) + ",\"closed\":" + (o.queue_closed ? "true" : "false");
    if (o.kind == HOST_KIND_ARENA) {
        uint32_t size[6];
        unsigned used[6];
        arena_classes(o, size, used);
        j += ",\"classes\":[";
        for (unsigned k = 0; k < 6; k++)
            j += std::string(k ? "," : "") + "{\"block\":" + std::to_string(size[k]) + ",\"in_use\":"
                 + std::to_string(used[k]) + "}";
        j += ']';
    }
    j += '}';
}

void obj_print(const host_objinfo &o)
{
    printf("%-15s %-44s %s", kind_word(o.kind), o.name[0] ? o.name : o.file,
           o.held ? "" : "(stale: no live holder) ");
    if (o.kind == HOST_KIND_PIPE)
        printf("%s, %llu bytes waiting, server pid %u, client pid %u", state_word(o.pipe_state),
               (unsigned long long)o.pipe_waiting, o.pipe_server, o.pipe_client);
    else if (o.kind == HOST_KIND_QUEUE)
        printf("%u elements waiting, owner pid %u%s", o.queue_waiting, o.queue_owner,
               o.queue_closed ? ", closed" : "");
    else if (o.kind == HOST_KIND_ARENA && o.held) {
        uint32_t size[6];
        unsigned used[6];
        arena_classes(o, size, used);
        printf("in use:");
        for (unsigned k = 0; k < 6; k++)
            printf(" %u x %u", used[k], size[k]);
    } else
        printf("%llu bytes", (unsigned long long)o.size);
    printf("\n");
}

int cmd_ls(bool json)
{
    std::vector<host_objinfo> objs;
    uint16_t rc = 0;
    host_inspect_all(collect_obj, &objs, &rc);
    if (rc)
        return tool_fail("root", rc);
    std::vector<ps_process> ps;
    if (processes(ps))
        return 1;
    if (json) {
        std::string j = "{\"root\":";
        json_str(j, host_root_path());
        j += ",\"objects\":[";
        for (size_t i = 0; i < objs.size(); i++) {
            if (i)
                j += ',';
            obj_json(j, objs[i]);
        }
        j += "],\"processes\":";
        ps_json(j, ps);
        puts((j + "}").c_str());
        return 0;
    }
    printf("root %s: %zu objects, %zu live processes\n", host_root_path(), objs.size(), ps.size());
    for (const host_objinfo &o : objs)
        obj_print(o);
    for (const ps_process &p : ps) {
        printf("process %u (linux %u) %s: %zu objects\n", p.pid, p.lpid, p.modname.c_str(),
               p.objects.size());
        for (const ps_object &o : p.objects)
            printf("    %-14s %s\n", kind_word(o.kind), o.name.c_str());
    }
    return 0;
}

int cmd_ps(bool json)
{
    std::vector<ps_process> ps;
    if (processes(ps))
        return 1;
    if (json) {
        std::string j;
        ps_json(j, ps);
        puts(j.c_str());
    } else {
        ps_print(ps);
    }
    return 0;
}

void report_removed(const char *file, const char *name, void *)
{
    printf("removed %s %s\n", file, name[0] ? name : "(no name)");
}

int cmd_clean(void)
{
    int root;
    uint16_t rc = host_root(&root);
    if (rc)
        return tool_fail("root", rc);
    unsigned n = host_obj_sweep(report_removed, nullptr);
    char arena[HOST_FILE_MAX];
    host_arena_file(arena);
    unsigned blocks = 0;
    if (faccessat(root, arena, F_OK, 0) == 0 && host_arena_attach() == HERR_OK)
        blocks = host_arena_reclaim();
    printf("%u objects removed, %u given segments of ended processes freed\n", n, blocks);
    return 0;
}

int cmd_trace(const char *what, bool json)
{
    uint8_t flags[HOST_TRACE_FLAGS];
    if (!what)
        return tool_error("trace: say on, off or show") + 1;
    if (strcmp(what, "on") == 0 || strcmp(what, "off") == 0) {
        memset(flags, what[1] == 'n' ? 1 : 0, sizeof flags);
        if (uint16_t rc = host_trace_set(flags))
            return tool_fail("trace flags", rc);
        printf("trace %s\n", what);
        return 0;
    }
    if (strcmp(what, "show") != 0)
        return tool_error("trace: say on, off or show, not %s", what) + 1;
    static unsigned char buf[TRACE_LEN];
    if (uint16_t rc = DosGetTrace(buf, sizeof buf))
        return tool_fail("trace", rc);
    trace_data t{};
    if (!trace_decode(buf, sizeof buf, t))
        return tool_error("trace: malformed data");
    host_trace_flags(flags);
    bool on = false;
    for (uint8_t f : flags)
        on = on || f;
    if (json) {
        std::string j = std::string("{\"on\":") + (on ? "true" : "false") + ",\"data\":";
        trace_json(j, t);
        puts((j + "}").c_str());
    } else {
        printf("tracing is %s\n", on ? "on" : "off");
        trace_print(t);
    }
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    tool_name = "rodora-host";
    static const option longs[] = {{"json", no_argument, nullptr, 'j'}, {"help", no_argument, nullptr, 'h'}, {}};
    bool json = false;
    int c;
    while ((c = getopt_long(argc, argv, "jh", longs, nullptr)) != -1) {
        if (c == 'j')
            json = true;
        else if (c == 'h') {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (optind >= argc) {
        usage(stderr);
        return 2;
    }
    const char *cmd = argv[optind];
    int rest = argc - optind - 1;
    if (strcmp(cmd, "ls") == 0 && rest == 0)
        return cmd_ls(json);
    if (strcmp(cmd, "ps") == 0 && rest == 0)
        return cmd_ps(json);
    if (strcmp(cmd, "clean") == 0 && rest == 0)
        return cmd_clean();
    if (strcmp(cmd, "trace") == 0 && rest <= 1)
        return cmd_trace(rest ? argv[optind + 1] : nullptr, json);
    usage(stderr);
    return 2;
}
