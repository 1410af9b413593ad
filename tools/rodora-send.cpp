// rodora-send: a record channel client. Writes the records named on the
// command line, in their order, then closes the connection.
#include "common/tool.h"
#include "frame/wire.h"
#include "host/admin.h"
#include <rodora32.h>
#include <cerrno>
#include <cstdio>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
enum act_kind { ACT_SYSINFO, ACT_ENV, ACT_PROCSTATUS, ACT_TRACE, ACT_TEXT, ACT_NUMBER, ACT_FILE };

struct action {
    act_kind kind;
    uint32_t type;
    uint32_t value;
    uint16_t radix;
    std::string arg;                     // text or path
    int fd = -1;                         // --file: opened before connecting
    bool sized = true;                   // its size is known (else: data holds it all)
    std::string data;
};

struct send_opts {
    uint16_t chan = 0;
    uint32_t wait = 0;                   // seconds to wait for the server to exist
    bool quiet = false;
};

constexpr size_t UNSIZED_MAX = 64u << 20;   // standard input, or a file that says no size (/proc)
constexpr uint32_t WAIT_MAX = 86400;
constexpr useconds_t WAIT_STEP_US = 20000;  // between looks for the server
bool quiet;                              // --quiet: errors only

void usage(FILE *f)
{
    fprintf(f,
            "usage: rodora-send --channel N [record options...]\n"
            "Connects to the collecting server of record channel N and writes, in the\n"
            "order given:\n"
            "  -s, --sysinfo            date, time, program name and process id\n"
            "  -e, --env                the environment\n"
            "  -p, --procstatus         the host's process-status data\n"
            "  -r, --trace              the host's trace data (when tracing is on)\n"
            "  -t, --text TYPE=TEXT     a text record\n"
            "  -n, --number TYPE=VALUE[:RADIX]  a number record (radix 2..36, default 10)\n"
            "  -f, --file TYPE=PATH     the file's bytes as one data record\n"
            "  -c, --channel N          channel number (0..65535)\n"
            "  -w, --wait SECONDS       wait up to SECONDS for the channel's server to\n"
            "                           exist (0, the default: do not wait)\n"
            "  -q, --quiet              say nothing but errors\n"
            "  -V, --version            the version\n"
            "  -h, --help               this text\n"
            "Numbers are decimal, or hexadecimal after 0x. A file must be a regular\n"
            "file; one that gives no size (as in /proc) is read whole first, and so is\n"
            "standard input for PATH - (64 MiB at most). A file that shrinks while it is\n"
            "sent ends the run with exit 1: its record stays cut short, nothing is invented.\n"
            "example: rodora-send --channel 7 --sysinfo --text 0x1001=hello --file 0x2000=/etc/hostname\n");
}

bool parse_number(const char *arg, action *a)
{
    const char *rest;
    if (!tool_typed(arg, &a->type, &rest))
        return false;
    std::string v(rest);
    a->radix = 10;
    size_t colon = v.find(':');
    if (colon != std::string::npos) {
        uint32_t r;
        if (!tool_number(v.c_str() + colon + 1, 36, &r, 10) || r < 2)
            return false;
        a->radix = (uint16_t)r;
        v.resize(colon);
    }
    return tool_number(v.c_str(), 0xFFFFFFFFu, &a->value);
}

int parse(int argc, char **argv, send_opts *o, std::vector<action> &acts)
{
    static const option longs[] = {
        {"channel", required_argument, nullptr, 'c'}, {"sysinfo", no_argument, nullptr, 's'},
        {"env", no_argument, nullptr, 'e'},           {"procstatus", no_argument, nullptr, 'p'},
        {"trace", no_argument, nullptr, 'r'},         {"text", required_argument, nullptr, 't'},
        {"number", required_argument, nullptr, 'n'},  {"file", required_argument, nullptr, 'f'},
        {"wait", required_argument, nullptr, 'w'},    {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},          {"version", no_argument, nullptr, 'V'},
        {}};
    bool have = false, stdin_taken = false;
    int c;
    uint32_t v;
    while ((c = getopt_long(argc, argv, "c:seprt:n:f:w:qhV", longs, nullptr)) != -1) {
        action a{};
        const char *rest;
        switch (c) {
        case 'c':
            if (!tool_number(optarg, 0xFFFF, &v))
                return tool_usage_error("--channel: not a channel number (0..65535): %s", optarg);
            o->chan = (uint16_t)v;
            have = true;
            continue;
        case 'w':
            if (!tool_number(optarg, WAIT_MAX, &o->wait, 10))
                return tool_usage_error("--wait: not a number of seconds (0..%u): %s", WAIT_MAX, optarg);
            continue;
        case 'q': o->quiet = true; continue;
        case 's': a.kind = ACT_SYSINFO; break;
        case 'e': a.kind = ACT_ENV; break;
        case 'p': a.kind = ACT_PROCSTATUS; break;
        case 'r': a.kind = ACT_TRACE; break;
        case 't':
        case 'f':
            if (!tool_typed(optarg, &a.type, &rest))
                return tool_usage_error("--%s: expected TYPE=%s: %s", c == 't' ? "text" : "file",
                                        c == 't' ? "TEXT" : "PATH", optarg);
            a.kind = c == 't' ? ACT_TEXT : ACT_FILE;
            a.arg = rest;
            if (a.kind == ACT_FILE && a.arg == "-" && stdin_taken)
                return tool_usage_error("--file: standard input (-) can be read only once");
            stdin_taken = stdin_taken || (a.kind == ACT_FILE && a.arg == "-");
            break;
        case 'n':
            if (!parse_number(optarg, &a))
                return tool_usage_error("--number: expected TYPE=VALUE[:RADIX]: %s", optarg);
            a.kind = ACT_NUMBER;
            break;
        case 'h': usage(stdout); return TOOL_OK;
        case 'V': tool_version(); return TOOL_OK;
        default: return tool_usage_error("bad option");
        }
        acts.push_back(a);
    }
    if (optind < argc)
        return tool_usage_error("unexpected argument: %s", argv[optind]);
    if (!have)
        return tool_usage_error("--channel N is required");
    return -1;
}

// All of fd into a->data, up to UNSIZED_MAX. 0, or the exit code (said).
int read_whole(action *a, int fd, const std::string &label, const char *what)
{
    a->sized = false;
    static char buf[65536];
    for (;;) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return tool_error("%s: cannot read: %s", label.c_str(), tool_errno_text(errno).c_str());
        if (got == 0)
            return 0;
        if (a->data.size() + (size_t)got > UNSIZED_MAX)
            return tool_error("%s: %s more than 64 MiB", label.c_str(), what);
        a->data.append(buf, (size_t)got);
    }
}

// Opens the file of a --file before anything is sent: a directory, a device
// or an unreadable file is refused here. A regular file that gives no size
// (the files of /proc) and standard input (-) are read whole now. 0, or the
// exit code (said already).
int prepare_file(action *a)
{
    const char *path = a->arg.c_str();
    std::string label = "--file " + a->arg;
    if (a->arg == "-")
        return read_whole(a, STDIN_FILENO, "--file - (standard input)", "holds");
    int fd;
    if (int rc = tool_open_read(path, label.c_str(), &fd))
        return rc;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return tool_error("%s: not a regular file", label.c_str());
    }
    if ((uint64_t)st.st_size > 0xFFFFFFFFu - SVC_HDRLEN) {
        close(fd);
        return tool_error("%s: too large for one record", label.c_str());
    }
    a->fd = fd;
    return st.st_size > 0 ? 0 : read_whole(a, fd, label, "gives no size and holds");
}

// Header, then the file in pieces: a file of any size up to the record limit.
int send_file(ipcpipe *p, const action &a, const char *chname)
{
    int fd = a.fd;
    struct stat st;
    if (a.sized && fstat(fd, &st) != 0)
        return tool_error("--file %s: cannot read: %s", a.arg.c_str(), tool_errno_text(errno).c_str());
    uint32_t n = a.sized ? (uint32_t)st.st_size : (uint32_t)a.data.size();
    unsigned char hdr[SVC_HDRLEN];
    svc_puthdr(hdr, n + SVC_HDRLEN, a.type);
    int rc = _svc_wrraw(p, hdr, SVC_HDRLEN) == SVC_HDRLEN ? 0 : 1;
    if (!a.sized) {
        if (!rc && n && _svc_wrraw(p, a.data.data(), n) != n)
            rc = 1;
        if (rc && rodora32_lasterror())
            tool_fail(chname, rodora32_lasterror());
        return rc;
    }
    // A file that shrinks (or fails) meanwhile is not padded: the run ends,
    // the connection closes inside the record, and the collector keeps it as
    // cut short. No later record is sent on a stream that lost its framing.
    static unsigned char buf[65536];
    for (uint32_t left = n; !rc && left;) {
        ssize_t got = read(fd, buf, left < sizeof buf ? left : sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return tool_error("--file %s: cannot read: %s; its record is cut short after %u of %u bytes",
                              a.arg.c_str(), tool_errno_text(errno).c_str(), n - left, n);
        if (got == 0)
            return tool_error("--file %s: shrank while it was sent; its record is cut short after %u of "
                              "%u bytes", a.arg.c_str(), n - left, n);
        if (_svc_wrraw(p, buf, (uint32_t)got) != (uint32_t)got)
            rc = 1;
        left -= (uint32_t)got;
    }
    if (rc && rodora32_lasterror())
        tool_fail(chname, rodora32_lasterror());
    return rc;
}

// A client waits while another holds the channel: say so once, rather than
// wait without a word behind a stalled client. The host calls this as the
// library's open begins to wait for the pipe.
bool said_busy;
std::string busy_what;                   // the channel and its pipe

void say_busy(const char *)
{
    if (said_busy || quiet)
        return;
    said_busy = true;
    fprintf(stderr, "%s: %s: busy with another client; waiting for it to finish\n", tool_name,
            busy_what.c_str());
}

bool tracing(void)
{
    uint8_t flags[HOST_TRACE_FLAGS];
    host_trace_flags(flags);
    for (uint8_t f : flags)
        if (f)
            return true;
    return false;
}

// One action; 0 or 1 (the error already said).
int perform(ipcpipe *p, const action &a, const char *chname)
{
    uint16_t code = 0;
    bool ok = true;
    rodora32_clearerror();
    switch (a.kind) {
    case ACT_SYSINFO: code = _svc_wrsysinfo(p); break;
    case ACT_ENV: code = _svc_wrsysbuf(p, SVC_ENVIRON); break;
    case ACT_PROCSTATUS: code = _svc_wrsysbuf(p, SVC_PROCSTATUS); break;
    case ACT_TRACE:
        if (!tracing() && !quiet)
            fprintf(stderr, "%s: --trace: tracing is off (rodora-host trace on): no trace record sent\n",
                    tool_name);
        code = _svc_wrsysbuf(p, SVC_TRACE);
        break;
    case ACT_TEXT:
        ok = _svc_wrtext(p, a.type, a.arg.data(), (uint32_t)a.arg.size()) == 1;
        break;
    case ACT_NUMBER: ok = _svc_wrul(p, a.type, a.value, a.radix) != 0; break;
    case ACT_FILE:
        if (send_file(p, a, chname))
            return 1;                    // said why already
        break;
    }
    if (code)
        return tool_fail(chname, code);
    if (!ok)
        return tool_fail(chname, rodora32_lasterror() ? rodora32_lasterror() : HERR_BROKEN_PIPE);
    return 0;
}

// Connects, waiting up to o.wait seconds for the channel's server to exist.
// False with the host code in rodora32_lasterror().
bool connect_server(ipcpipe *ch, const send_opts &o)
{
    uint64_t end = tool_now_ns() + (uint64_t)o.wait * 1000000000u;
    for (;;) {
        rodora32_clearerror();
        if (_svc_open(ch) & 0xFF)
            return true;
        if (rodora32_lasterror() != HERR_FILE_NOT_FOUND || tool_now_ns() >= end)
            return false;
        usleep(WAIT_STEP_US);
    }
}
} // namespace

int main(int argc, char **argv)
{
    tool_start("rodora-send", argv);
    send_opts o;
    std::vector<action> acts;
    int rc = parse(argc, argv, &o, acts);
    if (rc >= 0)
        return tool_output_end(rc);   // --help, --version: said, or not
    quiet = o.quiet;
    for (action &a : acts)               // refuse a file before anything is sent
        if (a.kind == ACT_FILE && (rc = prepare_file(&a)))
            return rc;
    std::string chname = tool_channel(o.chan);
    busy_what = chname;
    host_pipe_busy_hook(say_busy);
    ipcpipe ch;
    rodora32_clearerror();
    if (!(_svc_new(&ch, 1, 0, o.chan, nullptr, 0) & 0xFF))
        return tool_fail((chname + ": cannot set up the client end").c_str(), rodora32_lasterror());
    if (!connect_server(&ch, o)) {
        std::string what = chname;
        if (rodora32_lasterror() == HERR_FILE_NOT_FOUND)
            what += o.wait ? ": no server after " + tool_count(o.wait, "second") : ": no server";
        rc = tool_fail(what.c_str(), rodora32_lasterror());
        _ipcpipe_destroy(&ch);
        return rc;
    }
    rc = 0;
    for (const action &a : acts)
        if (perform(&ch, a, chname.c_str())) {
            rc = 1;
            break;
        }
    rodora32_clearerror();
    _svc_close(&ch);
    _ipcpipe_destroy(&ch);
    return tool_output_end(rc);
}
