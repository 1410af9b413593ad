// rodora-host: the operator's view of the host root. ls lists every object
// (with its System V segment) and the live processes with what each holds,
// ps decodes the process-status data, limits shows what is used of the
// system's segments, the arena and the process slots, clean reclaims what
// ended processes left, rm removes one object no one holds, trace switches
// the root's trace flags and shows the trace buffer. Looking never creates
// the root.
#include "common/tool.h"
#include "frame/host.h"
#include "frame/procstatus.h"
#include "host/admin.h"
#include <rodora32.h>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
// The size of the buffer processes() hands over, 65520 bytes, which still fits in 16 bits.
constexpr uint16_t STATUS_LEN = 0xFFF0;

void usage(FILE *f)
{
    fprintf(f,
            "usage: rodora-host [--json] ls [--kind KIND] | ps | limits | clean | rm NAME |\n"
            "                            trace on|off|show\n"
            "Looks at the host root ($RODORA_HOST, else $XDG_RUNTIME_DIR/rodora or\n"
            "/dev/shm/rodora-<uid>); ls, ps, limits, clean, rm and trace show never create it:\n"
            "  ls           every object (pipe, queue, semaphore, segment, arena: the\n"
            "               given segments) with its System V segment id (ipcs -m),\n"
            "               and the live processes with what they hold\n"
            "  ps           the process-status data, decoded\n"
            "  limits       the system's shared memory segments in use and their limits\n"
            "               (kernel.shmmni, shmall, shmmax), the arena's blocks in use\n"
            "               by class and the root's process slots in use\n"
            "  clean        remove what ended processes left; says what it removed\n"
            "  rm NAME      remove the one object NAME (host name, any case, or its file\n"
            "               name under the root); refused while a live process holds it\n"
            "  trace on|off set or clear the root's trace flags\n"
            "  trace show   the trace buffer\n"
            "  -k, --kind K ls: only objects of kind K (pipe queue semaphore segment arena)\n"
            "  -j, --json   machine-readable output, for every command\n"
            "  -V, --version the version\n"
            "  -h, --help   this text\n"
            "example: rodora-host ls --json --kind pipe\n");
}

// The same words stand in the text listing and in the JSON "state" member, so changing one changes
// both outputs. A value not listed here reads as "unknown" and does not stop the listing.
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

// cmd_ls compares --kind with these words, and main checks the option against its own list, so a
// word that differs between the two would be accepted and then match no object.
const char *kind_word(char k)
{
    return tool_kind_word(k);
}

// Whether the root exists, without creating it: 0 and *exists, or the exit
// code of a path the host refuses before it looks (relative, too long),
// said as every tool says it.
int root_look(bool *exists)
{
    char path[PATH_MAX];
    // An absolute path that was located goes straight to the look below. Anything else is put to
    // host_root, only to get the code it refuses the path with.
    if (!host_root_locate(path, sizeof path) || path[0] != '/') {
        int fd;
        uint16_t rc = host_root(&fd);    // refuses such a path before making anything
        if (rc)
            return tool_root_fail(rc);
    }
    // lstat does not follow a link at the path itself, so even a dangling link counts as existing.
    struct stat st;
    *exists = lstat(tool_root_guess().c_str(), &st) == 0;
    // A missing root is no error here: callers test *exists apart from the return value, and each
    // decides what a missing root means for its command.
    return 0;
}

// what is raw JSON, one or more whole members without braces, and is used only in JSON mode. From
// cmd_ls the line becomes {"root":"...","exists":false,"objects":[],"processes":[]}, so a reader
// finds the members it expects, empty.
void no_root(bool json, const char *what)
{
    std::string root = tool_root_guess();
    if (json) {
        std::string j = "{\"root\":";
        json_str(j, root.c_str());
        puts((j + ",\"exists\":false," + what + "}").c_str());
    } else {
        printf("root %s does not exist: nothing there\n", root.c_str());
    }
}
// Fills ps and returns 0, or says what failed and returns the exit code, which callers pass on
// without a message of their own.
int processes(std::vector<ps_process> &ps)
{
    // Static keeps nearly 64 KiB off the stack. Each call reuses it, so what is kept must be
    // decoded into ps before the next one.
    static unsigned char buf[STATUS_LEN];
    uint16_t rc = DosQProcStatus(buf, sizeof buf);
    if (rc)
        return rc == HERR_ACCESS_DENIED ? tool_root_fail(rc) : tool_fail("process status", rc);
    if (!ps_decode(buf, sizeof buf, ps))
        return tool_error("process status: malformed data");
    return 0;
}

// The callback of host_inspect_all: arg is the caller's vector of host_objinfo, and each object is
// copied into it, so the list can be used after the inspection has ended.
void collect_obj(const host_objinfo *o, void *arg)
{
    ((std::vector<host_objinfo> *)arg)->push_back(*o);
}

// The arena's classes, when some live process holds the arena.
void arena_classes(const host_objinfo &o, uint32_t size[6], unsigned used[6])
{
    // Both arrays are cleared first, so a stale arena, or one that cannot be attached, gives six
    // classes of 0 and not whatever the caller's uninitialised arrays held.
    memset(used, 0, 6 * sizeof used[0]);
    memset(size, 0, 6 * sizeof size[0]);
    if (o.held && host_arena_attach() == HERR_OK)
        host_arena_classes(size, used);
}

// Appends one object to j: the members common to all kinds, then those of its own kind. Commas
// between objects are left to the caller.
void obj_json(std::string &j, const host_objinfo &o)
{
    j += "{\"kind\":\"";
    j += kind_word(o.kind);
    j += "\",\"file\":";
    json_str(j, o.file);
    j += ",\"name\":";
    json_str(j, o.name);
    j += ",\"held\":" + std::string(o.held ? "true" : "false") + ",\"size\":" + std::to_string(o.size)
         + ",\"shm_id\":" + std::to_string(o.shm_id);
    if (o.kind == HOST_KIND_PIPE)
        j += std::string(",\"state\":\"") + state_word(o.pipe_state) + "\",\"bytes_waiting\":"
             + std::to_string(o.pipe_waiting) + ",\"server_pid\":" + std::to_string(o.pipe_server)
             + ",\"client_pid\":" + std::to_string(o.pipe_client);
    if (o.kind == HOST_KIND_QUEUE)
        j += ",\"elements_waiting\":" + std::to_string(o.queue_waiting) + ",\"owner_pid\":"
             + std::to_string(o.queue_owner) + ",\"closed\":" + (o.queue_closed ? "true" : "false");
    // The array has six entries even for a stale arena, whose entries are all 0. The text listing
    // differs: obj_print shows a stale arena by its size in bytes.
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
    // An object without a name is shown by its file name, and a negative segment id as "-". The
    // temporary string behind the id lives until the printf has returned, so its c_str() is good
    // for this call only. The column widths are repeated in the heading cmd_ls prints.
    printf("%-10s %-44s %-5s %-8s ", kind_word(o.kind), o.name[0] ? o.name : o.file, o.held ? "yes" : "stale",
           o.shm_id >= 0 ? std::to_string(o.shm_id).c_str() : "-");
    if (o.kind == HOST_KIND_PIPE)
        printf("%s, %s waiting, server pid %u, client pid %u", state_word(o.pipe_state),
               tool_count(o.pipe_waiting, "byte").c_str(), o.pipe_server, o.pipe_client);
    else if (o.kind == HOST_KIND_QUEUE)
        printf("%s waiting, owner pid %u%s", tool_count(o.queue_waiting, "element").c_str(), o.queue_owner,
               o.queue_closed ? ", closed" : "");
    else if (o.kind == HOST_KIND_ARENA && o.held) {
        // Reads as blocks in use times block size: used 3 and size 64 print " 3 x 64".
        uint32_t size[6];
        unsigned used[6];
        arena_classes(o, size, used);
        printf("in use:");
        for (unsigned k = 0; k < 6; k++)
            printf(" %u x %u", used[k], size[k]);
    } else
        printf("%s", tool_count(o.size, "byte").c_str());
    printf("\n");
}

// Both lists are complete before the first byte is printed, so a failure leaves no half-written
// listing or JSON. They are taken one after the other, so a process that ends in between can still
// show as an object's holder and be missing from the processes.
int cmd_ls(bool json, const char *kind)
{
    bool there;
    if (int rc = root_look(&there))
        return rc;
    if (!there) {
        no_root(json, "\"objects\":[],\"processes\":[]");
        return 0;
    }
    std::vector<host_objinfo> all, objs;
    uint16_t rc = 0;
    host_inspect_all(collect_obj, &all, &rc);
    if (rc)
        return tool_root_fail(rc);
    // The filter applies to the objects alone. The processes further down keep everything they
    // hold, whatever --kind says.
    for (const host_objinfo &o : all)
        if (!kind || strcmp(kind, kind_word(o.kind)) == 0)
            objs.push_back(o);
    std::vector<ps_process> ps;
    if (int prc = processes(ps))
        return prc;
    // The call fills in the slot count too, but ls shows only the table's segment id. It comes
    // after processes(), which attaches the root.
    unsigned in_use;
    int32_t table_id;
    host_proc_slots(&in_use, &table_id);
    if (json) {
        std::string j = "{\"root\":";
        json_str(j, host_root_path());
        j += ",\"exists\":true,\"process_table_shm_id\":" + std::to_string(table_id) + ",\"objects\":[";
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
    printf("root %s: %s%s, %s (process table: segment id %d)\n", host_root_path(),
           tool_count(objs.size(), "object").c_str(), kind ? (std::string(" of kind ") + kind).c_str() : "",
           tool_count(ps.size(), "live process", "live processes").c_str(), table_id);
    // The widths here must stay those of obj_print, or the headings drift from their columns.
    if (!objs.empty())
        printf("%-10s %-44s %-5s %-8s %s\n", "KIND", "NAME", "HELD", "SHMID", "STATE");
    for (const host_objinfo &o : objs)
        obj_print(o);
    if (!ps.empty())
        printf("%-7s %-7s %-8s %s\n", "PID", "LINUX", "OBJECTS", "PROGRAM");
    for (const ps_process &p : ps) {
        printf("%-7u %-7u %-8zu %s\n", p.pid, p.lpid, p.objects.size(), p.modname.c_str());
        for (const ps_object &o : p.objects)
            printf("    %-10s %s\n", kind_word(o.kind), o.name.c_str());
    }
    return 0;
}

// With --json the answer is a bare array, so a missing root gives [] and not the object no_root
// would print. A script can then loop over either answer in the same way.
int cmd_ps(bool json)
{
    bool there;
    if (int rc = root_look(&there))
        return rc;
    if (!there) {
        if (json)
            puts("[]");
        else
            printf("root %s does not exist: no processes\n", tool_root_guess().c_str());
        return 0;
    }
    std::vector<ps_process> ps;
    if (int rc = processes(ps))
        return rc;
    if (json) {
        std::string j;
        ps_json(j, ps);
        puts(j.c_str());
    } else {
        ps_print(ps);
    }
    return 0;
}

// The system's System V shared memory, as every user of this IPC namespace
// shares it: segments in use against kernel.shmmni, pages against shmall.
struct sys_shm {
    // False when either of the two queries failed; the numbers are then all 0 and mean nothing.
    bool known;
    // pages and shmall count memory pages, while shmmax is in bytes.
    unsigned long segments, shmmni, pages, shmall, shmmax;
};

// IPC_INFO and SHM_INFO are Linux commands that fill their own structs through shmctl's shmid_ds
// pointer, hence the casts. On success they return an index that may be above 0, so only a
// negative result is a failure.
sys_shm system_shm(void)
{
    sys_shm r = {};
    struct shminfo lim;
    struct shm_info use;
    if (shmctl(0, IPC_INFO, (struct shmid_ds *)(void *)&lim) < 0
        || shmctl(0, SHM_INFO, (struct shmid_ds *)(void *)&use) < 0)
        return r;
    // The values are given by position and must follow the order of the fields in sys_shm. Most
    // are unsigned long, so the compiler would not notice two that were swapped.
    r = {true, (unsigned long)use.used_ids, lim.shmmni, use.shm_tot, lim.shmall, lim.shmmax};
    return r;
}

// Answers without a root as well, since the first half concerns the whole system. Only the process
// slots and the arena depend on the root.
int cmd_limits(bool json)
{
    bool there;
    if (int rc = root_look(&there))
        return rc;
    sys_shm sys = system_shm();
    // errno is still that of the failed shmctl. A call put between system_shm() and this message
    // could overwrite it.
    if (!sys.known)
        return tool_error("limits: the system's shared memory limits cannot be read: %s",
                          tool_errno_text(errno).c_str());
    // These values stand when there is no root or no held arena: table_id -1 leaves the segment id
    // out of the text, and arena false leaves out the classes.
    unsigned in_use = 0, slots = 0;
    int32_t table_id = -1;
    bool arena = false;
    uint32_t size[6] = {};
    unsigned used[6] = {};
    if (there) {
        std::vector<host_objinfo> all;
        uint16_t rc = 0;
        host_inspect_all(collect_obj, &all, &rc);
        if (rc)
            return tool_root_fail(rc);
        // The decoded list is not used. The call is here for the attach, and must come before
        // host_proc_slots. It also makes this process one of those counted, which the text output
        // mentions.
        std::vector<ps_process> ps;
        if (int prc = processes(ps))     // attaches the root, which exists
            return prc;
        slots = host_proc_slots(&in_use, &table_id);
        for (const host_objinfo &o : all)
            if (o.kind == HOST_KIND_ARENA && o.held) {
                arena = true;
                arena_classes(o, size, used);
            }
    } else {
        // processes() is left out on this path, because limits must not create a root that is
        // missing.
        slots = host_proc_slots(&in_use, &table_id);
    }
    std::string root = there ? host_root_path() : tool_root_guess();
    if (json) {
        std::string j = "{\"system\":{\"segments_in_use\":" + std::to_string(sys.segments) + ",\"shmmni\":"
                        + std::to_string(sys.shmmni) + ",\"pages_in_use\":" + std::to_string(sys.pages)
                        + ",\"shmall\":" + std::to_string(sys.shmall) + ",\"shmmax\":" + std::to_string(sys.shmmax)
                        + "},\"root\":";
        json_str(j, root.c_str());
        j += std::string(",\"exists\":") + (there ? "true" : "false") + ",\"process_slots\":{\"in_use\":"
             + std::to_string(in_use) + ",\"total\":" + std::to_string(slots) + ",\"shm_id\":"
             + std::to_string(table_id) + "},\"arena\":{\"held\":" + (arena ? "true" : "false") + ",\"classes\":[";
        // Testing arena in the loop condition leaves "classes" an empty array when no live process
        // holds the arena, where ls gives six entries of 0.
        for (unsigned k = 0; arena && k < 6; k++)
            j += std::string(k ? "," : "") + "{\"block\":" + std::to_string(size[k]) + ",\"in_use\":"
                 + std::to_string(used[k]) + "}";
        puts((j + "]}}").c_str());
        return 0;
    }
    printf("system (this IPC namespace, shared by every user):\n");
    printf("  shared memory segments: %lu in use of %lu (kernel.shmmni; ipcs -m -c shows by whom)\n",
           sys.segments, sys.shmmni);
    printf("  shared memory pages:    %lu in use of %lu (kernel.shmall)\n", sys.pages, sys.shmall);
    printf("  largest segment:        %lu bytes (kernel.shmmax)\n", sys.shmmax);
    printf("root %s%s:\n", root.c_str(), there ? "" : " (does not exist)");
    printf("  process slots:          %u in use of %u%s", in_use, slots, there ? " (this look included)" : "");
    if (table_id >= 0)
        printf("; process table: segment id %d", table_id);
    printf("\n");
    if (!arena) {
        printf("  arena:                  none held by a live process\n");
        return 0;
    }
    printf("  arena blocks in use:   ");
    // The first five classes are followed by a comma, and the sixth (k is 5) by the newline that
    // ends the line.
    for (unsigned k = 0; k < 6; k++)
        printf(" %u x %u%s", used[k], size[k], k < 5 ? "," : "\n");
    return 0;
}

// Called for each object the sweep removes. With a null arg it prints a line at once; otherwise
// arg is the JSON string cmd_clean is building, and the object is added to it.
void report_removed(const char *file, const char *name, void *arg)
{
    // The string must already end with the opening bracket of the array. That last character marks
    // the first entry, which takes no comma; each entry ends in a closing brace, so those after it
    // do.
    auto *j = (std::string *)arg;
    if (!j) {
        printf("removed %s %s\n", file, name[0] ? name : "(no name)");
        return;
    }
    *j += j->back() == '[' ? "{\"file\":" : ",{\"file\":";
    json_str(*j, file);
    *j += ",\"name\":";
    json_str(*j, name);
    *j += '}';
}

// What a verb that changes the namespace says when it may not lock it: it
// then changes nothing.
std::string lock_refused(const char *verb)
{
    return std::string(verb) + ": the namespace lock " + host_root_path() + "/.lock cannot be taken";
}

// Works in two steps: the objects are swept under the namespace lock, then, with the lock
// released, the arena's blocks left by ended processes are reclaimed. In text mode the removals
// are printed as they happen, in JSON mode everything comes in one line at the end.
int cmd_clean(bool json)
{
    bool there;
    if (int rc = root_look(&there))
        return rc;
    if (!there) {
        no_root(json, "\"removed\":[],\"given_segments_freed\":0");
        return 0;
    }
    int root;
    uint16_t rc = host_root(&root);
    if (rc)
        return tool_root_fail(rc);
    std::string j = "{\"root\":";
    json_str(j, host_root_path());
    // The string must end at this bracket, because report_removed looks for it, and the array is
    // closed only in the final printf.
    j += ",\"exists\":true,\"removed\":[";
    if ((rc = host_nslock_take())) {
        host_nslock_release();
        return tool_fail(lock_refused("clean").c_str(), rc);
    }
    unsigned n = host_obj_sweep(report_removed, json ? &j : nullptr);
    host_nslock_release();
    char arena[HOST_FILE_MAX];
    host_arena_file(arena);
    unsigned blocks = 0;
    // Looked up after the sweep, so the test sees the root as the sweep left it. With no arena
    // file, or one that cannot be attached, nothing is reclaimed and blocks stays 0.
    if (faccessat(root, arena, F_OK, 0) == 0 && host_arena_attach() == HERR_OK)
        blocks = host_arena_reclaim();
    if (json)
        printf("%s],\"given_segments_freed\":%u}\n", j.c_str(), blocks);
    else
        printf("%s removed, %s of ended processes freed\n", tool_count(n, "object").c_str(),
               tool_count(blocks, "given segment").c_str());
    return 0;
}

// Removes the one object named (host name in any case, or file name), under
// the namespace lock so that no process opens it meanwhile; a held one stays.
int cmd_rm(const char *name, bool json)
{
    // Objects without a host name carry an empty one, so an empty argument would match such an
    // object in the search below and remove it.
    if (!*name)
        return tool_usage_error("rm: the name is empty");
    bool there;
    if (int rc = root_look(&there))
        return rc;
    // ls and clean succeed on a missing root with nothing to show; here a particular object was
    // asked for, so its absence is an error.
    if (!there)
        return tool_error("rm %s: root %s does not exist", name, tool_root_guess().c_str());
    std::vector<host_objinfo> objs;
    uint16_t rc = 0;
    host_inspect_all(collect_obj, &objs, &rc);
    if (rc)
        return tool_root_fail(rc);
    // Points into objs, so that vector must not change or go out of scope while hit is in use. The
    // host name is compared without regard to case, the file name exactly, and if several objects
    // match, the last one listed stands.
    const host_objinfo *hit = nullptr;
    for (const host_objinfo &o : objs)
        if (strcasecmp(o.name, name) == 0 || strcmp(o.file, name) == 0)
            hit = &o;
    if (!hit)
        return tool_error("rm %s: no such object under %s (rodora-host ls lists them)", name, host_root_path());
    int root;
    if ((rc = host_root(&root)))
        return tool_root_fail(rc);
    if ((rc = host_nslock_take())) {
        host_nslock_release();
        return tool_fail(lock_refused("rm").c_str(), rc);
    }
    // The listing was made before the lock was taken, so hit->held may be out of date and the file
    // may be gone. Hence it is opened and tested again under the lock. O_NOFOLLOW matters because
    // unlinkat removes a link itself: following one would test the holders of some other file.
    int fd = openat(root, hit->file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool held = fd >= 0 && host_byte_held(fd, 0);
    // Three cases: the open failed and its errno is kept, for example ENOENT when the object went
    // away since the listing; the object is held, which gives 0 and never reaches unlinkat; or
    // unlinkat was tried and gives 0 or its errno. The value is saved now because the close and
    // the lock release below may change errno.
    int e = fd < 0 ? errno : held || unlinkat(root, hit->file, 0) == 0 ? 0 : errno;
    if (fd >= 0)
        close(fd);
    host_nslock_release();
    // Tested before e, which is 0 for a held object too and would otherwise let it be reported as
    // removed.
    if (held)
        return tool_error("rm %s: held by a live process: not removed (it goes when the last holder ends)", name);
    if (e)
        return tool_error("rm %s: %s", name, tool_errno_text(e).c_str());
    if (json) {
        std::string j = "{\"removed\":{\"kind\":\"";
        j += kind_word(hit->kind);
        j += "\",\"name\":";
        json_str(j, hit->name);
        j += ",\"file\":";
        json_str(j, hit->file);
        puts((j + "}}").c_str());
    } else {
        printf("removed %s %s (%s)\n", kind_word(hit->kind), hit->name[0] ? hit->name : "(no name)", hit->file);
    }
    return 0;
}

// on and off go straight to host_trace_set. Only show asks root_look first, since it is the one
// that must not create the root.
int cmd_trace(const char *what, bool json)
{
    uint8_t flags[HOST_TRACE_FLAGS];
    if (!what)
        return tool_usage_error("trace: say on, off or show");
    if (strcmp(what, "on") == 0 || strcmp(what, "off") == 0) {
        // The second letter tells the two words apart, "on" having an n there and "off" an f. All
        // flags get the same value, 1 or 0.
        memset(flags, what[1] == 'n' ? 1 : 0, sizeof flags);
        if (uint16_t rc = host_trace_set(flags))
            return rc == HERR_ACCESS_DENIED ? tool_root_fail(rc) : tool_fail("trace flags", rc);
        if (json)
            printf("{\"on\":%s}\n", what[1] == 'n' ? "true" : "false");
        else
            printf("trace %s\n", what);
        return 0;
    }
    if (strcmp(what, "show") != 0)
        return tool_usage_error("trace: say on, off or show, not %s", what);
    bool there;
    if (int rc = root_look(&there))
        return rc;
    if (!there) {
        no_root(json, "\"on\":false");
        return 0;
    }
    static unsigned char buf[TRACE_LEN];
    if (uint16_t rc = DosGetTrace(buf, sizeof buf))
        return tool_fail("trace", rc);
    trace_data t{};
    if (!trace_decode(buf, sizeof buf, t))
        return tool_error("trace: malformed data");
    host_trace_flags(flags);
    // One flag that is set is enough for tracing to be called on, even if the others are clear.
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

// Declared here because main comes before the definition. The unnamed namespace reopened after
// main is the same one within a source file, so both refer to one function.
int run(int argc, char **argv, bool json, const char *kind);
} // namespace

int main(int argc, char **argv)
{
    tool_start("rodora-host", argv);
    static const option longs[] = {{"json", no_argument, nullptr, 'j'},
                                   {"kind", required_argument, nullptr, 'k'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {}};
    static const char *const kinds[] = {"pipe", "queue", "semaphore", "segment", "arena"};
    bool json = false;
    const char *kind = nullptr;
    // Runs ahead of getopt_long because options are handled in order: in "--kind foo --json" the
    // bad kind is found before --json is reached, yet its error must be JSON. Only the two exact
    // spellings are seen here; a grouped -jk takes effect when the loop below gets to it.
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)   // an option error before it is JSON too
        tool_json = tool_json || strcmp(argv[i], "--json") == 0 || strcmp(argv[i], "-j") == 0;
    int c;
    // getopt_long moves arguments that are not options to the end, so "ls --json --kind pipe"
    // works with the command first. After the loop optind is at the command, where run picks it
    // up.
    while ((c = getopt_long(argc, argv, "jk:hV", longs, nullptr)) != -1) {
        if (c == 'j') {
            json = tool_json = true;
        } else if (c == 'k') {
            kind = optarg;
            bool known = false;
            for (const char *k : kinds)
                known = known || strcmp(k, kind) == 0;
            // Refused here, because cmd_ls would only filter every object out and show an empty
            // list as if it were the answer.
            if (!known)
                return tool_usage_error("--kind: one of pipe, queue, semaphore, segment, arena; not %s", kind);
        } else if (c == 'h') {
            usage(stdout);
            return TOOL_OK;
        } else if (c == 'V') {
            tool_version();
            return TOOL_OK;
        } else {
            return tool_usage_error("bad option");
        }
    }
    return tool_output_end(run(argc, argv, json, kind));
}

namespace {
// Needs the optind main's option loop left behind. A command with the wrong number of arguments
// matches none of the calls and falls through to the usage errors at the end.
int run(int argc, char **argv, bool json, const char *kind)
{
    if (optind >= argc)
        return tool_usage_error("say ls, ps, limits, clean, rm NAME or trace on|off|show");
    const char *cmd = argv[optind];
    // The arguments after the command: for "rodora-host rm foo" argc is 3 and optind 1, so rest is
    // 1.
    int rest = argc - optind - 1;
    if (kind && strcmp(cmd, "ls") != 0)
        return tool_usage_error("--kind belongs to ls");
    if (strcmp(cmd, "ls") == 0 && rest == 0)
        return cmd_ls(json, kind);
    if (strcmp(cmd, "ps") == 0 && rest == 0)
        return cmd_ps(json);
    if (strcmp(cmd, "limits") == 0 && rest == 0)
        return cmd_limits(json);
    if (strcmp(cmd, "clean") == 0 && rest == 0)
        return cmd_clean(json);
    if (strcmp(cmd, "rm") == 0 && rest == 1)
        return cmd_rm(argv[optind + 1], json);
    // A bare "trace" is let through with a null word, and cmd_trace then says which words it
    // takes. Two or more words fall through to the unexpected argument error.
    if (strcmp(cmd, "trace") == 0 && rest <= 1)
        return cmd_trace(rest ? argv[optind + 1] : nullptr, json);
    if (strcmp(cmd, "rm") == 0)
        return tool_usage_error("rm: give one NAME");
    // A known command gets here only with too many arguments, so the message speaks of the
    // argument and does not call the command unknown. A new command needs adding to this list as
    // well.
    for (const char *known : {"ls", "ps", "limits", "clean", "trace"})
        if (strcmp(cmd, known) == 0)
            return tool_usage_error("%s: unexpected argument", cmd);
    return tool_usage_error("unknown command: %s", cmd);
}
} // namespace
