// rodora-collect --journal against the machine's journald: the real collector
// serves real clients (rodora-send, or a child that dies inside a record),
// and journalctl reads the entries back; every value must be the bytes the
// client sent. And with no journal to reach, the collector does not start.
#include "journal/journal.h"
#include "readback.h"
#include "run_tool.h"
#include "testenv.h"
#include <rodora32.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
const char *SOCKET = "/run/systemd/journal/socket";

// Why the journal cannot be used here, or "" when its socket answers.
std::string no_journal(void)
{
#if !RODORA_JOURNAL_BUILT
    return "rodora-collect is built without --journal (no libsystemd, or RODORA_JOURNAL=OFF)";
#endif
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, SOCKET);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int e = fd < 0 || connect(fd, (const sockaddr *)&a, sizeof a) != 0 ? errno : 0;
    if (fd >= 0)
        close(fd);
    if (e)
        return std::string("no journal answers at ") + SOCKET + " (" + strerror(e)
               + "): no journald runs here (scripts/journald.sh start runs one)";
    return journal_unreadable();
}

class CollectJournal : public ::testing::Test {
protected:
    uint16_t chan = 0;
    std::string dir, chan_s;

    void SetUp() override
    {
        std::string why = no_journal();
        if (!why.empty())
            GTEST_SKIP() << why;
        static uint16_t next = (uint16_t)(1000 + getpid() % 60000);
        chan = next++;                   // entries are matched on channel and collector pid
        chan_s = std::to_string(chan);
        dir = scratch_dir();
    }

    // The collector with args, serving one client; its pid.
    pid_t collector(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"rodora-collect", "--channel", chan_s, "--journal", "--once"});
        pid_t col = tool_start(args, dir + "/col.out", dir + "/col.err");
        char pipe[16];
        snprintf(pipe, sizeof pipe, "%05u.PIP", chan);
        EXPECT_TRUE(await_listening(pipe)) << read_file(dir + "/col.err");
        return col;
    }

    // The collector's entries, at least want of them.
    std::vector<journal_fields> entries_of(pid_t col, size_t want)
    {
        return journal_entries({"RODORA_CHANNEL=" + chan_s, "_PID=" + std::to_string(col)}, want);
    }
};

std::string field(const journal_fields &e, const char *name)
{
    return e.count(name) ? one(e, name) : std::string("(none)");
}

// The entries of one event; for records, in order of RODORA_SEQ.
std::vector<journal_fields> of_event(const std::vector<journal_fields> &es, const char *event)
{
    std::vector<journal_fields> out;
    for (const journal_fields &e : es)
        if (field(e, "RODORA_EVENT") == event)
            out.push_back(e);
    return out;
}

const journal_fields *seq_of(const std::vector<journal_fields> &es, unsigned seq)
{
    for (const journal_fields &e : es)
        if (field(e, "RODORA_EVENT") == "record" && field(e, "RODORA_SEQ") == std::to_string(seq))
            return &e;
    return nullptr;
}

const std::string ALL_BYTES = [] {
    std::string s;
    for (int i = 255; i >= 0; i--)
        s += (char)i;
    return s;
}();
const std::string BIG(JOURNAL_PAYLOAD_MAX + 1, 'b');   // one byte over the entry's limit
const std::string AT_LIMIT = [] {        // the most the entry takes, of every byte value
    std::string s(JOURNAL_PAYLOAD_MAX, '\0');
    for (size_t i = 0; i < s.size(); i++)
        s[i] = (char)(i * 7 + (i >> 8));
    return s;
}();
const char *GREETING = "hello, journal: gr\xc3\xbc\xc3\x9f" "e";
const char *ENV_VALUE = "a=b c\tand\nmore";

// rodora-send's records, in order: date, time, program, pid, the
// environment, a text, a number, a data record of every byte value, an
// empty one, one over the limit and one at it.
std::vector<std::string> send_args(const std::string &chan, const std::string &dir)
{
    write_file(dir + "/all", ALL_BYTES);
    write_file(dir + "/empty", "");
    write_file(dir + "/big", BIG);
    write_file(dir + "/limit", AT_LIMIT);
    return {"rodora-send", "--channel", chan, "--sysinfo", "--env", "--text", std::string("0x1001=") + GREETING,
            "--number", "0x1002=48879", "--file", "0x2000=" + dir + "/all", "--file", "0x2001=" + dir + "/empty",
            "--file", "0x2002=" + dir + "/big", "--file", "0x2003=" + dir + "/limit"};
}

// Runs rodora-send with ENV_VALUE in its environment; its Linux pid.
pid_t run_send(const std::vector<std::string> &args, const std::string &dir)
{
    pid_t s = tool_start(args, dir + "/send.out", dir + "/send.err",
                         [] { setenv("RODORA_WIRE_TEST", ENV_VALUE, 1); });
    EXPECT_EQ(reap(s), 0) << read_file(dir + "/send.err");
    return s;
}

// The records rodora-send's client wrote read back as it sent them (the
// collector given --journal-env).
void expect_sent_records(const std::vector<journal_fields> &es, pid_t send, const std::string &dir)
{
    const journal_fields *pid = seq_of(es, 4), *env = seq_of(es, 5);
    ASSERT_TRUE(pid && env);
    EXPECT_EQ(field(*pid, "RODORA_TYPE_NAME"), "SVC_PID");
    std::string hpid = field(*pid, "RODORA_TEXT");
    EXPECT_EQ(std::stoul(hpid, nullptr, 16), std::stoul(field(*pid, "RODORA_CLIENT_PID")));
    EXPECT_EQ(field(*seq_of(es, 3), "RODORA_TEXT"), tool_path("rodora-send"));
    EXPECT_EQ(field(*pid, "MESSAGE"), "SVC_PID " + hpid);
    for (const journal_fields &e : of_event(es, "record")) {
        EXPECT_EQ(field(e, "RODORA_CLIENT_LINUX_PID"), std::to_string(send));
        EXPECT_EQ(field(e, "RODORA_CLIENT_PROGRAM"), tool_path("rodora-send"));
        EXPECT_EQ(field(e, "RODORA_CONNECTION"), "1");
        if (field(e, "RODORA_SEQ") != "10") {         // the record over the limit: below
            EXPECT_EQ(field(e, "PRIORITY"), "6") << field(e, "RODORA_SEQ");
        }
    }
    EXPECT_EQ(field(*env, "RODORA_TYPE_NAME"), "SVC_ENVIRON");
    const auto &vars = env->at("RODORA_ENV");
    EXPECT_NE(std::find(vars.begin(), vars.end(), std::string("RODORA_WIRE_TEST=") + ENV_VALUE), vars.end());
    EXPECT_EQ(field(*env, "RODORA_PROGRAM"), tool_path("rodora-send"));
    EXPECT_NE(field(*env, "RODORA_PAYLOAD").find(std::string("RODORA_WIRE_TEST=") + ENV_VALUE + '\0'),
              std::string::npos);
    struct {
        unsigned seq, type, len;
        const char *text;                // RODORA_TEXT, or null
        std::string message, payload;    // MESSAGE, RODORA_PAYLOAD
    } rows[] = {
        {6, 0x1001, 8 + (unsigned)strlen(GREETING) + 1, GREETING, std::string("text 0x1001: ") + GREETING,
         GREETING + std::string(1, '\0')},
        {7, 0x1002, 8 + 6, "48879", "number 0x1002: 48879", std::string("48879", 6)},
        {8, 0x2000, 8 + 256, nullptr, "data 0x2000: 256 bytes", ALL_BYTES},
        {9, 0x2001, 8, nullptr, "data 0x2001: 0 bytes", ""},
    };
    for (const auto &r : rows) {
        const journal_fields *e = seq_of(es, r.seq);
        ASSERT_TRUE(e) << r.seq;
        char hex[16];
        snprintf(hex, sizeof hex, "0x%x", r.type);
        EXPECT_EQ(field(*e, "RODORA_TYPE"), std::to_string(r.type)) << r.seq;
        EXPECT_EQ(field(*e, "RODORA_TYPE_HEX"), hex) << r.seq;
        EXPECT_EQ(field(*e, "RODORA_LEN"), std::to_string(r.len)) << r.seq;
        EXPECT_EQ(field(*e, "RODORA_TEXT"), r.text ? r.text : "(none)") << r.seq;
        EXPECT_EQ(field(*e, "MESSAGE"), r.message) << r.seq;
        EXPECT_EQ(field(*e, "RODORA_PAYLOAD"), r.payload) << r.seq;
    }
    const journal_fields *limit = seq_of(es, 11);
    ASSERT_TRUE(limit);
    EXPECT_TRUE(field(*limit, "RODORA_PAYLOAD") == AT_LIMIT) << "the payload at the limit came back changed";
    EXPECT_EQ(field(*limit, "PRIORITY"), "6");
    const journal_fields *big = seq_of(es, 10);
    ASSERT_TRUE(big);
    EXPECT_EQ(field(*big, "RODORA_LEN"), std::to_string(8 + BIG.size()));
    EXPECT_EQ(field(*big, "RODORA_PAYLOAD"), "(none)");
    (void)dir;
}
} // namespace

// The journal alone: every record one entry, the payload over the limit
// counted as not kept (a warning, the end says so, exit 1), the connection's
// end, start and stop entries of their own.
TEST_F(CollectJournal, records_of_a_real_client_read_back_byte_for_byte)
{
    pid_t col = collector({"--journal-env"});
    pid_t send = run_send(send_args(chan_s, dir), dir);
    ASSERT_EQ(reap(col), 1) << read_file(dir + "/col.err");
    std::string out = read_file(dir + "/col.out"), err = read_file(dir + "/col.err");
    EXPECT_NE(out.find("11 records"), std::string::npos) << out;
    EXPECT_NE(out.find(", " + std::to_string(BIG.size()) + " payload bytes not kept -> the journal"),
              std::string::npos) << out;
    EXPECT_NE(err.find("rodora-collect: journal: " + std::to_string(BIG.size()) + " payload bytes of 1 record not kept"),
              std::string::npos) << err;
    auto es = entries_of(col, 14);
    ASSERT_EQ(es.size(), 14u);           // start, eleven records, the end, stop
    expect_sent_records(es, send, dir);
    const journal_fields *big = seq_of(es, 10);
    ASSERT_TRUE(big);
    EXPECT_EQ(field(*big, "RODORA_PAYLOAD_DROPPED"), std::to_string(BIG.size()));
    EXPECT_EQ(field(*big, "RODORA_PAYLOAD_FILE"), "(none)");
    EXPECT_EQ(field(*big, "PRIORITY"), "4");
    auto ends = of_event(es, "end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(field(ends[0], "RODORA_END"), "complete, " + std::to_string(BIG.size()) + " bytes not kept");
    EXPECT_EQ(field(ends[0], "RODORA_NOT_KEPT"), std::to_string(BIG.size()));
    EXPECT_EQ(field(ends[0], "RODORA_RECORDS"), "11");
    EXPECT_EQ(field(ends[0], "PRIORITY"), "4");
    EXPECT_EQ(field(ends[0], "RODORA_DIR"), "(none)");
    ASSERT_EQ(of_event(es, "start").size(), 1u);
    EXPECT_EQ(field(of_event(es, "start")[0], "RODORA_DIR"), "(none)");
    ASSERT_EQ(of_event(es, "stop").size(), 1u);
    EXPECT_EQ(field(of_event(es, "stop")[0], "RODORA_CONNECTIONS"), "1");
}

// Beside --out: the same entries, the directory keeps the same bytes, and
// the payload over the limit is named by its file: nothing is lost.
TEST_F(CollectJournal, beside_out_the_entry_names_the_file_of_a_large_payload)
{
    std::string out = dir + "/kept";
    pid_t col = collector({"--out", out, "--journal-env"});
    pid_t send = run_send(send_args(chan_s, dir), dir);
    ASSERT_EQ(reap(col), 0) << read_file(dir + "/col.err");
    auto es = entries_of(col, 14);
    ASSERT_EQ(es.size(), 14u);
    expect_sent_records(es, send, dir);
    const journal_fields *big = seq_of(es, 10);
    ASSERT_TRUE(big);
    EXPECT_EQ(field(*big, "RODORA_PAYLOAD_FILE"), "record-10-0x2002.bin");
    EXPECT_EQ(field(*big, "RODORA_PAYLOAD_DROPPED"), "(none)");
    EXPECT_EQ(field(*big, "PRIORITY"), "6");
    auto ends = of_event(es, "end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(field(ends[0], "RODORA_END"), "complete");
    EXPECT_EQ(field(ends[0], "PRIORITY"), "6");
    std::string kept = field(ends[0], "RODORA_DIR");
    EXPECT_EQ(kept.rfind(out + "/1-", 0), 0u) << kept;
    EXPECT_EQ(read_file(kept + "/record-10-0x2002.bin"), BIG);
    EXPECT_TRUE(read_file(kept + "/record-11-0x2003.bin") == AT_LIMIT);
    EXPECT_EQ(read_file(kept + "/record-8-0x2000.bin"), ALL_BYTES);   // read once, kept twice
    EXPECT_EQ(field(of_event(es, "start")[0], "RODORA_DIR"), out);
}

// Without --journal-env an environment record's variables and arguments stay
// out of the journal (the directory, 0600, keeps them): the entry counts
// them, and leaving them out is no loss.
TEST_F(CollectJournal, environment_stays_out_of_the_journal_without_journal_env)
{
    std::string out = dir + "/kept";
    pid_t col = collector({"--out", out});
    std::vector<std::string> args = {"rodora-send", "--channel", chan_s, "--env", "--text", "0x1001=after"};
    pid_t send = tool_start(args, dir + "/send.out", dir + "/send.err",
                            [] { setenv("RODORA_WIRE_SECRET", "s3cret-token", 1); });
    EXPECT_EQ(reap(send), 0) << read_file(dir + "/send.err");
    ASSERT_EQ(reap(col), 0) << read_file(dir + "/col.err");
    auto es = entries_of(col, 5);
    ASSERT_EQ(es.size(), 5u);            // start, two records, the end, stop
    for (const journal_fields &e : es)
        for (const auto &f : e)
            for (const std::string &v : f.second)
                EXPECT_EQ(v.find("s3cret-token"), std::string::npos) << f.first;
    const journal_fields *env = seq_of(es, 1);
    ASSERT_TRUE(env);
    EXPECT_EQ(field(*env, "RODORA_TYPE_NAME"), "SVC_ENVIRON");
    EXPECT_EQ(field(*env, "RODORA_ENV_LEFT_OUT"), "1");
    EXPECT_EQ(field(*env, "PRIORITY"), "6");
    std::string n = field(*env, "RODORA_ENV_VARIABLES");
    // The arguments are the command line, the program's own name included.
    std::string words = ": " + n + " variables and " + std::to_string(args.size()) + " arguments left out";
    EXPECT_NE(field(*env, "MESSAGE").find(words + " (--journal-env sends them)"), std::string::npos)
        << field(*env, "MESSAGE");
    EXPECT_EQ(field(of_event(es, "end")[0], "RODORA_END"), "complete");
    std::string kept = field(of_event(es, "end")[0], "RODORA_DIR");
    EXPECT_NE(read_file(kept + "/records.jsonl").find("s3cret-token"), std::string::npos);
}

// --journal-env is refused without --journal.
TEST(CollectJournalEnv, journal_env_alone_is_a_usage_error)
{
    tool_result r = tool_run({"rodora-collect", "--channel", "44", "--out", scratch_dir() + "/k", "--journal-env"});
    EXPECT_EQ(r.rc, 2) << r.err;
    EXPECT_NE(r.err.find("--journal-env: only beside --journal"), std::string::npos) << r.err;
}

namespace {
// A client of chan that sends the text "first" (when first), then the header
// of a record of type 0x3000 and `declared` payload bytes, only `sent` of
// them, and closes inside it.
pid_t cut_client(uint16_t chan, bool first, uint32_t declared, const std::string &sent)
{
    return spawn([=] {
        ipcpipe ch;
        if (!(_svc_new(&ch, 1, 0, chan, nullptr, 0) & 0xFF) || !(_svc_open(&ch) & 0xFF))
            return 1;
        if (first)
            _svc_wrtext(&ch, 0x1001, "first", 5);
        uint32_t len = declared + 8;
        const unsigned char hdr[8] = {(unsigned char)len, (unsigned char)(len >> 8), (unsigned char)(len >> 16),
                                      (unsigned char)(len >> 24), 0x00, 0x30, 0x00, 0x00};
        _svc_wrraw(&ch, hdr, 8);
        _svc_wrraw(&ch, sent.data(), (uint32_t)sent.size());
        _svc_close(&ch);                 // gone inside the record
        return 0;
    });
}
} // namespace

// A client that closes inside a record: its records so far, then an end entry
// "cut short" at warning.
TEST_F(CollectJournal, client_closing_inside_a_record_ends_as_cut_short_at_warning)
{
    pid_t col = collector({});
    pid_t client = cut_client(chan, true, 1024, "only these");
    EXPECT_EQ(reap(client), 0);
    ASSERT_EQ(reap(col), 0) << read_file(dir + "/col.err");
    auto es = entries_of(col, 5);
    ASSERT_EQ(es.size(), 5u);            // start, two records, the end, stop
    ASSERT_TRUE(seq_of(es, 1) && seq_of(es, 2));
    EXPECT_EQ(field(*seq_of(es, 1), "RODORA_TEXT"), "first");
    EXPECT_EQ(field(*seq_of(es, 2), "RODORA_CUT"), "1");
    EXPECT_EQ(field(*seq_of(es, 2), "RODORA_PAYLOAD"), "only these");
    auto ends = of_event(es, "end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(field(ends[0], "RODORA_END"), "cut short");
    EXPECT_EQ(field(ends[0], "PRIORITY"), "4");
    EXPECT_EQ(field(ends[0], "RODORA_RECORDS"), "2");
    EXPECT_EQ(field(ends[0], "RODORA_BYTES"), std::to_string(8 + 6 + 8 + 10));
}

// A record over the entry's limit that the client cuts short: the entry says
// it was cut and counts the bytes that arrived, or names the file that holds
// them.
TEST_F(CollectJournal, large_record_cut_short_is_marked_cut_with_what_arrived)
{
    const uint32_t declared = JOURNAL_PAYLOAD_MAX + 300000, sent = 100000;
    struct {
        bool out;
        const char *field, *value;
        int rc;                          // the journal alone keeps no byte of it
        const char *end;
    } rows[] = {{false, "RODORA_PAYLOAD_DROPPED", "100000", 1, "cut short, 100000 bytes not kept"},
                {true, "RODORA_PAYLOAD_FILE", "record-1-0x3000.bin", 0, "cut short"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.out ? "beside --out" : "the journal alone");
        pid_t col = collector(r.out ? std::vector<std::string>{"--out", dir + "/kept"} : std::vector<std::string>{});
        pid_t client = cut_client(chan, false, declared, std::string(sent, 'x'));
        EXPECT_EQ(reap(client), 0);
        ASSERT_EQ(reap(col), r.rc) << read_file(dir + "/col.err");
        auto es = entries_of(col, 4);
        ASSERT_EQ(es.size(), 4u);        // start, the record, the end, stop
        const journal_fields *e = seq_of(es, 1);
        ASSERT_TRUE(e);
        EXPECT_EQ(field(*e, "RODORA_LEN"), std::to_string(declared + 8));
        EXPECT_EQ(field(*e, "RODORA_CUT"), "1");
        EXPECT_EQ(field(*e, r.field), r.value);
        EXPECT_EQ(field(*e, "RODORA_PAYLOAD"), "(none)");
        EXPECT_NE(field(*e, "MESSAGE").find("cut short: 100000 bytes arrived"), std::string::npos)
            << field(*e, "MESSAGE");
        EXPECT_EQ(field(*e, "PRIORITY"), r.rc ? "4" : "6");
        EXPECT_EQ(field(of_event(es, "end")[0], "RODORA_END"), r.end);
        EXPECT_EQ(field(of_event(es, "end")[0], "PRIORITY"), "4");
        if (r.out) {
            std::string kept = field(of_event(es, "end")[0], "RODORA_DIR");
            EXPECT_EQ(read_file(kept + "/" + r.value).size(), sent);
        }
        chan_s = std::to_string(++chan);  // the next row's own channel
    }
}

namespace {
// Control of a collector in a mount namespace of its own, where the journal's
// socket is a bind of the real one that can be taken away.
struct hidden_journal {
    int ctl[2], ack[2];
    pid_t ns = -1;
    int rc = -1;                         // the child's exit once it has ended
};

// One byte to the namespace's child, which may have ended: a failed write,
// never a SIGPIPE that would end the test.
bool tell(int fd, char c)
{
    struct sigaction ign{}, old{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);
    bool ok = write(fd, &c, 1) == 1;
    sigaction(SIGPIPE, &old, nullptr);
    return ok;
}

// Starts the collector (args) in its namespace: "" once it runs, else why
// not, with the child reaped (rc 125: no namespace can be made here, such as
// where / is not a mount point and cannot be made private).
std::string start_hidden(hidden_journal &h, const std::vector<std::string> &args, const std::string &dir)
{
    if (pipe(h.ctl) != 0 || pipe(h.ack) != 0)
        return std::string("pipe: ") + strerror(errno);
    h.ns = spawn([&h, &args, &dir] {
        close(h.ctl[1]);
        close(h.ack[0]);
        auto cannot = [&h](const char *step) {
            std::string why = std::string(step) + ": " + strerror(errno);
            (void)!write(h.ack[1], why.data(), why.size());
            return 125;
        };
        std::string real = dir + "/real", sock = "/run/systemd/journal/socket";
        mkdir(real.c_str(), 0700);
        if (unshare(getuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return cannot("unshare of a mount namespace");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return cannot("making / a private mount");
        if (mount("/run/systemd/journal", real.c_str(), nullptr, MS_BIND, nullptr) != 0
            || mount("tmpfs", "/run/systemd/journal", "tmpfs", 0, nullptr) != 0)
            return cannot("mounting over /run/systemd/journal");
        int fd = open(sock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || close(fd) != 0 || mount((real + "/socket").c_str(), sock.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return cannot("binding the journal's socket");
        pid_t col = tool_start(args, dir + "/col.out", dir + "/col.err");
        (void)!write(h.ack[1], "r", 1);
        char c = 0;
        while (read(h.ctl[0], &c, 1) == 1 && c == 'g') {   // the journal goes away
            if (umount2(sock.c_str(), MNT_DETACH) != 0 || unlink(sock.c_str()) != 0)
                return 126;
            (void)!write(h.ack[1], "d", 1);
        }
        kill(col, SIGTERM);              // 's', or the test went away
        return reap(col);
    });
    close(h.ctl[0]);
    close(h.ack[1]);
    char buf[256];
    ssize_t n = read(h.ack[0], buf, sizeof buf);
    if (n == 1 && buf[0] == 'r')
        return "";
    close(h.ctl[1]);
    close(h.ack[0]);
    h.rc = reap(h.ns);
    if (n > 0)
        return std::string(buf, (size_t)n);
    return "the namespace's child ended (" + std::to_string(h.rc) + ") before it started the collector";
}

bool hide_now(hidden_journal &h)
{
    char c;
    return tell(h.ctl[1], 'g') && read(h.ack[0], &c, 1) == 1;
}

int stop_hidden(hidden_journal &h)
{
    tell(h.ctl[1], 's');
    close(h.ctl[1]);
    close(h.ack[0]);
    return reap(h.ns);
}
} // namespace

// The journal going away while the collector runs (its socket file removed:
// the native protocol then drops entries without a word): found at the next
// check, said once, what it lost counted, and the exit is not 0. Both ways:
// inside a connection (found at its end) and before one (found at its start).
TEST_F(CollectJournal, journal_gone_mid_run_is_said_once_counted_and_ends_non_zero)
{
    hidden_journal h;
    std::string why = start_hidden(h, {"rodora-collect", "--channel", chan_s, "--journal"}, dir);
    if (!why.empty() && h.rc == 125)
        GTEST_SKIP() << "no mount namespace to hide the journal in: " << why;
    ASSERT_EQ(why, "");
    char pipe_name[16];
    snprintf(pipe_name, sizeof pipe_name, "%05u.PIP", chan);
    if (!await_listening(pipe_name)) {
        int rc = stop_hidden(h);
        FAIL() << "collector not listening: " << rc << read_file(dir + "/col.err");
    }
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    uint16_t c = chan;
    pid_t client = spawn([c, &go] {
        close(go[1]);
        ipcpipe ch;
        if (!(_svc_new(&ch, 1, 0, c, nullptr, 0) & 0xFF) || !(_svc_open(&ch) & 0xFF))
            return 1;
        _svc_wrtext(&ch, 0x1001, "before", 6);
        static char filler[200000];      // pushes "before" out of the transfer buffer
        _svc_wrdata(&ch, 0x3000, filler, sizeof filler);
        char g;
        if (read(go[0], &g, 1) != 1)
            return 2;
        _svc_wrtext(&ch, 0x1001, "after", 5);
        _svc_close(&ch);
        return 0;
    });
    close(go[0]);
    // The first record reached the journal while it was there.
    auto before = journal_entries({"RODORA_CHANNEL=" + chan_s, "RODORA_TEXT=before"}, 1);
    EXPECT_EQ(before.size(), 1u) << "channel " << chan_s << ": " << read_file(dir + "/col.err");
    ASSERT_TRUE(hide_now(h));
    EXPECT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    EXPECT_EQ(reap(client), 0);
    ASSERT_TRUE(await_listening(pipe_name)) << read_file(dir + "/col.err");
    tool_result r = tool_run({"rodora-send", "--channel", chan_s, "--text", "0x1001=later"});
    EXPECT_EQ(r.rc, 0) << r.err;
    ASSERT_TRUE(await_listening(pipe_name)) << read_file(dir + "/col.err");
    int rc = stop_hidden(h);
    std::string err = read_file(dir + "/col.err"), out = read_file(dir + "/col.out");
    EXPECT_EQ(rc, 1) << err;
    EXPECT_EQ(count_of(err, "journal: cannot be reached: No such file or directory; its entries are lost"), 1u)
        << err;
    size_t at = err.find("rodora-collect: journal: ");
    at = err.find(" entries lost", at);
    ASSERT_NE(at, std::string::npos) << err;
    size_t from = err.rfind(' ', at - 1);
    // At least: the last two records and the end of the first connection,
    // the second connection's record and its end, and the stop.
    EXPECT_GE(std::stoul(err.substr(from + 1, at - from - 1)), 6u) << err;
    EXPECT_NE(err.find("some records could not be kept"), std::string::npos) << err;
    EXPECT_NE(out.find("connection 1:"), std::string::npos) << out;
    EXPECT_NE(out.find("connection 2:"), std::string::npos) << out;
    EXPECT_TRUE(journal_entries({"RODORA_CHANNEL=" + chan_s, "RODORA_TEXT=after"}, 1, 500).empty());
}

// No journal to reach (a mount namespace where its directory is empty): the
// collector says why and exits non-zero before it serves anything.
TEST(CollectNoJournal, journal_not_reachable_fails_at_start_with_the_cause)
{
#if !RODORA_JOURNAL_BUILT
    GTEST_SKIP() << "rodora-collect is built without --journal (no libsystemd, or RODORA_JOURNAL=OFF)";
#endif
    std::string dir = scratch_dir();
    struct {
        std::vector<std::string> args;
    } cases[] = {{{"rodora-collect", "--channel", "43", "--journal"}},
                 {{"rodora-collect", "--channel", "43", "--out", dir + "/kept", "--journal"}}};
    for (const auto &c : cases) {
        pid_t col = tool_start(c.args, dir + "/col.out", dir + "/col.err", [] {
            if (unshare(getuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0
                || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || mount("tmpfs", "/run/systemd/journal", "tmpfs", 0, nullptr) != 0)
                _exit(125);
        });
        int rc = reap(col);
        if (rc == 125)
            GTEST_SKIP() << "no mount namespace to hide the journal in (needs root or user namespaces)";
        std::string err = read_file(dir + "/col.err");
        EXPECT_EQ(rc, 1) << err;
        EXPECT_NE(err.find("rodora-collect: journal: cannot be reached: No such file or directory"),
                  std::string::npos) << err;
        EXPECT_EQ(err.find("serving"), std::string::npos) << err;
        EXPECT_TRUE(root_objects().empty());
        EXPECT_NE(access((dir + "/kept").c_str(), F_OK), 0) << "a failed start left --out behind";
    }
}
