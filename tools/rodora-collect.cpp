// rodora-collect: the collecting server. Serves one client of a record
// channel after another and keeps what each sent: a directory per
// connection with records.jsonl (decoded content for the library's own
// record types) and the payload of every other record as a file.
#include "common/tool.h"
#include "host/inspect.h"
#include <rodora32.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {
constexpr uint32_t DECODE_MAX = 1u << 20;   // larger records of our types go to files

struct collect_opts {
    uint16_t channel = 0;
    bool have_channel = false;
    const char *out = nullptr;
    bool once = false;
};

std::atomic<bool> stopping;
unsigned char *payload;                  // DECODE_MAX bytes

void usage(FILE *f)
{
    fprintf(f,
            "usage: rodora-collect --channel N --out DIR [--once]\n"
            "Serves the record channel N (0..65535), one client after another, until\n"
            "SIGINT or SIGTERM. Each connection gets DIR/<n>-<pid>/records.jsonl and a\n"
            "record-<n>-<type>.bin file per record of a type the library does not own.\n"
            "  -c, --channel N   channel number\n"
            "  -o, --out DIR     where connections are kept (created if missing)\n"
            "  -1, --once        serve one client, then stop\n"
            "  -h, --help        this text\n"
            "example: rodora-collect --channel 7 --out /tmp/collected\n");
}

int parse(int argc, char **argv, collect_opts *o)
{
    static const option longs[] = {{"channel", required_argument, nullptr, 'c'},
                                   {"out", required_argument, nullptr, 'o'},
                                   {"once", no_argument, nullptr, '1'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {}};
    int c;
    uint32_t v;
    while ((c = getopt_long(argc, argv, "c:o:1h", longs, nullptr)) != -1) {
        switch (c) {
        case 'c':
            if (!tool_number(optarg, 0xFFFF, &v, 10))
                return tool_error("--channel: not a channel number (0..65535): %s", optarg) + 1;
            o->channel = (uint16_t)v;
            o->have_channel = true;
            break;
        case 'o': o->out = optarg; break;
        case '1': o->once = true; break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 2;
        }
    }
    if (optind < argc || !o->have_channel || !o->out) {
        usage(stderr);
        return 2;
    }
    return -1;
}

const char *type_name(uint32_t t)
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

// The zero-ended text at p within n bytes.
size_t text_len(const unsigned char *p, size_t n)
{
    const void *z = memchr(p, 0, n);
    return z ? (size_t)((const unsigned char *)z - p) : n;
}

// The environment segment: strings, an empty one, the program, the arguments.
void decode_environ(std::string &l, const unsigned char *p, size_t n)
{
    size_t at = 0;
    l += ",\"environ\":[";
    for (bool first = true; at < n && p[at]; first = false) {
        size_t len = text_len(p + at, n - at);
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
        size_t len = text_len(p + at, n - at);
        l += ",\"program\":";
        json_str(l, p + at, len);
        at += len + 1;
    }
    l += ",\"args\":[";
    for (bool first = true; at < n; first = false) {
        size_t len = text_len(p + at, n - at);
        if (!first)
            l += ',';
        json_str(l, p + at, len);
        at += len + 1;
    }
    l += ']';
}

void decode(std::string &l, uint32_t type, const unsigned char *p, size_t n)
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
    json_str(l, p, text_len(p, n));
}

struct conn_stats {
    unsigned records = 0;
    uint64_t bytes = 0;
    bool cut = false;
    std::string pid, program;            // from the client's own records
};

// One record after its header: decoded into the line, or its payload
// written to a file of the connection's directory.
void take_record(ipcpipe *p, int dir, const svc_hdr *h, unsigned seq, conn_stats *cs, std::string &l)
{
    char head[96];
    snprintf(head, sizeof head, "{\"seq\":%u,\"type\":%u,\"len\":%u", seq, h->type, h->len);
    l = head;
    const char *tn = type_name(h->type);
    uint32_t want = h->len >= 8 ? h->len - 8 : 0;
    if (tn)
        l += std::string(",\"name\":\"") + tn + "\"";
    if (h->len < 8) {
        l += ",\"malformed\":true";
        _svc_skip(p, h->len - 8u);       // discards the rest of this client's stream
        cs->cut = true;
    } else if (tn && want <= DECODE_MAX) {
        uint32_t got = _svc_rddata(p, payload, h, DECODE_MAX);
        cs->cut = got < want;
        decode(l, h->type, payload, got);
        if (h->type == SVC_PID)
            cs->pid.assign((const char *)payload, text_len(payload, got));
        if (h->type == SVC_MODNAME)
            cs->program.assign((const char *)payload, text_len(payload, got));
    } else {
        char file[64];
        snprintf(file, sizeof file, "record-%u-%x.bin", seq, h->type);
        int fd = openat(dir, file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        _svc_rdtofile(p, fd, h);         // consumes the payload even without a file
        struct stat st;
        cs->cut = fd < 0 || fstat(fd, &st) != 0 || (uint64_t)st.st_size < want;
        if (fd < 0)
            l += ",\"error\":\"cannot create the file\"";
        else
            close(fd);
        l += ",\"file\":";
        json_str(l, file);
    }
    if (cs->cut)
        l += ",\"cut\":true";
    l += "}\n";
    cs->records++;
    cs->bytes += h->len;
}

double seconds_since(const timespec &t0)
{
    timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    return (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
}

struct conn {                            // where one connection is kept
    unsigned n;
    std::string path;                    // DIR/.<n>-incoming while it is served
    int dir = -1, jsonl = -1;
    uint16_t hpid = 0;
    uint32_t lpid = 0;
    char mod[104] = "";
};

void conn_open(conn *c, const char *out)
{
    c->path = std::string(out) + "/." + std::to_string(c->n) + "-incoming";
    mkdir(c->path.c_str(), 0755);
    c->dir = open(c->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (c->dir >= 0)
        c->jsonl = openat(c->dir, "records.jsonl", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (c->jsonl < 0)
        tool_error("%s: cannot write there: %s", c->path.c_str(), strerror(errno));
}

void conn_line(conn *c, const char *s, size_t n)
{
    if (c->jsonl >= 0 && write(c->jsonl, s, n) != (ssize_t)n)
        tool_error("%s: %s", c->path.c_str(), strerror(errno));
}

// Moves the directory to DIR/<n>-<pid> and prints the connection's line.
void conn_report(conn *c, const char *out, const conn_stats &cs, double secs)
{
    if (!c->hpid && !cs.pid.empty()) {   // gone before we looked: its own word
        uint32_t v;
        if (tool_number(cs.pid.c_str(), 0xFFFF, &v, 16))
            c->hpid = (uint16_t)v;
    }
    std::string to = std::string(out) + "/" + std::to_string(c->n) + "-" + std::to_string(c->hpid);
    if (rename(c->path.c_str(), to.c_str()) != 0)
        to = c->path;
    char lp[24] = "linux pid unknown";
    if (c->lpid)
        snprintf(lp, sizeof lp, "linux %u", c->lpid);
    const char *prog = c->mod[0] ? c->mod : cs.program.empty() ? "?" : cs.program.c_str();
    printf("connection %u: client pid %u (%s) %s: %u records, %llu bytes, %.3f s%s -> %s\n", c->n,
           c->hpid, lp, prog, cs.records, (unsigned long long)cs.bytes, secs,
           cs.cut ? ", cut short" : "", to.c_str());
    fflush(stdout);
}

// Serves the client just connected as connection n. False when it was the
// stop signal's own empty connection.
bool serve(ipcpipe *p, const char *out, unsigned n)
{
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    conn c;
    c.n = n;
    host_pipe_peer(p->hpipe, &c.hpid, &c.lpid, c.mod);
    conn_open(&c, out);
    conn_stats cs;
    svc_hdr h;
    std::string line;
    while (!cs.cut && (_svc_rdhdr(p, &h) & 0xFF)) {
        take_record(p, c.dir, &h, cs.records + 1, &cs, line);
        conn_line(&c, line.data(), line.size());
    }
    if (cs.cut)
        conn_line(&c, "{\"end\":\"cut short\"}\n", 20);
    if (c.jsonl >= 0)
        close(c.jsonl);
    if (c.dir >= 0)
        close(c.dir);
    _svc_close(p);
    if (stopping.load() && cs.records == 0) {
        unlinkat(AT_FDCWD, (c.path + "/records.jsonl").c_str(), 0);
        rmdir(c.path.c_str());
        return false;
    }
    conn_report(&c, out, cs, seconds_since(t0));
    return true;
}

// The highest connection number already kept in out, so a collector started
// again on the same directory never writes over an earlier one.
unsigned last_kept(const char *out)
{
    unsigned last = 0;
    if (DIR *d = opendir(out)) {
        while (dirent *e = readdir(d)) {
            const char *f = e->d_name + (e->d_name[0] == '.');
            unsigned v = 0;
            if (sscanf(f, "%u-", &v) == 1 && v > last)
                last = v;
        }
        closedir(d);
    }
    return last;
}

// Waits for SIGINT or SIGTERM, then opens a throwaway connection so that a
// server blocked waiting for a client wakes and sees the stop.
void *watch_signals(void *arg)
{
    auto chan = (uint16_t)(uintptr_t)arg;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig;
    while (sigwait(&set, &sig) != 0) {
    }
    stopping.store(true);
    ipcpipe c;
    if (_svc_new(&c, 1, 0, chan, nullptr, 0) & 0xFF) {
        if (_svc_open(&c) & 0xFF)
            _svc_close(&c);
        _ipcpipe_destroy(&c);
    }
    return nullptr;
}
} // namespace

int main(int argc, char **argv)
{
    tool_name = "rodora-collect";
    collect_opts o;
    int rc = parse(argc, argv, &o);
    if (rc >= 0)
        return rc;
    if (mkdir(o.out, 0755) != 0 && errno != EEXIST)
        return tool_error("%s: cannot create: %s", o.out, strerror(errno));
    payload = (unsigned char *)malloc(DECODE_MAX);
    if (!payload)
        return tool_error("out of memory");
    tool_watch();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ipcpipe ch;
    tool_code_reset();
    if (!(_svc_new(&ch, 0, 0, o.channel, nullptr, 0) & 0xFF)) {
        char what[64];
        snprintf(what, sizeof what, "channel %u: cannot create its pipe", o.channel);
        return tool_fail(what, tool_last_code());
    }
    pthread_t th;
    pthread_create(&th, nullptr, watch_signals, (void *)(uintptr_t)o.channel);
    fprintf(stderr, "rodora-collect: serving channel %u (%s) into %s\n", o.channel, ch.name, o.out);
    unsigned n = last_kept(o.out), served = 0;
    while (!stopping.load()) {
        tool_code_reset();
        if (!(_svc_open(&ch) & 0xFF)) {
            if (stopping.load())
                break;
            rc = tool_fail(ch.name, tool_last_code());
            break;
        }
        if (serve(&ch, o.out, n + 1)) {
            n++;
            served++;
        }
        if (o.once && served)
            break;
    }
    _ipcpipe_destroy(&ch);
    fflush(stdout);
    _exit(rc > 0 ? rc : 0);              // the watcher may still be inside the library
}
