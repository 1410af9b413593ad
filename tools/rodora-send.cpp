// rodora-send: a record channel client. Writes the records named on the
// command line, in their order, then closes the connection.
#include "common/tool.h"
#include "frame/host.h"
#include "host/admin.h"
#include <rodora32.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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

constexpr size_t UNSIZED_MAX = 64u << 20;   // a file that says no size (/proc) is read whole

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
            "  -V, --version            the version\n"
            "  -h, --help               this text\n"
            "Numbers are decimal, or hexadecimal after 0x. A file must be a regular\n"
            "file; one that gives no size (as in /proc) is read whole first (64 MiB at most).\n"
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

int parse(int argc, char **argv, uint16_t *chan, std::vector<action> &acts)
{
    static const option longs[] = {
        {"channel", required_argument, nullptr, 'c'}, {"sysinfo", no_argument, nullptr, 's'},
        {"env", no_argument, nullptr, 'e'},           {"procstatus", no_argument, nullptr, 'p'},
        {"trace", no_argument, nullptr, 'r'},         {"text", required_argument, nullptr, 't'},
        {"number", required_argument, nullptr, 'n'},  {"file", required_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},          {"version", no_argument, nullptr, 'V'},
        {}};
    bool have = false;
    int c;
    uint32_t v;
    while ((c = getopt_long(argc, argv, "c:seprt:n:f:hV", longs, nullptr)) != -1) {
        action a{};
        const char *rest;
        switch (c) {
        case 'c':
            if (!tool_number(optarg, 0xFFFF, &v))
                return tool_usage_error("--channel: not a channel number (0..65535): %s", optarg);
            *chan = (uint16_t)v;
            have = true;
            continue;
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

// Opens the file of a --file before anything is sent: a directory, a device
// or an unreadable file is refused here. A regular file that gives no size
// (the files of /proc) is read whole now. 0, or the exit code (said already).
int prepare_file(action *a)
{
    const char *path = a->arg.c_str();
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        int e = errno;
        if (fd >= 0)
            close(fd);
        tool_error("--file %s: cannot read: %s", path, tool_errno_text(e).c_str());
        return e == EACCES || e == EPERM ? TOOL_DENIED : TOOL_FAILED;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return tool_error("--file %s: %s", path, S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if ((uint64_t)st.st_size > 0xFFFFFFFFu - 8) {
        close(fd);
        return tool_error("--file %s: too large for one record", path);
    }
    a->fd = fd;
    if (st.st_size > 0)
        return 0;
    a->sized = false;
    static char buf[65536];
    for (;;) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return tool_error("--file %s: cannot read: %s", path, tool_errno_text(errno).c_str());
        if (got == 0)
            return 0;
        if (a->data.size() + (size_t)got > UNSIZED_MAX)
            return tool_error("--file %s: gives no size and holds more than 64 MiB", path);
        a->data.append(buf, (size_t)got);
    }
}

// Header, then the file in pieces: a file of any size up to the record limit.
int send_file(ipcpipe *p, const action &a)
{
    int fd = a.fd;
    struct stat st;
    if (a.sized && fstat(fd, &st) != 0)
        return tool_error("%s: cannot read: %s", a.arg.c_str(), tool_errno_text(errno).c_str());
    uint32_t n = a.sized ? (uint32_t)st.st_size : (uint32_t)a.data.size(), len = n + 8;
    unsigned char hdr[8] = {(unsigned char)len, (unsigned char)(len >> 8), (unsigned char)(len >> 16),
                            (unsigned char)(len >> 24), (unsigned char)a.type, (unsigned char)(a.type >> 8),
                            (unsigned char)(a.type >> 16), (unsigned char)(a.type >> 24)};
    int rc = _svc_wrraw(p, hdr, 8) == 8 ? 0 : 1;
    if (!a.sized) {
        if (!rc && n && _svc_wrraw(p, a.data.data(), n) != n)
            rc = 1;
        if (rc && tool_last_code())
            tool_fail(p->name, tool_last_code());
        return rc;
    }
    static unsigned char buf[65536];
    for (uint32_t left = n; !rc && left;) {
        ssize_t got = read(fd, buf, left < sizeof buf ? left : sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {                  // the file shrank: pad, so the stream stays framed
            tool_error("%s: shorter than when it was measured; padded with zeros", a.arg.c_str());
            memset(buf, 0, sizeof buf);
            got = (ssize_t)(left < sizeof buf ? left : sizeof buf);
            rc = 1;
        }
        if (_svc_wrraw(p, buf, (uint32_t)got) != (uint32_t)got)
            rc = 1;
        left -= (uint32_t)got;
    }
    if (rc && tool_last_code())
        tool_fail(p->name, tool_last_code());
    return rc;
}

// A client waits while another holds the channel: say so once, rather than
// wait without a word behind a stalled client.
uint16_t (*next_open)(const char *, uint16_t *, uint16_t *, uint32_t, uint16_t, uint16_t, uint16_t, uint32_t);
bool said_busy;

uint16_t open_saying_busy(const char *name, uint16_t *h, uint16_t *action, uint32_t size, uint16_t attr,
                          uint16_t flag, uint16_t mode, uint32_t reserved)
{
    uint16_t rc = next_open(name, h, action, size, attr, flag, mode, reserved);
    if (rc == HERR_PIPE_BUSY && !said_busy) {
        said_busy = true;
        fprintf(stderr, "%s: %s: busy with another client; waiting for it to finish\n", tool_name, name);
    }
    return rc;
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
    tool_code_reset();
    switch (a.kind) {
    case ACT_SYSINFO: code = _svc_wrsysinfo(p); break;
    case ACT_ENV: code = _svc_wrsysbuf(p, SVC_ENVIRON); break;
    case ACT_PROCSTATUS: code = _svc_wrsysbuf(p, SVC_PROCSTATUS); break;
    case ACT_TRACE:
        if (!tracing())
            fprintf(stderr, "%s: --trace: tracing is off (rodora-host trace on): no trace record sent\n",
                    tool_name);
        code = _svc_wrsysbuf(p, SVC_TRACE);
        break;
    case ACT_TEXT:
        ok = _svc_wrtext(p, a.type, a.arg.data(), (uint32_t)a.arg.size()) == 1;
        break;
    case ACT_NUMBER: ok = _svc_wrul(p, a.type, a.value, a.radix) != 0; break;
    case ACT_FILE:
        if (send_file(p, a))
            return 1;                    // said why already
        break;
    }
    if (code)
        return tool_fail(chname, code);
    if (!ok)
        return tool_fail(chname, tool_last_code() ? tool_last_code() : HERR_BROKEN_PIPE);
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    tool_start("rodora-send", argv);
    uint16_t chan = 0;
    std::vector<action> acts;
    int rc = parse(argc, argv, &chan, acts);
    if (rc >= 0)
        return rc;
    for (action &a : acts)               // refuse a file before anything is sent
        if (a.kind == ACT_FILE && (rc = prepare_file(&a)))
            return rc;
    tool_watch();
    next_open = (decltype(next_open))host_service_set("DosOpen", (void *)open_saying_busy);
    ipcpipe ch;
    tool_code_reset();
    if (!(_svc_new(&ch, 1, 0, chan, nullptr, 0) & 0xFF))
        return tool_fail("cannot set up the channel", tool_last_code());
    if (!(_svc_open(&ch) & 0xFF)) {
        rc = tool_fail(ch.name, tool_last_code());
        _ipcpipe_destroy(&ch);
        return rc;
    }
    rc = 0;
    for (const action &a : acts)
        if (perform(&ch, a, ch.name)) {
            rc = 1;
            break;
        }
    tool_code_reset();
    _svc_close(&ch);
    _ipcpipe_destroy(&ch);
    return rc;
}
