// rodora-collect: the collecting server. Serves one client of a record
// channel after another and keeps what each sent: a directory per
// connection with records.jsonl (decoded content for the library's own
// record types) and the payload of every other record as a file. What it
// cannot keep it says, in the records and on stderr, and exits 1 at the end.
// Divisions: options, --out, decoding, one record, one connection, stopping.
#include "common/tool.h"
#include "frame/host.h"
#include "host/errors.h"
#include "host/inspect.h"
#include "host/internal.h"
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
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr uint32_t DECODE_MAX = 1u << 20;   // larger records of our types go to files

struct collect_opts {
    uint16_t channel = 0;
    bool have_channel = false;
    const char *out = nullptr;
    bool once = false;
};

std::atomic<bool> stopping;              // a stop signal came
std::atomic<bool> refused_io;            // a read of this connection was refused because of it
std::atomic<uint64_t> stop_at;           // host_now_ns() of the stop signal
bool peek_refused;                       // the serving thread's last peek was refused
pthread_t main_thread;
unsigned char *payload;                  // DECODE_MAX bytes
bool lost_any;                           // a record or a line could not be kept

void usage(FILE *f)
{
    fprintf(f,
            "usage: rodora-collect --channel N --out DIR [--once]\n"
            "Serves the record channel N (0..65535, or 0x hex), one client after another,\n"
            "until SIGINT, SIGTERM or SIGHUP. Each connection gets DIR/<n>-<pid>/records.jsonl\n"
            "and a record-<seq>-0x<type>.bin file per record of a type the library does\n"
            "not own. Exits 1 when any record could not be kept (disk full, I/O error).\n"
            "  -c, --channel N   channel number\n"
            "  -o, --out DIR     where connections are kept (created 0700 with its parents)\n"
            "  -1, --once        serve one client, then stop\n"
            "  -V, --version     the version\n"
            "  -h, --help        this text\n"
            "example: rodora-collect --channel 7 --out /tmp/collected\n");
}

int parse(int argc, char **argv, collect_opts *o)
{
    static const option longs[] = {{"channel", required_argument, nullptr, 'c'},
                                   {"out", required_argument, nullptr, 'o'},
                                   {"once", no_argument, nullptr, '1'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {}};
    int c;
    uint32_t v;
    while ((c = getopt_long(argc, argv, "c:o:1hV", longs, nullptr)) != -1) {
        switch (c) {
        case 'c':
            if (!tool_number(optarg, 0xFFFF, &v))
                return tool_usage_error("--channel: not a channel number (0..65535): %s", optarg);
            o->channel = (uint16_t)v;
            o->have_channel = true;
            break;
        case 'o': o->out = optarg; break;
        case '1': o->once = true; break;
        case 'h': usage(stdout); return TOOL_OK;
        case 'V': tool_version(); return TOOL_OK;
        default: return tool_usage_error("bad option");
        }
    }
    if (optind < argc)
        return tool_usage_error("unexpected argument: %s", argv[optind]);
    if (!o->have_channel)
        return tool_usage_error("--channel N is required");
    if (!o->out || !*o->out)
        return tool_usage_error("--out DIR is required");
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

// ---- --out ----

// Creates dir with its missing parents (0700) and proves that a file can be
// made in it. On failure says why, removes what it made and returns the exit
// code; 0 when dir is ready.
int out_prepare(const char *dir)
{
    std::string path(dir);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::vector<std::string> made;
    int e = 0;
    std::string at;
    for (size_t i = 1; i <= path.size() && !e; i++) {
        if (i < path.size() && path[i] != '/')
            continue;
        at = path.substr(0, i);
        struct stat st;
        if (mkdir(at.c_str(), 0700) == 0)
            made.push_back(at);
        else if (errno != EEXIST)
            e = errno;
        else if (stat(at.c_str(), &st) != 0)
            e = errno;
        else if (!S_ISDIR(st.st_mode))
            e = ENOTDIR;
    }
    std::string what = "cannot create " + at;
    if (!e) {
        std::string probe = path + "/.rodora-collect-probe-XXXXXX";
        int fd = mkstemp(probe.data());
        if (fd < 0) {
            e = errno;
            what = "cannot write in " + path;
        } else {
            close(fd);
            unlink(probe.c_str());
        }
    }
    if (!e)
        return 0;
    for (size_t i = made.size(); i-- > 0;)
        rmdir(made[i].c_str());
    tool_error("--out %s: %s: %s", dir, what.c_str(), tool_errno_text(e).c_str());
    return e == EACCES || e == EPERM ? TOOL_DENIED : TOOL_FAILED;
}

// A collector that was killed leaves DIR/.<n>-incoming: kept as DIR/<n>-unfinished.
void out_recover(const char *out)
{
    DIR *d = opendir(out);
    if (!d)
        return;
    std::vector<unsigned> left;
    while (dirent *e = readdir(d)) {
        unsigned v = 0;
        char tail[16] = "";
        if (sscanf(e->d_name, ".%u-%15s", &v, tail) == 2 && strcmp(tail, "incoming") == 0)
            left.push_back(v);
    }
    closedir(d);
    for (unsigned v : left) {
        std::string from = std::string(out) + "/." + std::to_string(v) + "-incoming";
        std::string to = std::string(out) + "/" + std::to_string(v) + "-unfinished";
        int fd = open((from + "/records.jsonl").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            static const char end[] = "{\"end\":\"unfinished\"}\n";
            (void)!write(fd, end, sizeof end - 1);
            close(fd);
        }
        if (rename(from.c_str(), to.c_str()) == 0)
            fprintf(stderr, "%s: connection %u was left unfinished by a collector that ended without "
                            "closing it; kept as %s\n", tool_name, v, to.c_str());
        else
            tool_error("%s: left by an earlier collector, cannot be renamed: %s", from.c_str(),
                       tool_errno_text(errno).c_str());
    }
}

// ---- one record ----

struct conn_stats {
    unsigned records = 0;
    uint64_t bytes = 0;                  // bytes that arrived, headers included
    bool cut = false;
    unsigned lost = 0;                   // records (or lines) not kept whole
    int err = 0;                         // the first write error
    std::string pid, program;            // from the client's own records
};

void note_error(conn_stats *cs, int e, const std::string &where)
{
    if (!cs->err)
        tool_error("%s: %s", where.c_str(), tool_errno_text(e).c_str());
    cs->err = cs->err ? cs->err : e;
    cs->lost++;
    lost_any = true;
}

// The payload into the file, a piece at a time; reads it all even when a
// write fails, so the client is never blocked and the stream stays framed.
// Returns the bytes that arrived; *werr the write error, if any.
uint32_t copy_to_file(ipcpipe *p, int fd, uint32_t want, int *werr)
{
    uint32_t got = 0;
    while (got < want) {
        uint32_t k = want - got < DECODE_MAX ? want - got : DECODE_MAX;
        uint32_t n = _ipcpipe_io(p, k, payload);
        for (uint32_t off = 0; fd >= 0 && !*werr && off < n;) {
            ssize_t w = write(fd, payload + off, n - off);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                *werr = w < 0 ? errno : EIO;
            else
                off += (uint32_t)w;
        }
        got += n;
        if (n < k)
            break;                       // the client closed or died inside it
    }
    return got;
}

// One record after its header: decoded into the line, or its payload
// written to a file of the connection's directory.
void take_record(ipcpipe *p, int dir, const std::string &where, const svc_hdr *h, unsigned seq,
                 conn_stats *cs, std::string &l)
{
    char head[96];
    snprintf(head, sizeof head, "{\"seq\":%u,\"type\":%u,\"len\":%u", seq, h->type, h->len);
    l = head;
    const char *tn = type_name(h->type);
    uint32_t want = h->len >= 8 ? h->len - 8 : 0, got = 0;
    int err = 0;
    if (tn)
        l += std::string(",\"name\":\"") + tn + "\"";
    if (h->len < 8) {
        l += ",\"malformed\":true";
        _svc_skip(p, h->len - 8u);       // discards the rest of this client's stream
        cs->cut = true;
    } else if (tn && want <= DECODE_MAX) {
        got = _svc_rddata(p, payload, h, DECODE_MAX);
        cs->cut = got < want;
        decode(l, h->type, payload, got);
        if (h->type == SVC_PID)
            cs->pid.assign((const char *)payload, text_len(payload, got));
        if (h->type == SVC_MODNAME)
            cs->program.assign((const char *)payload, text_len(payload, got));
    } else {
        char file[64];
        snprintf(file, sizeof file, "record-%u-0x%x.bin", seq, h->type);
        int fd = dir >= 0 ? openat(dir, file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
        if (fd < 0)                      // without a directory, the cause is why it is missing
            err = dir >= 0 ? errno : cs->err ? cs->err : EBADF;
        got = copy_to_file(p, fd, want, &err);
        if (fd >= 0 && close(fd) != 0 && !err)
            err = errno;
        cs->cut = got < want;
        l += ",\"file\":";
        json_str(l, file);
        if (err)
            note_error(cs, err, where + "/" + file);
    }
    if (h->len >= 8)
        l += ",\"arrived\":" + std::to_string(got);
    if (err) {
        l += ",\"error\":";
        json_str(l, tool_errno_text(err).c_str());
    }
    if (cs->cut)
        l += ",\"cut\":true";
    l += "}\n";
    cs->records++;
    cs->bytes += 8 + (uint64_t)got;
}

double seconds_since(const timespec &t0)
{
    timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    return (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
}

// ---- one connection ----

struct conn {                            // where one connection is kept
    unsigned n;
    std::string path;                    // DIR/.<n>-incoming while it is served
    int dir = -1, jsonl = -1;
    bool peer = false;                   // the host named the client at its connect
    bool after_stop = false;             // it connected once the stop had come
    uint16_t hpid = 0;
    uint32_t lpid = 0;
    char mod[104] = "";
};

void conn_open(conn *c, const char *out, conn_stats *cs)
{
    c->path = std::string(out) + "/." + std::to_string(c->n) + "-incoming";
    if (mkdir(c->path.c_str(), 0700) != 0 && errno != EEXIST)
        return note_error(cs, errno, c->path);
    c->dir = open(c->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (c->dir >= 0)
        c->jsonl = openat(c->dir, "records.jsonl", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (c->jsonl < 0)
        note_error(cs, errno, c->path + "/records.jsonl");
}

void conn_line(conn *c, conn_stats *cs, const std::string &s)
{
    if (c->jsonl < 0)
        return;
    for (size_t off = 0; off < s.size();) {
        ssize_t w = write(c->jsonl, s.data() + off, s.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return note_error(cs, w < 0 ? errno : EIO, c->path + "/records.jsonl");
        off += (size_t)w;
    }
}

// Moves the directory to DIR/<n>-<pid> and prints the connection's line.
void conn_report(conn *c, const char *out, const conn_stats &cs, const char *end, double secs)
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
    std::string lost;
    if (cs.lost)
        lost = ", " + std::to_string(cs.lost) + " not kept (" + tool_errno_text(cs.err) + ")";
    printf("connection %u: client pid %u (%s) %s: %u records, %llu bytes, %.3f s%s%s%s -> %s\n", c->n,
           c->hpid, lp, prog, cs.records, (unsigned long long)cs.bytes, secs, end ? ", " : "",
           end ? end : "", lost.c_str(), to.c_str());
    fflush(stdout);
}

// Serves the client just connected as connection n. False when it was the
// stop signal's own empty connection.
bool serve(ipcpipe *p, const char *out, unsigned n, const conn &at_connect)
{
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    conn c = at_connect;
    c.n = n;
    c.after_stop = stopping.load();
    refused_io.store(false);
    peek_refused = false;
    if (!c.peer)
        host_pipe_peer(p->hpipe, &c.hpid, &c.lpid, c.mod);
    conn_stats cs;
    conn_open(&c, out, &cs);
    svc_hdr h;
    std::string line;
    while (!cs.cut && (_svc_rdhdr(p, &h) & 0xFF)) {
        take_record(p, c.dir, c.path, &h, cs.records + 1, &cs, line);
        conn_line(&c, &cs, line);
    }
    const char *end = refused_io.load() ? "interrupted" : cs.cut ? "cut short" : nullptr;
    if (end)
        conn_line(&c, &cs, std::string("{\"end\":\"") + end + "\"}\n");
    if (c.jsonl >= 0 && close(c.jsonl) != 0)
        note_error(&cs, errno, c.path + "/records.jsonl");
    if (c.dir >= 0)
        close(c.dir);
    _svc_close(p);
    // The watcher's own wake-up call, or a client that came after the stop
    // with nothing to say: no trace.
    if (c.lpid == (uint32_t)getpid() || (c.after_stop && cs.records == 0)) {
        unlinkat(AT_FDCWD, (c.path + "/records.jsonl").c_str(), 0);
        rmdir(c.path.c_str());
        return false;
    }
    conn_report(&c, out, cs, end, seconds_since(t0));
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

// ---- stopping ----

// A client stalled in the middle of its stream keeps the library's reader
// waiting for a full pipe, re-checking every 2 ms through these two host
// services. Once a stop signal came, the serving thread may still take what
// a client that closed left in the pipe, and a full pipe for one second more;
// anything else is refused, so the reader returns with what came.
constexpr uint64_t STOP_GRACE_NS = 1000000000;
constexpr uint16_t RING_FULL = 0xF000;   // the pipe's 61,440 bytes

uint16_t (*next_peek)(uint16_t, void *, uint16_t, uint16_t *, host_avail *, uint16_t *);
uint16_t (*next_read)(uint16_t, void *, uint16_t, uint16_t *);

bool serving_thread(void)
{
    return pthread_equal(pthread_self(), main_thread);
}

uint16_t stop_peek(uint16_t h, void *buf, uint16_t count, uint16_t *done, host_avail *avail, uint16_t *state)
{
    uint16_t rc = next_peek(h, buf, count, done, avail, state);
    if (!stopping.load() || !serving_thread())
        return rc;
    bool full = avail->pipe == RING_FULL && host_now_ns() - stop_at.load() < STOP_GRACE_NS;
    peek_refused = rc == 0 && *state != NP_CLOSING && !full;
    if (!peek_refused)
        return rc;
    refused_io.store(true);
    return HERR_BROKEN_PIPE;
}

uint16_t stop_read(uint16_t h, void *buf, uint16_t count, uint16_t *done)
{
    if (stopping.load() && serving_thread() && peek_refused) {
        *done = 0;
        return HERR_BROKEN_PIPE;
    }
    return next_read(h, buf, count, done);
}

// The host names the client as its connect returns, before the client can
// have left (a fast client may be gone by the time its records are read).
uint16_t (*next_connect)(uint16_t);
conn connected;

uint16_t note_connect(uint16_t h)
{
    uint16_t rc = next_connect(h);
    if (serving_thread()) {              // 109: it came and went already
        connected = conn();
        connected.peer = host_pipe_peer(h, &connected.hpid, &connected.lpid, connected.mod);
    }
    return rc;
}

void stop_wrappers(void)
{
    next_peek = (decltype(next_peek))host_service_set("DosPeekNmPipe", (void *)stop_peek);
    next_read = (decltype(next_read))host_service_set("DosRead", (void *)stop_read);
    next_connect = (decltype(next_connect))host_service_set("DosConnectNmPipe", (void *)note_connect);
}

sigset_t stop_signals(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Waits for a stop signal, then opens a throwaway connection so that a
// server blocked waiting for a client wakes and sees the stop.
void *watch_signals(void *arg)
{
    auto chan = (uint16_t)(uintptr_t)arg;
    sigset_t set = stop_signals();
    int sig;
    while (sigwait(&set, &sig) != 0) {
    }
    stop_at.store(host_now_ns());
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
    tool_start("rodora-collect", argv);
    collect_opts o;
    int rc = parse(argc, argv, &o);
    if (rc >= 0)
        return rc;
    if ((rc = out_prepare(o.out)))
        return rc;
    out_recover(o.out);
    payload = (unsigned char *)malloc(DECODE_MAX);
    if (!payload)
        return tool_error("out of memory");
    signal(SIGXFSZ, SIG_IGN);            // a file over the size limit fails its write(2) instead
    tool_watch();
    main_thread = pthread_self();
    stop_wrappers();
    sigset_t set = stop_signals();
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
    rc = 0;
    while (!stopping.load()) {
        tool_code_reset();
        connected = conn();
        if (!(_svc_open(&ch) & 0xFF)) {
            if (stopping.load())
                break;
            rc = tool_fail(ch.name, tool_last_code());
            break;
        }
        if (serve(&ch, o.out, n + 1, connected)) {
            n++;
            served++;
        }
        if (o.once && served)
            break;
    }
    if (stopping.load())
        fprintf(stderr, "rodora-collect: stopped by a signal after %u connections\n", served);
    _ipcpipe_destroy(&ch);
    if (lost_any) {
        fprintf(stderr, "rodora-collect: some records could not be kept (see above)\n");
        rc = rc ? rc : TOOL_FAILED;
    }
    fflush(stdout);
    _exit(rc);                           // the watcher may still be inside the library
}
