// Journal entries for the collector. An entry is built as a list of
// "NAME=value" fields (values are bytes: zero bytes and newlines included,
// which the native protocol carries by length) and sent in one
// sd_journal_sendv. Divisions: the entry, text and the library's record
// kinds, records, connections, start and stop.
#include "journal/journal.h"
#include "common/tool.h"
#include "frame/wire.h"
#include <rodora32.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
// Entries name the collector, not a line of this file.
#define SD_JOURNAL_SUPPRESS_LOCATION 1
#include <systemd/sd-journal.h>
#include <vector>

namespace {
// The native protocol sends an entry as one vector of pieces, at most
// IOV_MAX (1024) of them: two for a field, five for one whose value holds a
// newline. Decoded lists (environment strings, processes, trace calls) may
// use what the fixed fields (fewer than 32) leave; the values past that are
// counted, and the payload field, within its limit, still holds them all.
constexpr unsigned PIECES_MAX = 1024 - 32 * 5;

struct entry {
    std::vector<std::string> f;
    unsigned pieces = 0;                // of the decoded lists' values sent
    unsigned left_out = 0;              // values not sent
};

void put(entry &e, const char *name, const void *v, size_t n)
{
    std::string s(name);
    s += '=';
    s.append((const char *)v, n);
    e.f.push_back(std::move(s));
}
void put(entry &e, const char *name, const std::string &v) { put(e, name, v.data(), v.size()); }
void put(entry &e, const char *name, uint64_t v) { put(e, name, std::to_string(v)); }

void put_repeated(entry &e, const char *name, const void *v, size_t n)
{
    unsigned cost = memchr(v, '\n', n) ? 5 : 2;
    if (e.pieces + cost > PIECES_MAX) {
        e.left_out++;
        return;
    }
    e.pieces += cost;
    put(e, name, v, n);
}

int journal_check(journal *j);

// Sends the entry, after a check when the last one is a second old or found
// the journal gone, and after it when check_after (a connection's end).
int send(journal *j, entry &e, bool check_after = false)
{
    if (e.left_out)
        put(e, "RODORA_FIELDS_LEFT_OUT", e.left_out);
    put(e, "SYSLOG_IDENTIFIER", std::string("rodora-collect"));
    if (j->gone || tool_now_ns() - j->checked_ns >= 1000000000u) {
        if (int rc = journal_check(j)) {
            j->lost++;
            return rc;
        }
    }
    std::vector<iovec> iov(e.f.size());
    for (size_t i = 0; i < e.f.size(); i++)
        iov[i] = {e.f[i].data(), e.f[i].size()};
    int rc = sd_journal_sendv(iov.data(), (int)iov.size());
    if (rc < 0) {
        j->refused++;
        j->last_error = rc;
        j->lost++;
        return rc;
    }
    j->unchecked++;
    return check_after ? journal_check(j) : 0;
}

// The fields every entry of a connection carries.
void put_conn(const journal *j, entry &e, const char *event, int priority)
{
    put(e, "PRIORITY", (uint64_t)priority);
    put(e, "RODORA_EVENT", std::string(event));
    put(e, "RODORA_CHANNEL", (uint64_t)j->channel);
    put(e, "RODORA_CONNECTION", (uint64_t)j->conn);
    if (j->hpid)
        put(e, "RODORA_CLIENT_PID", (uint64_t)j->hpid);
    if (j->lpid)
        put(e, "RODORA_CLIENT_LINUX_PID", (uint64_t)j->lpid);
    if (!j->program.empty())
        put(e, "RODORA_CLIENT_PROGRAM", j->program);
}

// ---- text and the library's record kinds ----

size_t text_len(const unsigned char *p, size_t n)
{
    const void *z = memchr(p, 0, n);
    return z ? (size_t)((const unsigned char *)z - p) : n;
}

// Well-formed UTF-8 (by its lead and continuation bytes) without control
// bytes other than tab and newline.
bool printable(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F)
                return false;
            i++;
            continue;
        }
        size_t more = c >= 0xC2 && c <= 0xDF ? 1 : (c & 0xF0) == 0xE0 ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
        if (!more || i + more >= n)
            return false;
        for (size_t k = 1; k <= more; k++)
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
        i += more + 1;
    }
    return true;
}

// A payload in text form: printable bytes, then the one zero byte the
// text and number writers end with.
bool text_form(const unsigned char *p, size_t n)
{
    return n >= 1 && p[n - 1] == 0 && text_len(p, n) == n - 1 && printable(p, n - 1);
}

// The environment segment: strings, an empty one, the program, the arguments.
// Its variables and arguments go in only with j->env (--journal-env): they
// may hold tokens and passwords, and the journal has readers of its own.
void decode_environ(const journal *j, entry &e, std::string &msg, const unsigned char *p, size_t n)
{
    unsigned vars = 0, args = 0;
    std::string lines, prog, argl;
    size_t at = 0;
    for (; at < n && p[at]; at += text_len(p + at, n - at) + 1) {
        size_t len = text_len(p + at, n - at);
        if (j->env)
            put_repeated(e, "RODORA_ENV", p + at, len);
        vars++;
        lines.append("\n").append((const char *)p + at, len);
    }
    at++;                                // the empty string
    if (at < n) {
        size_t len = text_len(p + at, n - at);
        prog.assign((const char *)p + at, len);
        put(e, "RODORA_PROGRAM", prog);
        at += len + 1;
    }
    // The journal does not keep the order of a field's values: each argument
    // gets a numbered field of its own.
    for (; at < n; at += text_len(p + at, n - at) + 1) {
        size_t len = text_len(p + at, n - at);
        std::string name = "RODORA_ARG_" + std::to_string(++args);
        if (j->env)
            put_repeated(e, name.c_str(), p + at, len);
        argl.append(" ").append((const char *)p + at, len);
    }
    put(e, "RODORA_ENV_VARIABLES", (uint64_t)vars);
    msg = "environment of " + (prog.empty() ? std::string("?") : prog);
    if (j->env) {
        msg += ":" + argl + " (" + std::to_string(vars) + " variables)" + lines;
        return;
    }
    put(e, "RODORA_ENV_LEFT_OUT", std::string("1"));
    msg += ": " + std::to_string(vars) + (vars == 1 ? " variable and " : " variables and ") + std::to_string(args)
           + (args == 1 ? " argument" : " arguments") + " left out (--journal-env sends them)";
}

void decode_procstatus(entry &e, std::string &msg, const unsigned char *p, size_t n, bool *bad)
{
    std::vector<ps_process> ps;
    *bad = !ps_decode(p, n, ps);
    msg = "process status: " + std::to_string(ps.size()) + " processes";
    for (const ps_process &pr : ps) {
        char line[96];
        snprintf(line, sizeof line, "pid %u parent %u linux %u threads %u ", pr.pid, pr.ppid, pr.lpid,
                 pr.threads);
        std::string l = line + pr.modname;
        for (const ps_object &o : pr.objects)
            l += std::string(" ") + o.kind + ":" + o.name;
        put_repeated(e, "RODORA_PROCESS", l.data(), l.size());
        msg += "\n" + l;
    }
    put(e, "RODORA_PROCESSES", (uint64_t)ps.size());
}

void decode_trace(entry &e, std::string &msg, const unsigned char *p, size_t n, bool *bad)
{
    trace_data t{};
    *bad = !trace_decode(p, n, t);
    if (*bad) {
        msg = "trace data, malformed";
        return;
    }
    put(e, "RODORA_TRACE_SHOWN", (uint64_t)t.count);
    put(e, "RODORA_TRACE_MISSED", (uint64_t)t.missed);
    msg = "trace: " + std::to_string(t.count) + " calls shown, " + std::to_string(t.missed) + " not shown";
    for (const trace_call &c : t.calls) {
        char line[96];
        snprintf(line, sizeof line, "seq %u pid %u tid %u ms %u rc %u ", c.seq, c.pid, c.tid, c.ms, c.rc);
        std::string l = line + c.name;
        put_repeated(e, "RODORA_TRACE_CALL", l.data(), l.size());
        msg += "\n" + l;
    }
}

// ---- records ----

// The payload as a field, or where it went when it is too long or not kept
// here: its file, or the count of the bytes that arrived and were let go,
// which it returns (0: the payload is kept).
size_t put_payload(const journal *j, entry &e, const journal_rec *r, std::string &msg)
{
    if (r->data && r->n <= j->payload_max) {
        put(e, "RODORA_PAYLOAD", r->data, r->n);
        return 0;
    }
    if (r->file) {
        put(e, "RODORA_PAYLOAD_FILE", std::string(r->file));
        msg += std::string(", payload in ") + r->file;
        return 0;
    }
    put(e, "RODORA_PAYLOAD_DROPPED", (uint64_t)r->n);
    msg += ", " + std::to_string(r->n) + " payload bytes not kept";
    return r->n;
}

// Decoded content of a record of the library's own types (text, environment,
// process status, trace) into fields and msg; false when it did not decode.
bool put_decoded(const journal *j, entry &e, uint32_t type, const unsigned char *p, size_t n, std::string &msg)
{
    bool bad = false;
    if (type == SVC_ENVIRON) {
        decode_environ(j, e, msg, p, n);
    } else if (type == SVC_PROCSTATUS) {
        decode_procstatus(e, msg, p, n, &bad);
    } else if (type == SVC_TRACE) {
        decode_trace(e, msg, p, n, &bad);
    } else {
        std::string text((const char *)p, text_len(p, n));
        put(e, "RODORA_TEXT", text);
        msg = std::string(tool_type_name(type)) + " " + text;
    }
    return !bad;
}

// Digits only, as a number record in radix 10 reads (no sign, at most the
// 32 digits of the longest number text).
bool decimal(const std::string &s)
{
    return !s.empty() && s.size() <= 32 && s.find_first_not_of("0123456789") == std::string::npos;
}

// The record's fields and MESSAGE; returns the payload bytes not kept.
size_t put_record(journal *j, entry &e, const journal_rec *r, std::string &msg)
{
    uint32_t want = r->len - SVC_HDRLEN;
    const char *tn = tool_type_name(r->type);
    bool cut = r->n < want;
    char hex[16];
    snprintf(hex, sizeof hex, "0x%x", r->type);
    if (tn && r->data && !cut && put_decoded(j, e, r->type, r->data, r->n, msg)) {
        // Decoded fields lose the order of repeated values; the payload keeps
        // all. The environment's payload only where its values may go.
        bool payload = r->type >= SVC_ENVIRON && (r->type != SVC_ENVIRON || j->env);
        if (payload && r->n <= j->payload_max)
            put(e, "RODORA_PAYLOAD", r->data, r->n);
        else if (payload && e.left_out)   // neither the fields nor the payload hold it all
            return put_payload(j, e, r, msg);
        std::string text((const char *)r->data, text_len(r->data, r->n));
        if (r->type == SVC_PID && !j->hpid) {     // the client's own word, when the pipe had none
            uint32_t v;
            if (tool_number(text.c_str(), 0xFFFF, &v, 16))
                j->hpid = (uint16_t)v;
        }
        if (r->type == SVC_MODNAME && j->program.empty())
            j->program = text;
        return 0;
    }
    if (tn && r->data && !cut)
        put(e, "RODORA_MALFORMED", std::string("1"));
    if (!tn && r->data && text_form(r->data, r->n)) {
        std::string text((const char *)r->data, r->n - 1);
        put(e, "RODORA_TEXT", text);
        msg = (decimal(text) ? "number " : "text ") + std::string(hex) + ": " + text;
    } else {
        msg = (tn ? std::string(tn) : "data " + std::string(hex)) + ": " + std::to_string(want) + " bytes"
              + (tn && r->data && !cut ? ", malformed" : "");
    }
    if (cut) {
        put(e, "RODORA_CUT", std::string("1"));
        msg += " (cut short: " + std::to_string(r->n) + " bytes arrived)";
    }
    if (r->type == SVC_ENVIRON && !j->env && !r->file) {   // cut short or too long to decode
        put(e, "RODORA_ENV_LEFT_OUT", std::string("1"));
        msg += ", left out (--journal-env sends it)";
        return 0;
    }
    return put_payload(j, e, r, msg);
}
} // namespace

int journal_record(journal *j, const journal_rec *r)
{
    entry e;
    std::string msg;
    char hex[16];
    snprintf(hex, sizeof hex, "0x%x", r->type);
    put(e, "RODORA_SEQ", (uint64_t)r->seq);
    put(e, "RODORA_TYPE", (uint64_t)r->type);
    put(e, "RODORA_TYPE_HEX", std::string(hex));
    if (const char *tn = tool_type_name(r->type))
        put(e, "RODORA_TYPE_NAME", std::string(tn));
    put(e, "RODORA_LEN", (uint64_t)r->len);
    size_t not_kept = 0;
    if (r->len < SVC_HDRLEN) {
        put(e, "RODORA_MALFORMED", std::string("1"));
        msg = "record " + std::to_string(r->seq) + ": malformed header (len " + std::to_string(r->len) + ")";
    } else {
        not_kept = put_record(j, e, r, msg);
    }
    if (not_kept) {
        j->conn_not_kept += not_kept;
        j->not_kept += not_kept;
        j->records_not_kept++;
    }
    put_conn(j, e, "record", not_kept ? LOG_WARNING : LOG_INFO);
    put(e, "MESSAGE", msg);
    return send(j, e);
}

// ---- connections, start and stop ----

namespace {
// The native protocol drops entries without a word when the socket is
// missing, so reaching it is checked here: 0, or -errno (ENOENT: no
// journal socket; ECONNREFUSED: a socket that no journald serves).
int journal_reach(journal *j)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, JOURNAL_SOCKET);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int rc = fd < 0 || connect(fd, (const sockaddr *)&a, sizeof a) != 0 ? -errno : 0;
    if (fd >= 0)
        close(fd);
    if (rc < 0) {
        j->refused++;
        j->last_error = rc;
    }
    return rc;
}

// Whether the journal is still there. Found gone, the entries sent since it
// was last found are lost (nothing says they arrived); 0 or -errno.
int journal_check(journal *j)
{
    int rc = journal_reach(j);
    j->checked_ns = tool_now_ns();
    if (rc < 0 && !j->gone)
        j->lost += j->unchecked;
    j->gone = rc < 0;
    j->unchecked = 0;
    return rc;
}
} // namespace

int journal_end_priority(journal_end how)
{
    return how == JOURNAL_END_DONE ? LOG_INFO : how == JOURNAL_END_CUT ? LOG_WARNING : LOG_ERR;
}

int journal_conn(journal *j, unsigned n, uint16_t hpid, uint32_t lpid, const char *program)
{
    j->conn = n;
    j->hpid = hpid;
    j->lpid = lpid;
    j->program = program ? program : "";
    j->conn_not_kept = 0;
    return journal_check(j);
}

int journal_conn_end(journal *j, journal_end how, const char *why, unsigned records, uint64_t bytes,
                     const char *dir)
{
    static const char *words[] = {"complete", "cut short", "failed"};
    std::string end = words[how];
    int priority = journal_end_priority(how);
    if (j->conn_not_kept) {              // never plain "complete" when something went nowhere
        end += ", " + std::to_string(j->conn_not_kept) + " bytes not kept";
        priority = priority < LOG_WARNING ? priority : LOG_WARNING;
    }
    entry e;
    put_conn(j, e, "end", priority);
    put(e, "RODORA_END", end);
    put(e, "RODORA_RECORDS", (uint64_t)records);
    put(e, "RODORA_BYTES", bytes);
    if (j->conn_not_kept)
        put(e, "RODORA_NOT_KEPT", j->conn_not_kept);
    if (why)
        put(e, "RODORA_REASON", std::string(why));
    if (dir)
        put(e, "RODORA_DIR", std::string(dir));
    char head[160];
    snprintf(head, sizeof head, "connection %u: client pid %u (%s): %u records, %llu bytes", j->conn, j->hpid,
             j->program.empty() ? "?" : j->program.c_str(), records, (unsigned long long)bytes);
    std::string msg = head;
    if (how != JOURNAL_END_DONE)
        msg += std::string(", ") + (why && how == JOURNAL_END_CUT ? why : words[how])
               + (why && how != JOURNAL_END_CUT ? std::string(": ") + why : std::string());
    if (j->conn_not_kept)
        msg += (how == JOURNAL_END_DONE ? ", complete, " : ", ") + std::to_string(j->conn_not_kept)
               + " bytes not kept";
    put(e, "MESSAGE", msg);
    return send(j, e, true);
}

int journal_open(journal *j, uint16_t channel, const char *out)
{
    j->channel = channel;
    if (int rc = journal_check(j))
        return rc;
    entry e;
    put(e, "PRIORITY", (uint64_t)LOG_NOTICE);
    put(e, "RODORA_EVENT", std::string("start"));
    put(e, "RODORA_CHANNEL", (uint64_t)channel);
    std::string msg = "collecting channel " + std::to_string(channel) + " into the journal";
    if (out) {
        put(e, "RODORA_DIR", std::string(out));
        msg += std::string(" and ") + out;
    }
    put(e, "MESSAGE", msg);
    return send(j, e);
}

int journal_close(journal *j, unsigned served)
{
    entry e;
    put(e, "PRIORITY", (uint64_t)LOG_NOTICE);
    put(e, "RODORA_EVENT", std::string("stop"));
    put(e, "RODORA_CHANNEL", (uint64_t)j->channel);
    put(e, "RODORA_CONNECTIONS", (uint64_t)served);
    put(e, "MESSAGE", "stopped collecting channel " + std::to_string(j->channel) + " after "
                          + std::to_string(served) + (served == 1 ? " connection" : " connections"));
    return send(j, e, true);
}
