// The collector's journal side against the machine's journald: a real client
// process writes records of every kind, the test's collector loop takes them
// off the channel and sends them, and journalctl reads them back; every value
// must be the bytes that crossed the channel.
#include "collect.h"
#include "host/info/trace.h"
#include "testenv.h"
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {
class Journal : public ::testing::Test {
protected:
    uint16_t chan = 0;
    std::string since;
    std::string unreadable;              // why entries cannot be read back here, if so
    journal j;

    void SetUp() override
    {
        if (access(JOURNAL_SOCKET, F_OK) != 0)
            GTEST_SKIP() << "no journal socket at " << JOURNAL_SOCKET
                         << ": no journald runs here (scripts/journald.sh start runs one)";
        if (system("journalctl --version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no journalctl to read the journal back with";
        unreadable = journal_unreadable();
        // Channels of their own for each test of this process (ten: the
        // tables take one per row); entries are matched on channel and pid.
        static uint16_t next = (uint16_t)(1000 + getpid() % 50000);
        chan = next;
        next = (uint16_t)(next + 10);
        since = "@" + std::to_string(time(nullptr) - 1);
        int rc = journal_open(&j, chan, nullptr);
        ASSERT_EQ(rc, 0) << JOURNAL_SOCKET << " is there but no journal answers: " << strerror(-rc);
    }
};

// A test that reads its entries back skips where this user cannot.
#define NEEDS_READ_BACK()                                                                   \
    do {                                                                                    \
        if (!unreadable.empty())                                                            \
            GTEST_SKIP() << unreadable;                                                     \
    } while (0)

std::string field(const journal_fields &e, const char *name)
{
    return e.count(name) ? one(e, name) : std::string("(none)");
}

const journal_fields *record_entry(const std::vector<journal_fields> &es, unsigned seq)
{
    for (const journal_fields &e : es)
        if (field(e, "RODORA_SEQ") == std::to_string(seq))
            return &e;
    return nullptr;
}

// The strings of a zero-separated area, as the environment segment holds them.
std::vector<std::string> strings_of(const std::string &b, size_t *at)
{
    std::vector<std::string> out;
    while (*at < b.size() && b[*at]) {
        size_t z = b.find('\0', *at);
        out.push_back(b.substr(*at, z - *at));
        *at = z + 1;
    }
    (*at)++;
    return out;
}

const std::string ALL_BYTES = [] {
    std::string s;
    for (int i = 0; i < 256; i++)
        s += (char)i;
    return s;
}();
const std::string NOT_UTF8("abc\xff\0", 5);
const char *GREETING = "hello, journal: gr\xc3\xbc\xc3\x9f" "e";
const char *ENV_VALUE = "a=b c\tand\nmore";

// Records of every kind: the library's text records, text, numbers, data of
// every byte value, empty data, bytes that are not text, the environment,
// the process status and the trace data.
void every_kind(ipcpipe *p)
{
    _svc_wrsysinfo(p);
    _svc_wrtext(p, 0x2001, GREETING, (uint32_t)strlen(GREETING));
    _svc_wrtext(p, 0x2002, "two\nlines", 9);
    _svc_wrul(p, 0x2003, 0xFFFFFFFFu, 16);
    _svc_wrul(p, 0x2004, 5, 2);
    _svc_wrdata(p, 0x3000, ALL_BYTES.data(), 256);
    _svc_wrdata(p, 0x3001, "", 0);
    _svc_wrdata(p, 0x3002, NOT_UTF8.data(), 5);
    _svc_wrsysbuf(p, SVC_ENVIRON);
    _svc_wrsysbuf(p, SVC_PROCSTATUS);
    _svc_wrsysbuf(p, SVC_TRACE);
}

TEST_F(Journal, every_record_kind_reads_back_byte_for_byte)
{
    NEEDS_READ_BACK();
    j.env = true;                        // --journal-env
    collected c = collect_one(&j, chan, [](ipcpipe *p) {
        setenv("RODORA_JOURNAL_TEST", ENV_VALUE, 1);
        uint8_t on[HOST_TRACE_FLAGS];
        memset(on, 1, sizeof on);            // this test's own root: no one else sees it
        host_trace_set(on);
        every_kind(p);
    });
    ASSERT_EQ(c.client_rc, 0);
    ASSERT_EQ(c.refused, 0);
    ASSERT_EQ(c.records.size(), 14u);    // four of _svc_wrsysinfo, ten more
    auto es = sent_on(chan, since, c.records.size(), "record");
    ASSERT_EQ(es.size(), c.records.size());
    std::string client_pid;
    for (unsigned seq = 1; seq <= c.records.size(); seq++) {
        const taken &t = c.records[seq - 1];
        const journal_fields *e = record_entry(es, seq);
        ASSERT_NE(e, nullptr) << "record " << seq;
        SCOPED_TRACE("record " + std::to_string(seq) + " type " + std::to_string(t.h.type));
        EXPECT_EQ(field(*e, "RODORA_TYPE"), std::to_string(t.h.type));
        EXPECT_EQ(field(*e, "RODORA_LEN"), std::to_string(t.h.len));
        char hex[16];
        snprintf(hex, sizeof hex, "0x%x", t.h.type);
        EXPECT_EQ(field(*e, "RODORA_TYPE_HEX"), hex);
        EXPECT_EQ(field(*e, "RODORA_CONNECTION"), "1");
        EXPECT_EQ(field(*e, "RODORA_CLIENT_LINUX_PID"), std::to_string(c.client));
        EXPECT_EQ(field(*e, "PRIORITY"), "6");
        std::string text = t.bytes.substr(0, t.bytes.find('\0'));
        if (t.h.type >= SVC_DATE && t.h.type <= SVC_MODNAME) {
            EXPECT_EQ(field(*e, "MESSAGE"), field(*e, "RODORA_TYPE_NAME") + " " + text);
            EXPECT_EQ(field(*e, "RODORA_TEXT"), text);
            EXPECT_EQ(e->count("RODORA_PAYLOAD"), 0u);
            EXPECT_NE(field(*e, "RODORA_TYPE_NAME").rfind("SVC_", 0), std::string::npos);
            if (t.h.type == SVC_PID)
                client_pid = std::to_string(std::stoul(text, nullptr, 16));
        } else if (t.h.type < SVC_ENVIRON) {
            EXPECT_EQ(field(*e, "RODORA_PAYLOAD"), t.bytes);
            EXPECT_EQ(e->count("RODORA_TYPE_NAME"), 0u);
        }
    }
    // What the client wrote, as the journal has it; MESSAGE reads alone.
    EXPECT_EQ(field(*record_entry(es, 5), "MESSAGE"), std::string("text 0x2001: ") + GREETING);
    EXPECT_EQ(field(*record_entry(es, 5), "RODORA_TEXT"), GREETING);
    EXPECT_EQ(field(*record_entry(es, 5), "RODORA_PAYLOAD"), std::string(GREETING) + '\0');
    EXPECT_EQ(field(*record_entry(es, 6), "MESSAGE"), "text 0x2002: two\nlines");
    EXPECT_EQ(field(*record_entry(es, 7), "MESSAGE"), "text 0x2003: ffffffff");
    EXPECT_EQ(field(*record_entry(es, 7), "RODORA_PAYLOAD"), std::string("ffffffff", 9));
    EXPECT_EQ(field(*record_entry(es, 8), "RODORA_TEXT"), "101");
    EXPECT_EQ(field(*record_entry(es, 8), "MESSAGE"), "number 0x2004: 101");
    EXPECT_EQ(field(*record_entry(es, 9), "MESSAGE"), "data 0x3000: 256 bytes");
    EXPECT_EQ(field(*record_entry(es, 9), "RODORA_PAYLOAD"), ALL_BYTES);
    EXPECT_EQ(field(*record_entry(es, 9), "RODORA_TEXT"), "(none)");
    EXPECT_EQ(field(*record_entry(es, 10), "RODORA_PAYLOAD"), "");
    EXPECT_EQ(field(*record_entry(es, 11), "RODORA_PAYLOAD"), NOT_UTF8);
    EXPECT_EQ(field(*record_entry(es, 11), "RODORA_TEXT"), "(none)");
    // The client's host pid, from its own SVC_PID record, on every entry.
    ASSERT_FALSE(client_pid.empty());
    for (const journal_fields &e : es)
        EXPECT_EQ(field(e, "RODORA_CLIENT_PID"), client_pid);

    // The environment: every string of the segment, in order, and ours among them.
    const taken &env = c.records[11];
    const journal_fields &ee = *record_entry(es, 12);
    ASSERT_EQ(env.h.type, SVC_ENVIRON);
    EXPECT_EQ(field(ee, "RODORA_TYPE_NAME"), "SVC_ENVIRON");
    size_t at = 0;
    std::vector<std::string> vars = strings_of(env.bytes, &at);
    ASSERT_TRUE(ee.count("RODORA_ENV"));
    // One field per string; the journal keeps a field's values as a set.
    const std::vector<std::string> &jv = ee.at("RODORA_ENV");
    EXPECT_EQ(std::set<std::string>(jv.begin(), jv.end()), std::set<std::string>(vars.begin(), vars.end()));
    EXPECT_NE(std::find(vars.begin(), vars.end(), std::string("RODORA_JOURNAL_TEST=") + ENV_VALUE), vars.end());
    EXPECT_EQ(field(ee, "RODORA_PAYLOAD"), env.bytes);
    EXPECT_EQ(field(ee, "RODORA_ENV_VARIABLES"), std::to_string(vars.size()));
    EXPECT_EQ(ee.count("RODORA_ENV_LEFT_OUT"), 0u);
    std::string program = env.bytes.substr(at, env.bytes.find('\0', at) - at);
    EXPECT_EQ(field(ee, "RODORA_PROGRAM"), program);
    at += program.size() + 1;
    for (unsigned k = 1; at < env.bytes.size(); k++) {
        std::string arg = env.bytes.substr(at, env.bytes.find('\0', at) - at);
        EXPECT_EQ(field(ee, ("RODORA_ARG_" + std::to_string(k)).c_str()), arg);
        at += arg.size() + 1;
    }
    EXPECT_NE(field(ee, "MESSAGE").find(std::string("RODORA_JOURNAL_TEST=") + ENV_VALUE), std::string::npos);

    // Process status and trace data, decoded.
    const journal_fields &ps = *record_entry(es, 13);
    EXPECT_EQ(field(ps, "RODORA_TYPE_NAME"), "SVC_PROCSTATUS");
    EXPECT_EQ(ps.count("RODORA_MALFORMED"), 0u);
    ASSERT_TRUE(ps.count("RODORA_PROCESS"));
    EXPECT_EQ(field(ps, "RODORA_PROCESSES"), std::to_string(ps.at("RODORA_PROCESS").size()));
    bool client_listed = false;
    for (const std::string &l : ps.at("RODORA_PROCESS"))
        client_listed |= l.rfind("pid " + client_pid + " ", 0) == 0;
    EXPECT_TRUE(client_listed);
    const journal_fields &tr = *record_entry(es, 14);
    EXPECT_EQ(field(tr, "RODORA_TYPE_NAME"), "SVC_TRACE");
    EXPECT_EQ(tr.count("RODORA_MALFORMED"), 0u);
    EXPECT_EQ(field(tr, "MESSAGE").rfind("trace: ", 0), 0u);
    EXPECT_EQ(field(ps, "RODORA_PAYLOAD"), c.records[12].bytes);
    EXPECT_EQ(field(tr, "RODORA_PAYLOAD"), c.records[13].bytes);
}

// Payloads at and over the limit: whole, named by their file, or counted as
// not kept, which makes the record's entry and the connection's end warnings.
TEST_F(Journal, payload_over_the_limit_names_its_file_or_counts_the_bytes)
{
    NEEDS_READ_BACK();
    struct row {
        uint32_t n;
        const char *file;
        const char *field, *value;
        const char *priority, *end;      // the record's, the connection's end
    } rows[] = {
        {1000, nullptr, "RODORA_PAYLOAD", nullptr, "6", "complete"},
        {1001, nullptr, "RODORA_PAYLOAD_DROPPED", "1001", "4", "complete, 1001 bytes not kept"},
        {1001, "record-1-4000.bin", "RODORA_PAYLOAD_FILE", "record-1-4000.bin", "6", "complete"},
        {300000, nullptr, "RODORA_PAYLOAD_DROPPED", "300000", "4", "complete, 300000 bytes not kept"},
    };
    uint16_t row_chan = chan;
    uint64_t not_kept = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.n) + " bytes" + (r.file ? " with a file" : ""));
        j.channel = ++row_chan;          // a channel per row: its entries alone match
        j.payload_max = 1000;
        std::string data(r.n, 'x');
        for (size_t i = 0; i < data.size(); i += 7)
            data[i] = (char)(i & 0xFF);
        collected c = collect_one(&j, row_chan, [&](ipcpipe *p) { _svc_wrdata(p, 0x4000, data.data(), r.n); },
                                  r.file);
        ASSERT_EQ(c.client_rc, 0);
        ASSERT_EQ(c.records.size(), 1u);
        auto es = sent_on(row_chan, since, 1, "record");
        ASSERT_EQ(es.size(), 1u);
        const journal_fields &e = es.back();
        EXPECT_EQ(field(e, r.field), r.value ? std::string(r.value) : data);
        for (const char *other : {"RODORA_PAYLOAD", "RODORA_PAYLOAD_DROPPED", "RODORA_PAYLOAD_FILE"})
            if (strcmp(other, r.field) != 0) {
                EXPECT_EQ(e.count(other), 0u) << other;
            }
        EXPECT_EQ(field(e, "RODORA_LEN"), std::to_string(r.n + 8));
        EXPECT_EQ(field(e, "PRIORITY"), r.priority);
        bool lost = r.priority == std::string("4");
        EXPECT_EQ(j.conn_not_kept, lost ? r.n : 0u);
        not_kept += lost ? r.n : 0;
        EXPECT_EQ(j.not_kept, not_kept);
        auto ends = sent_on(row_chan, since, 1, "end");
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(field(ends[0], "RODORA_END"), r.end);
        EXPECT_EQ(field(ends[0], "PRIORITY"), r.priority);
        EXPECT_EQ(field(ends[0], "RODORA_NOT_KEPT"), lost ? std::to_string(r.n) : "(none)");
        if (lost) {
            EXPECT_NE(field(ends[0], "MESSAGE").find(std::string(", ") + r.end), std::string::npos)
                << field(ends[0], "MESSAGE");
        }
    }
    EXPECT_EQ(j.records_not_kept, 2u);
}

// The limit the collector uses, against this machine's journald: a payload
// of JOURNAL_PAYLOAD_MAX bytes (every byte value, as binary as it gets)
// reads back whole; one byte more is counted, not sent.
TEST_F(Journal, payload_at_the_limit_reads_back_whole_from_journald)
{
    uint16_t row_chan = chan;
    for (uint32_t n : {JOURNAL_PAYLOAD_MAX, JOURNAL_PAYLOAD_MAX + 1}) {
        SCOPED_TRACE(std::to_string(n) + " bytes");
        j.channel = ++row_chan;
        std::string data(n, '\0');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (char)((i * 131 + (i >> 12)) & 0xFF);
        collected c = collect_one(&j, row_chan, [&](ipcpipe *p) { _svc_wrdata(p, 0x4001, data.data(), n); });
        ASSERT_EQ(c.client_rc, 0);
        ASSERT_EQ(c.refused, 0) << strerror(-j.last_error);
        auto es = sent_on(row_chan, since, 1, "record");
        ASSERT_EQ(es.size(), 1u);
        if (n == JOURNAL_PAYLOAD_MAX) {
            EXPECT_TRUE(field(es[0], "RODORA_PAYLOAD") == data) << "the payload came back changed";
            EXPECT_EQ(field(es[0], "PRIORITY"), "6");
        } else {
            EXPECT_EQ(field(es[0], "RODORA_PAYLOAD"), "(none)");
            EXPECT_EQ(field(es[0], "RODORA_PAYLOAD_DROPPED"), std::to_string(n));
            EXPECT_EQ(field(es[0], "PRIORITY"), "4");
        }
    }
}

// Environment records may hold secrets: without --journal-env the entry
// counts the variables and arguments and holds none of them, nor the
// payload; with it, all of them.
TEST_F(Journal, environment_goes_in_only_with_journal_env)
{
    const char *secret = "RODORA_JOURNAL_SECRET=hunter2-token";
    uint16_t row_chan = chan;
    for (bool env : {false, true}) {
        SCOPED_TRACE(env ? "--journal-env" : "without --journal-env");
        j.channel = ++row_chan;
        j.env = env;
        collected c = collect_one(&j, row_chan, [&](ipcpipe *p) {
            putenv(const_cast<char *>(secret));
            _svc_wrsysbuf(p, SVC_ENVIRON);
        });
        ASSERT_EQ(c.client_rc, 0);
        ASSERT_EQ(c.records.size(), 1u);
        auto es = sent_on(row_chan, since, 1, "record");
        ASSERT_EQ(es.size(), 1u);
        const journal_fields &e = es[0];
        const std::string &b = c.records[0].bytes;
        size_t at = 0;
        std::vector<std::string> vars = strings_of(b, &at);
        ASSERT_NE(std::find(vars.begin(), vars.end(), secret), vars.end());
        at = b.find('\0', at) + 1;      // past the program
        size_t args = 0;
        for (; at < b.size(); at = b.find('\0', at) + 1)
            args++;
        EXPECT_EQ(field(e, "RODORA_ENV_VARIABLES"), std::to_string(vars.size()));
        EXPECT_EQ(field(e, "PRIORITY"), "6");
        EXPECT_EQ(j.conn_not_kept, 0u);
        bool anywhere = false;           // the secret in any value of the entry
        for (const auto &f : e)
            for (const std::string &v : f.second)
                anywhere |= v.find("hunter2-token") != std::string::npos;
        EXPECT_EQ(anywhere, env);
        EXPECT_EQ(e.count("RODORA_PAYLOAD"), env ? 1u : 0u);
        EXPECT_EQ(e.count("RODORA_ENV"), env ? 1u : 0u);
        EXPECT_EQ(e.count("RODORA_ARG_1"), env && args ? 1u : 0u);
        EXPECT_EQ(field(e, "RODORA_ENV_LEFT_OUT"), env ? "(none)" : "1");
        if (!env) {
            std::string words = std::to_string(vars.size()) + " variables and " + std::to_string(args)
                                + (args == 1 ? " argument" : " arguments") + " left out";
            EXPECT_NE(field(e, "MESSAGE").find(words), std::string::npos) << field(e, "MESSAGE");
        }
    }
}

// A connection's end is an entry of its own; cut short and failed ones are
// sent at a higher priority than the records.
TEST_F(Journal, connection_end_is_an_entry_of_its_own_at_its_priority)
{
    NEEDS_READ_BACK();
    struct row {
        const char *name;
        std::function<void(ipcpipe *)> body;
        journal_end end_as;
        const char *end, *priority;
        unsigned records;
    } rows[] = {
        {"complete", [](ipcpipe *p) { _svc_wrtext(p, 0x2001, "one", 3); }, JOURNAL_END_DONE, "complete", "6", 1},
        {"payload ends early",
         [](ipcpipe *p) {
             unsigned char h[8] = {0xE8, 0x03, 0, 0, 0x01, 0x20, 0, 0};   // len 1000, type 0x2001
             _svc_wrraw(p, h, 8);
             _svc_wrraw(p, "ten bytes.", 10);
         },
         JOURNAL_END_DONE, "cut short", "4", 1},
        {"header says len 4",
         [](ipcpipe *p) {
             unsigned char h[8] = {4, 0, 0, 0, 0x01, 0x20, 0, 0};
             _svc_wrraw(p, h, 8);
         },
         JOURNAL_END_DONE, "cut short", "4", 1},
        {"failed", [](ipcpipe *p) { _svc_wrtext(p, 0x2001, "one", 3); }, JOURNAL_END_FAILED, "failed", "3", 1},
    };
    uint16_t row_chan = chan;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        j.channel = ++row_chan;          // a channel per row: its entries alone match
        collected c = collect_one(&j, row_chan, r.body, nullptr, r.end_as);
        ASSERT_EQ(c.client_rc, 0);
        auto ends = sent_on(row_chan, since, 1, "end");
        ASSERT_EQ(ends.size(), 1u);
        const journal_fields &e = ends.back();
        EXPECT_EQ(field(e, "RODORA_END"), r.end);
        EXPECT_EQ(field(e, "PRIORITY"), r.priority);
        EXPECT_EQ(field(e, "RODORA_RECORDS"), std::to_string(r.records));
        EXPECT_EQ(field(e, "RODORA_CLIENT_LINUX_PID"), std::to_string(c.client));
        EXPECT_EQ(e.count("RODORA_REASON"), std::string(r.end) == "complete" ? 0u : 1u);
        auto recs = sent_on(row_chan, since, r.records, "record");
        ASSERT_EQ(recs.size(), r.records);
        EXPECT_EQ(field(recs.back(), "PRIORITY"), "6");
        if (std::string(r.name) == "payload ends early") {
            // The reader keeps nothing of a payload that did not come whole.
            EXPECT_EQ(field(recs.back(), "RODORA_CUT"), "1");
            EXPECT_EQ(field(recs.back(), "RODORA_PAYLOAD"), "");
        }
        if (std::string(r.name) == "header says len 4") {
            EXPECT_EQ(field(recs.back(), "RODORA_MALFORMED"), "1");
        }
    }
}

// An environment of more strings than the journal takes fields in one entry
// still arrives: its first strings as fields, the rest counted, all of them
// in the payload.
TEST_F(Journal, long_environment_arrives_with_the_rest_counted)
{
    NEEDS_READ_BACK();
    j.env = true;
    collected c = collect_one(&j, chan, [](ipcpipe *p) {
        char name[16];
        for (int i = 0; i < 1200; i++) {
            snprintf(name, sizeof name, "V%04d", i);
            setenv(name, "x", 1);
        }
        _svc_wrsysbuf(p, SVC_ENVIRON);
    });
    ASSERT_EQ(c.client_rc, 0);
    ASSERT_EQ(c.refused, 0) << strerror(-j.last_error);
    ASSERT_EQ(c.records.size(), 1u);
    auto es = sent_on(chan, since, 1, "record");
    ASSERT_EQ(es.size(), 1u);
    size_t at = 0;
    std::vector<std::string> vars = strings_of(c.records[0].bytes, &at);
    ASSERT_GT(vars.size(), 1200u);
    const journal_fields &e = es[0];
    ASSERT_TRUE(e.count("RODORA_ENV"));
    at = c.records[0].bytes.find('\0', at) + 1;            // past the program
    size_t args = 0, args_sent = 0;
    for (; at < c.records[0].bytes.size(); at = c.records[0].bytes.find('\0', at) + 1)
        args++;
    for (const auto &f : e)
        args_sent += f.first.rfind("RODORA_ARG_", 0) == 0;
    // Every string is a field or counted as left out.
    EXPECT_EQ(e.at("RODORA_ENV").size() + args_sent + std::stoul(field(e, "RODORA_FIELDS_LEFT_OUT")),
              vars.size() + args);
    EXPECT_GT(e.at("RODORA_ENV").size(), 300u);
    EXPECT_EQ(field(e, "RODORA_PAYLOAD"), c.records[0].bytes);
}

// Start and stop entries say what the collector does.
TEST_F(Journal, start_and_stop_are_entries_of_their_own)
{
    NEEDS_READ_BACK();
    journal k;
    ASSERT_EQ(journal_open(&k, chan, "/var/lib/somewhere"), 0);
    ASSERT_EQ(journal_close(&k, 3), 0);
    auto starts = sent_on(chan, since, 2, "start");
    ASSERT_EQ(starts.size(), 2u);        // the fixture's and this one
    EXPECT_EQ(field(starts.back(), "RODORA_DIR"), "/var/lib/somewhere");
    EXPECT_EQ(field(starts.back(), "PRIORITY"), "5");
    auto stops = sent_on(chan, since, 1, "stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(field(stops[0], "RODORA_CONNECTIONS"), "3");
}

// A journal whose socket goes away after the start: the entries sent into
// the void are found at the connection's end and counted as lost, each entry
// while it stays away too, and a journal back is used again.
TEST_F(Journal, journal_gone_after_the_start_is_found_and_what_it_lost_counted)
{
    std::string real = "/tmp/rodora-journal-real-" + std::to_string(getpid());
    uint16_t c = chan;
    pid_t pid = spawn([&real, c] {
        // A mount namespace of its own, whose journal socket is a bind of the
        // real one that can be taken away and given back.
        const char *sock = "/run/systemd/journal/socket";
        if (mkdir(real.c_str(), 0700) != 0 || unshare(getuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0
            || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || mount("/run/systemd/journal", real.c_str(), nullptr, MS_BIND, nullptr) != 0
            || mount("tmpfs", "/run/systemd/journal", "tmpfs", 0, nullptr) != 0)
            return 77;
        std::string from = real + "/socket";
        auto give = [&] {
            int fd = open(sock, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            return fd >= 0 && close(fd) == 0 && mount(from.c_str(), sock, nullptr, MS_BIND, nullptr) == 0;
        };
        if (!give())
            return 77;
        journal k;
        if (journal_open(&k, c, nullptr) != 0 || journal_conn(&k, 1, 0, 0, nullptr) != 0)
            return 1;
        journal_rec r{1, 0x1001, 8, nullptr, 0, nullptr};
        if (journal_record(&k, &r) != 0 || k.lost != 0)
            return 2;
        if (umount2(sock, MNT_DETACH) != 0 || unlink(sock) != 0)
            return 77;
        r.seq = 2;
        journal_record(&k, &r);          // into the void, unless a check comes first
        if (journal_conn_end(&k, JOURNAL_END_DONE, nullptr, 2, 16, nullptr) != -ENOENT || !k.gone)
            return 3;
        if (k.lost < 2)                  // the second record and the end at least
            return 4;
        unsigned lost = k.lost;
        r.seq = 3;
        if (journal_record(&k, &r) != -ENOENT || k.lost != lost + 1)
            return 5;                    // while it is away, each entry is checked and lost
        if (!give() || journal_conn(&k, 2, 0, 0, nullptr) != 0 || k.gone)
            return 6;
        r.seq = 1;
        if (journal_record(&k, &r) != 0 || k.lost != lost + 1)
            return 7;
        return 0;
    });
    int rc = reap(pid);
    rmdir(real.c_str());
    if (rc == 77)
        GTEST_SKIP() << "no mount namespace to hide the journal in";
    EXPECT_EQ(rc, 0);
}

// With no journal to reach, the start fails with the reason, and so does the
// check at each connection: nothing is lost without a word.
TEST_F(Journal, unreachable_journal_is_an_error_at_start)
{
    pid_t pid = spawn([] {
        // A mount namespace of its own, where the journal's directory is empty.
        if (unshare(getuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return 77;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || mount("tmpfs", "/run/systemd/journal", "tmpfs", 0, nullptr) != 0)
            return 77;
        journal k;
        int rc = journal_open(&k, 1, nullptr);
        if (rc != -ENOENT)
            return 1;
        if (journal_conn(&k, 1, 0, 0, nullptr) != -ENOENT || k.refused != 2 || k.last_error != -ENOENT)
            return 2;
        return 0;
    });
    int rc = reap(pid);
    if (rc == 77)
        GTEST_SKIP() << "no mount namespace to hide the journal in";
    EXPECT_EQ(rc, 0);
}
} // namespace
