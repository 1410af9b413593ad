// rodora-collect: the collecting server. Serves one client of a record
// channel after another and keeps what each sent: a directory per
// connection with records.jsonl (decoded content for the library's own
// record types) and the payload of every other record as a file. What it
// cannot keep it says, in the records and on stderr, and exits 1 at the end.
// With --journal (alone or beside --out) each record and each connection's
// end is also a journal entry (tools/journal).
// The --out directory, the decoding, the stop signals and what a service
// manager is told (tools/collect/unit.cpp) are in tools/collect.
#include "collect/collect.h"
#include "common/tool.h"
#include "journal/journal.h"
#include "frame/wire.h"
#include "host/admin.h"
#include <rodora32.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {
constexpr uint32_t DECODE_MAX = 1u << 20;   // larger records of our types go to files
// A payload the journal takes is left whole in the copy's buffer.
static_assert(JOURNAL_PAYLOAD_MAX <= DECODE_MAX);

struct collect_opts {
    uint16_t channel = 0;
    bool have_channel = false;
    const char *out = nullptr;
    bool journal = false;
    bool journal_env = false;
    bool once = false;
    collect_limits keep;
};

unsigned char *payload;                  // DECODE_MAX bytes
bool lost_any;                           // a record or a line could not be kept
journal jr;                              // the journal side
bool journaling;                         // --journal

void usage(FILE *f)
{
    fprintf(f,
            "usage: rodora-collect --channel N [--out DIR [--keep-days N] [--keep-size SIZE]\n"
            "                      [--keep-count N]] [--journal [--journal-env]] [--once]\n"
            "Serves the record channel N (0..65535, or 0x hex), one client after another,\n"
            "until SIGINT, SIGTERM or SIGHUP. Each connection gets DIR/<n>-<pid>/records.jsonl\n"
            "and a record-<seq>-0x<type>.bin file per record of a type the library does\n"
            "not own. Exits 1 when any record could not be kept (disk full, I/O error).\n"
            "  -c, --channel N   channel number\n"
            "  -o, --out DIR     where connections are kept (created 0700 with its parents)\n"
            "  -j, --journal     also send each record to the system journal as one\n"
            "                    entry (RODORA_CHANNEL, RODORA_TYPE, MESSAGE ...: see\n"
            "                    journalctl RODORA_CHANNEL=N); no journal is an error\n"
            "                    (give --out, --journal or both)\n"
            "  -e, --journal-env also send the variables and arguments of environment\n"
            "                    records (they may hold secrets; else only counted)\n"
            "      --keep-days N     remove finished connections of DIR older than N days\n"
            "      --keep-size SIZE  remove the oldest while they take more than SIZE\n"
            "                        (bytes, or K, M, G)\n"
            "      --keep-count N    remove the oldest beyond the newest N\n"
            "  -1, --once        serve one client, then stop\n"
            "  -V, --version     the version\n"
            "  -h, --help        this text\n"
            "example: rodora-collect --channel 7 --out /tmp/collected --journal\n");
}

int parse(int argc, char **argv, collect_opts *o)
{
    static const option longs[] = {{"channel", required_argument, nullptr, 'c'},
                                   {"out", required_argument, nullptr, 'o'},
                                   {"journal", no_argument, nullptr, 'j'},
                                   {"journal-env", no_argument, nullptr, 'e'},
                                   {"once", no_argument, nullptr, '1'},
                                   {"keep-days", required_argument, nullptr, 'D'},
                                   {"keep-size", required_argument, nullptr, 'S'},
                                   {"keep-count", required_argument, nullptr, 'N'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {}};
    int c;
    uint32_t v;
    while ((c = getopt_long(argc, argv, "c:o:je1hV", longs, nullptr)) != -1) {
        switch (c) {
        case 'c':
            if (!tool_number(optarg, 0xFFFF, &v))
                return tool_usage_error("--channel: not a channel number (0..65535): %s", optarg);
            o->channel = (uint16_t)v;
            o->have_channel = true;
            break;
        case 'o': o->out = optarg; break;
        case 'j':
#if RODORA_JOURNAL
            o->journal = true;
            break;
#else
            return tool_usage_error("--journal: this build has no journal (built without libsystemd)");
#endif
        case 'e': o->journal_env = true; break;
        case '1': o->once = true; break;
        case 'D':
            if (!tool_number(optarg, 36500, &v, 10) || !v)
                return tool_usage_error("--keep-days: not a number of days (1..36500): %s", optarg);
            o->keep.days = v;
            break;
        case 'S':
            if (!collect_keep_size(optarg, &o->keep.size))
                return tool_usage_error("--keep-size: not a size (bytes, or a number with K, M or G): %s", optarg);
            break;
        case 'N':
            if (!tool_number(optarg, 0xFFFFFFFF, &v, 10) || !v)
                return tool_usage_error("--keep-count: not a count of connections (1 or more): %s", optarg);
            o->keep.count = v;
            break;
        case 'h': usage(stdout); return TOOL_OK;
        case 'V': tool_version(); return TOOL_OK;
        default: return tool_usage_error("bad option");
        }
    }
    if (optind < argc)
        return tool_usage_error("unexpected argument: %s", argv[optind]);
    if (!o->have_channel)
        return tool_usage_error("--channel N is required");
    if (o->out && !*o->out)
        return tool_usage_error("--out: an empty directory name");
    if (!o->out && !o->journal)
        return tool_usage_error("--out DIR is required, or --journal, or both");
    if (o->journal_env && !o->journal)
        return tool_usage_error("--journal-env: only beside --journal");
    if (!o->out && (o->keep.days || o->keep.size || o->keep.count))
        return tool_usage_error("--keep-days, --keep-size and --keep-count limit what --out keeps: give --out DIR");
    return -1;
}

// ---- one record ----

struct conn_stats {
    unsigned records = 0;
    uint64_t bytes = 0;                  // bytes that arrived, headers included
    bool cut = false;
    bool failed = false;                 // the journal refused an entry
    unsigned lost = 0;                   // records (or lines) not kept whole
    int err = 0;                         // the first write error
    std::string pid, program;            // from the client's own records
};

// What a call of the journal side gave: a failure is said once, until the
// journal takes entries again, and what it lost ends the run non-zero.
void journal_said(int rc, conn_stats *cs)
{
    static bool down;
    if (rc >= 0) {
        down = false;
        return;
    }
    lost_any = true;
    if (cs)
        cs->failed = true;
    if (!down && jr.gone)
        tool_error("journal: cannot be reached: %s; its entries are lost until it is back", strerror(-rc));
    else if (!down)
        tool_error("journal: refused an entry: %s", strerror(-rc));
    down = true;
}

void note_error(conn_stats *cs, int e, const std::string &where)
{
    if (!cs->err)
        tool_error("%s: %s", where.c_str(), tool_errno_text(e).c_str());
    cs->err = cs->err ? cs->err : e;
    cs->lost++;
    lost_any = true;
}

// n bytes at data into fd; *werr the first write error.
// A write short of room is tried once more when the limits made some.
void write_all(int fd, const unsigned char *data, uint32_t n, int *werr)
{
    bool again = false;
    for (uint32_t off = 0; fd >= 0 && !*werr && off < n;) {
        ssize_t w = write(fd, data + off, n - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && !again && (again = collect_keep_room(errno, n - off)))
            continue;
        if (w <= 0)
            *werr = w < 0 ? errno : EIO;
        else
            off += (uint32_t)w;
    }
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
        write_all(fd, payload, n, werr);
        got += n;
        if (n < k)
            break;                       // the client closed or died inside it
    }
    return got;
}

// The payload of a record of another type into its file of the connection's
// directory. One the journal takes whole is left in payload by the copy, so
// it crosses the channel once for both.
uint32_t payload_to_file(ipcpipe *p, int dir, const svc_hdr *h, const char *file, conn_stats *cs,
                         journal_rec *jrec, int *err)
{
    int fd = dir >= 0 ? openat(dir, file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    if (fd < 0 && dir >= 0 && collect_keep_room(errno, 0))
        fd = openat(dir, file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)                          // without a directory, the cause is why it is missing
        *err = dir >= 0 ? errno : cs->err ? cs->err : EBADF;
    uint32_t got = copy_to_file(p, fd, h->len - SVC_HDRLEN, err);
    if (fd >= 0 && close(fd) != 0 && !*err)
        *err = errno;
    jrec->file = *err ? nullptr : file;  // a file that failed is not named
    return got;
}

// One record after its header: decoded into the line, or its payload
// written to a file of the connection's directory (have_out) or, journal
// only, into the entry or counted as dropped. Then its journal entry.
void take_record(ipcpipe *p, int dir, bool have_out, const std::string &where, const svc_hdr *h,
                 unsigned seq, conn_stats *cs, std::string &l)
{
    char head[96];
    snprintf(head, sizeof head, "{\"seq\":%u,\"type\":%u,\"len\":%u", seq, h->type, h->len);
    l = head;
    const char *tn = tool_type_name(h->type);
    uint32_t want = h->len >= SVC_HDRLEN ? h->len - SVC_HDRLEN : 0, got = 0;
    int err = 0;
    char file[64];                       // the entry names it: lives until the entry is sent
    journal_rec jrec{seq, h->type, h->len, nullptr, 0, nullptr};
    if (tn)
        l += std::string(",\"name\":\"") + tn + "\"";
    if (h->len < SVC_HDRLEN) {
        l += ",\"malformed\":true";
        _svc_skip(p, h->len - SVC_HDRLEN); // discards the rest of this client's stream
        cs->cut = true;
    } else if (tn && want <= DECODE_MAX) {
        got = _svc_rddata(p, payload, h, DECODE_MAX);
        cs->cut = got < want;
        collect_decode(l, h->type, payload, got);
        jrec.data = payload;
        jrec.n = got;
        if (h->type == SVC_PID)
            cs->pid.assign((const char *)payload, collect_text_len(payload, got));
        if (h->type == SVC_MODNAME)
            cs->program.assign((const char *)payload, collect_text_len(payload, got));
    } else if (!have_out) {              // the journal alone: read and let go
        got = copy_to_file(p, -1, want, &err);
        cs->cut = got < want;
    } else {
        snprintf(file, sizeof file, "record-%u-0x%x.bin", seq, h->type);
        got = payload_to_file(p, dir, h, file, cs, &jrec, &err);
        cs->cut = got < want;
        l += ",\"file\":";
        json_str(l, file);
        if (err)
            note_error(cs, err, where + "/" + file);
    }
    if (!tn && h->len >= SVC_HDRLEN && want <= jr.payload_max)     // what the copy left in payload
        jrec.data = payload;
    jrec.n = got;
    if (h->len >= SVC_HDRLEN)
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
    if (journaling)
        journal_said(journal_record(&jr, &jrec), cs);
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
    bool after_stop = false;             // it connected once the stop had come
    uint16_t hpid = 0;
    uint32_t lpid = 0;
    char mod[HOST_MODLEN] = "";
};

void conn_open(conn *c, const char *out, conn_stats *cs)
{
    if (!out)                            // the journal alone
        return;
    c->path = std::string(out) + "/." + std::to_string(c->n) + "-incoming";
    if (mkdir(c->path.c_str(), 0700) != 0 && errno != EEXIST &&
        !(collect_keep_room(errno, 0) && mkdir(c->path.c_str(), 0700) == 0))
        return note_error(cs, errno, c->path);
    c->dir = open(c->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (c->dir >= 0)
        c->jsonl = openat(c->dir, "records.jsonl", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (c->dir >= 0 && c->jsonl < 0 && collect_keep_room(errno, 0))
        c->jsonl = openat(c->dir, "records.jsonl", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (c->jsonl < 0)
        note_error(cs, errno, c->path + "/records.jsonl");
}

void conn_line(conn *c, conn_stats *cs, const std::string &s)
{
    if (c->jsonl < 0)
        return;
    bool again = false;                  // short of room: once more, as write_all
    for (size_t off = 0; off < s.size();) {
        ssize_t w = write(c->jsonl, s.data() + off, s.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && !again && (again = collect_keep_room(errno, s.size() - off)))
            continue;
        if (w <= 0)
            return note_error(cs, w < 0 ? errno : EIO, c->path + "/records.jsonl");
        off += (size_t)w;
    }
}

// The connection's end entry: cut short (or interrupted), failed (the
// journal or the directory did not keep it all), or complete.
void conn_journal_end(const conn_stats &cs, const char *end, const char *dir)
{
    journal_end how = end ? JOURNAL_END_CUT : cs.failed || cs.lost ? JOURNAL_END_FAILED : JOURNAL_END_DONE;
    std::string why;
    if (end)
        why = end;
    else if (cs.lost)
        why = std::to_string(cs.lost) + " not kept in the directory: " + tool_errno_text(cs.err);
    else if (cs.failed)
        why = "the journal refused a record: " + std::string(strerror(-jr.last_error));
    journal_said(journal_conn_end(&jr, how, why.empty() ? nullptr : why.c_str(), cs.records, cs.bytes, dir),
                 nullptr);
}

// Moves the directory to DIR/<n>-<pid>, sends the end entry and prints the
// connection's line.
void conn_report(conn *c, const char *out, const conn_stats &cs, const char *end, double secs)
{
    if (!c->hpid && !cs.pid.empty()) {   // gone before we looked: its own word
        uint32_t v;
        if (tool_number(cs.pid.c_str(), 0xFFFF, &v, 16))
            c->hpid = (uint16_t)v;
    }
    std::string to = "the journal";
    if (out) {
        to = std::string(out) + "/" + std::to_string(c->n) + "-" + std::to_string(c->hpid);
        if (rename(c->path.c_str(), to.c_str()) != 0)
            to = c->path;
    }
    if (journaling)
        conn_journal_end(cs, end, out ? to.c_str() : nullptr);
    char lp[24] = "linux pid unknown";
    if (c->lpid)
        snprintf(lp, sizeof lp, "linux %u", c->lpid);
    const char *prog = c->mod[0] ? c->mod : cs.program.empty() ? "?" : cs.program.c_str();
    std::string lost;
    if (cs.lost)
        lost = ", " + std::to_string(cs.lost) + " not kept (" + tool_errno_text(cs.err) + ")";
    if (journaling && jr.conn_not_kept)
        lost += ", " + std::to_string(jr.conn_not_kept) + " payload bytes not kept";
    printf("connection %u: client pid %u (%s) %s: %s, %s, %.3f s%s%s%s -> %s\n", c->n, c->hpid, lp, prog,
           tool_count(cs.records, "record").c_str(), tool_count(cs.bytes, "byte").c_str(), secs, end ? ", " : "",
           end ? end : "", lost.c_str(), to.c_str());
    tool_flush();                        // a failure is said at the end
    if (out)
        collect_keep_run(to != c->path ? to.c_str() : nullptr);
}

// Serves the client just connected as connection n. False when it left no
// trace (it came after the stop with nothing to say).
bool serve(ipcpipe *p, const char *out, unsigned n)
{
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    conn c;
    c.n = n;
    c.after_stop = collect_stopping.load();
    collect_conn_begin();
    collect_peer peer = collect_client(p->hpipe);
    if (peer.known) {
        c.hpid = peer.hpid;
        c.lpid = peer.lpid;
        memcpy(c.mod, peer.mod, sizeof c.mod);
    }
    conn_stats cs;
    if (journaling)
        journal_said(journal_conn(&jr, n, c.hpid, c.lpid, c.mod), &cs);
    conn_open(&c, out, &cs);
    svc_hdr h;
    std::string line;
    while (!cs.cut && (_svc_rdhdr(p, &h) & 0xFF)) {
        take_record(p, c.dir, out != nullptr, c.path, &h, cs.records + 1, &cs, line);
        conn_line(&c, &cs, line);
    }
    // A client that came after the stop with nothing to say: no trace, not
    // even its end line (for which a full disk would have the limits make
    // room).
    bool no_trace = c.after_stop && cs.records == 0;
    const char *end = collect_refused() ? "interrupted" : cs.cut ? "cut short" : nullptr;
    if (end && !no_trace)
        conn_line(&c, &cs, std::string("{\"end\":\"") + end + "\"}\n");
    if (c.jsonl >= 0 && close(c.jsonl) != 0)
        note_error(&cs, errno, c.path + "/records.jsonl");
    if (c.dir >= 0) {
        futimens(c.dir, nullptr);        // its time is the end's: the age --keep-days goes by
        close(c.dir);
    }
    _svc_close(p);
    if (no_trace) {
        if (out) {
            unlinkat(AT_FDCWD, (c.path + "/records.jsonl").c_str(), 0);
            rmdir(c.path.c_str());
        }
        return false;
    }
    conn_report(&c, out, cs, end, seconds_since(t0));
    return true;
}

// A start that failed (the root, the journal, the pipe) leaves no --out
// directory behind.
int start_failed(int rc)
{
    collect_out_abandon();
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    tool_start("rodora-collect", argv);
    collect_unit_stderr();
    collect_opts o;
    int rc = parse(argc, argv, &o);
    if (rc >= 0)
        return tool_output_end(rc);   // --help, --version: said, or not
    if (o.out && (rc = collect_out_prepare(o.out)))
        return rc;
    if (o.out && (rc = collect_out_lock(o.out, o.channel)))
        return rc;
    if (o.out)
        collect_out_recover(o.out);
    journaling = o.journal;
    jr.env = o.journal_env;
    if (int e = journaling ? journal_open(&jr, o.channel, o.out) : 0)
        return start_failed(tool_error("journal: cannot be reached: %s", strerror(-e)));
    payload = (unsigned char *)malloc(DECODE_MAX);
    if (!payload)
        return start_failed(tool_error("out of memory"));
    signal(SIGXFSZ, SIG_IGN);            // a file over the size limit fails its write(2) instead
    collect_stop_prepare();
    ipcpipe ch;
    rodora32_clearerror();
    std::string chname = tool_channel(o.channel);
    if (!(_svc_new(&ch, 0, 0, o.channel, nullptr, 0) & 0xFF))
        return start_failed(tool_fail((chname + ": cannot create its pipe").c_str(), rodora32_lasterror()));
    collect_stop_watch();
    fprintf(stderr, "rodora-collect: serving channel %u (%s) into %s%s%s\n", o.channel, ch.name,
            o.out ? o.out : "", o.out && journaling ? " and " : "", journaling ? "the journal" : "");
    // The pipe exists: a client that opens it now waits for its turn.
    collect_notify("READY=1\nSTATUS=serving channel %u: 0 connections", o.channel);
    unsigned n = o.out ? collect_last_kept(o.out) : 0, served = 0;
    if (o.out)
        collect_keep_start(o.out, o.keep);
    collect_keep_watch();
    rc = 0;
    while (!collect_stopping.load()) {
        rodora32_clearerror();
        if (!(_svc_open(&ch) & 0xFF)) {
            if (collect_stopping.load())
                break;
            rc = tool_fail(chname.c_str(), rodora32_lasterror());
            break;
        }
        if (serve(&ch, o.out, n + 1)) {
            n++;
            served++;
            collect_notify("STATUS=serving channel %u: %u %s", o.channel, served,
                           served == 1 ? "connection" : "connections");
        }
        if (o.once && served)
            break;
    }
    if (collect_stopping.load())
        fprintf(stderr, "rodora-collect: stopped by a signal after %s\n",
                tool_count(served, "connection").c_str());
    _ipcpipe_destroy(&ch);
    collect_keep_end();
    if (journaling)
        journal_said(journal_close(&jr, served), nullptr);
    if (journaling && jr.lost) {
        tool_error("journal: %s lost (not sent, or sent while it was going away)",
                   tool_count(jr.lost, "entry", "entries").c_str());
        lost_any = true;
    }
    if (journaling && jr.not_kept) {
        tool_error("journal: %s of %s not kept (over the entry's limit of %u bytes, in no file)",
                   tool_count(jr.not_kept, "payload byte").c_str(),
                   tool_count(jr.records_not_kept, "record").c_str(), jr.payload_max);
        lost_any = true;
    }
    if (lost_any) {
        tool_error("some records could not be kept (see above)");
        rc = rc ? rc : TOOL_FAILED;
    }
    rc = tool_output_end(rc);
    _exit(rc);                           // the watcher may still wait for a signal
}
