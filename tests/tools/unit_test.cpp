// rodora-collect as a service manager's unit runs it: the test stands in for
// the manager with a datagram socket named in $NOTIFY_SOCKET (READY=1 once
// the pipe exists, so a client started right after it is served; STATUS=
// per connection; STOPPING=1 at a stop signal), and gives stderr the journal's
// stream as $JOURNAL_STREAM names it, where error lines carry their priority.
#include "readback.h"
#include "run_tool.h"
#include "testenv.h"
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {
// The manager's end: a datagram socket bound to a path or an abstract name.
struct manager {
    int fd = -1;
    std::string name;                    // as $NOTIFY_SOCKET gives it
    sockaddr_un addr{};
    socklen_t len = 0;
    ~manager()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool listen_as_manager(manager &m, bool abstract, const std::string &dir)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    m.name = abstract ? "@rodora-notify-test-" + std::to_string(getpid()) : dir + "/notify";
    if (m.name.size() >= sizeof a.sun_path)
        return false;
    memcpy(a.sun_path, m.name.data(), m.name.size());
    socklen_t len = (socklen_t)(offsetof(sockaddr_un, sun_path) + m.name.size() + (abstract ? 0 : 1));
    if (abstract)
        a.sun_path[0] = 0;
    m.addr = a;
    m.len = len;
    m.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return m.fd >= 0 && bind(m.fd, (const sockaddr *)&a, len) == 0;
}

// Fills the manager's queue, so that the next sender blocks in sendto(2)
// until a message is read; how many went in (0: it could not be filled).
int fill_queue(const manager &m)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0), n = 0;
    if (fd < 0)
        return 0;
    while (n < 100000 && sendto(fd, "filler", 6, MSG_DONTWAIT, (const sockaddr *)&m.addr, m.len) == 6)
        n++;
    bool full = errno == EAGAIN || errno == EWOULDBLOCK;
    close(fd);
    return full ? n : 0;
}

// Waits until pid's main thread sits in sendto(2) (/proc/PID/syscall); false
// after 20 s, a hang guard only.
bool await_in_sendto(pid_t pid)
{
    std::string want = std::to_string(SYS_sendto) + " ";
    for (uint64_t end = now_ms() + 20000; now_ms() < end; usleep(2000))
        if (read_file("/proc/" + std::to_string(pid) + "/syscall").rfind(want, 0) == 0)
            return true;
    return false;
}

// The next message the manager got ("" after ms: a hang guard only).
std::string next_message(const manager &m, int ms = 20000)
{
    pollfd p = {m.fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return "";
    char buf[512];
    ssize_t n = recv(m.fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

// "DEV:INODE" of an open file, as the manager puts it in $JOURNAL_STREAM.
std::string dev_ino(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return "";
    return std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string((unsigned long long)st.st_ino);
}
} // namespace

// READY=1 comes once the pipe exists: with the manager's queue full the
// collector is held inside the send of READY=1, and its pipe is there then;
// a client started the moment READY=1 is read is served. Then a STATUS= line
// per connection and STOPPING=1 at SIGTERM; with the manager's socket a path
// and an abstract name alike.
TEST(CollectUnit, ready_comes_once_the_pipe_exists_then_status_and_stopping)
{
    // The collector's system call is read from /proc; under an emulator that
    // file shows the emulator's own calls, numbered for the machine it runs on.
    if (getenv("RODORA_TEST_EMULATOR"))
        GTEST_SKIP() << "under an emulator /proc/PID/syscall shows the emulator's calls, not the collector's";
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract socket" : "socket path");
        std::string dir = scratch_dir();
        manager m;
        ASSERT_TRUE(listen_as_manager(m, abstract, dir)) << strerror(errno);
        std::string chan = abstract ? "731" : "732";
        std::string name = m.name;
        int fillers = fill_queue(m);
        ASSERT_GT(fillers, 0) << strerror(errno);
        pid_t col = tool_start({"rodora-collect", "--channel", chan, "--out", dir + "/kept"}, dir + "/col.out",
                               dir + "/col.err", [name] { setenv("NOTIFY_SOCKET", name.c_str(), 1); });
        ASSERT_TRUE(await_in_sendto(col)) << read_file(dir + "/col.err");
        char pipe[16];
        snprintf(pipe, sizeof pipe, "%05u.PIP", (unsigned)std::stoul(chan));
        EXPECT_NE(tool_run({"rodora-host", "ls"}).out.find(pipe), std::string::npos)
            << "READY=1 is being sent while " << pipe << " does not exist";
        for (int i = 0; i < fillers; i++)
            ASSERT_EQ(next_message(m), "filler");
        std::string ready = next_message(m);
        EXPECT_EQ(ready, "READY=1\nSTATUS=serving channel " + chan + ": 0 connections")
            << read_file(dir + "/col.err");
        // No wait for the pipe to listen: READY=1 is the only word awaited.
        tool_result send = tool_run({"rodora-send", "--channel", chan, "--text", "0x1001=right after ready"});
        EXPECT_EQ(send.rc, 0) << send.err;
        EXPECT_EQ(next_message(m), "STATUS=serving channel " + chan + ": 1 connection");
        kill(col, SIGTERM);
        EXPECT_EQ(next_message(m), "STOPPING=1");
        EXPECT_EQ(reap(col), 0) << read_file(dir + "/col.err");
        std::string out = read_file(dir + "/col.out");
        size_t at = out.find("-> " + dir + "/kept/1-");
        ASSERT_NE(at, std::string::npos) << out;
        std::string kept = out.substr(at + 3, out.find('\n', at) - at - 3);
        EXPECT_EQ(read_file(kept + "/record-1-0x1001.bin"), std::string("right after ready", 18)) << kept;
        EXPECT_EQ(read_file(dir + "/col.err").find("NOTIFY_SOCKET"), std::string::npos);
    }
}

// A $NOTIFY_SOCKET that no manager serves is said once, and the collector
// serves all the same.
TEST(CollectUnit, notify_socket_nobody_serves_is_said_once_and_serving_goes_on)
{
    std::string dir = scratch_dir();
    std::string gone = dir + "/no-manager";
    pid_t col = tool_start({"rodora-collect", "--channel", "733", "--out", dir + "/kept"}, dir + "/col.out",
                           dir + "/col.err", [gone] { setenv("NOTIFY_SOCKET", gone.c_str(), 1); });
    ASSERT_TRUE(await_listening("00733.PIP")) << read_file(dir + "/col.err");
    for (int i = 0; i < 2; i++) {
        tool_result r = tool_run({"rodora-send", "--channel", "733", "--text", "0x1001=still kept"});
        EXPECT_EQ(r.rc, 0) << r.err;
        ASSERT_TRUE(await_listening("00733.PIP"));
    }
    kill(col, SIGTERM);
    EXPECT_EQ(reap(col), 0);
    std::string err = read_file(dir + "/col.err");
    std::string said = "rodora-collect: NOTIFY_SOCKET=" + gone + ": cannot tell the service manager: ";
    size_t at = err.find(said);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(said, at + 1), std::string::npos) << err;
    EXPECT_NE(read_file(dir + "/col.out").find("connection 2:"), std::string::npos);
}

// An error line starts "<3>" only when fd 2 is the very stream
// $JOURNAL_STREAM names; otherwise the line is as it always was.
TEST(CollectUnit, error_lines_carry_their_priority_only_on_the_journal_stream)
{
    struct row {
        const char *name;
        int stream_of;                   // $JOURNAL_STREAM from this fd: 2, 1, or -1 unset
        const char *text;                // or this text, when stream_of is 0
        bool prefixed;
    } rows[] = {
        {"stderr is the stream", 2, nullptr, true},
        {"stdout is the stream", 1, nullptr, false},
        {"not set", -1, nullptr, false},
        {"not DEV:INODE", 0, "12:34:56", false},
    };
    std::string dir = scratch_dir();
    write_file(dir + "/not-a-dir", "x");
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // --out under a regular file: refused at start, before the pipe.
        pid_t col = tool_start({"rodora-collect", "--channel", "734", "--out", dir + "/not-a-dir/kept"},
                               dir + "/col.out", dir + "/col.err", [&r] {
                                   if (r.stream_of > 0)
                                       setenv("JOURNAL_STREAM", dev_ino(r.stream_of).c_str(), 1);
                                   else if (r.stream_of == 0)
                                       setenv("JOURNAL_STREAM", r.text, 1);
                                   else
                                       unsetenv("JOURNAL_STREAM");
                               });
        EXPECT_NE(reap(col), 0);
        std::string err = read_file(dir + "/col.err");
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.rfind(r.prefixed ? "<3>rodora-collect: " : "rodora-collect: ", 0), 0u) << err;
        // Every line of it is an error line: each holds one prefix, at its start.
        size_t lines = 0, prefixes = 0;
        for (size_t at = 0; at < err.size(); at = err.find('\n', at) + 1, lines++) {
            prefixes += err.compare(at, 3, "<3>") == 0;
            if (err.find('\n', at) == std::string::npos)
                break;
        }
        size_t anywhere = 0;
        for (size_t at = err.find("<3>"); at != std::string::npos; at = err.find("<3>", at + 1))
            anywhere++;
        EXPECT_EQ(prefixes, r.prefixed ? lines : 0u) << err;
        EXPECT_EQ(anywhere, prefixes) << err;
    }
}

namespace {
// A stream into the machine's journald, as a manager hands a unit's stderr:
// identifier, unit, priority 6, the level prefix on. -1 when none answers.
int journal_stream(const std::string &identifier)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, "/run/systemd/journal/stdout");
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (const sockaddr *)&a, sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    std::string head = identifier + "\n\n6\n1\n0\n0\n0\n";
    if (write(fd, head.data(), head.size()) != (ssize_t)head.size()) {
        close(fd);
        return -1;
    }
    shutdown(fd, SHUT_RD);
    return fd;
}
} // namespace

// On the real journal's stream: the collector's error line is an entry at
// priority err (3) without the prefix in its MESSAGE, its other lines at
// info (6), as a unit's stderr would give them.
TEST(CollectUnit, error_lines_reach_the_journal_at_priority_err)
{
    if (system("journalctl --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no journalctl to read the journal back with";
    std::string id = "rodora-unit-test-" + std::to_string(getpid());
    std::string since = "@" + std::to_string(time(nullptr) - 1);
    int s = journal_stream(id);
    if (s < 0)
        GTEST_SKIP() << "no journald answers at /run/systemd/journal/stdout (scripts/journald.sh start runs one)";
    std::string dir = scratch_dir();
    auto on_stream = [s] {
        dup2(s, 2);
        setenv("JOURNAL_STREAM", dev_ino(2).c_str(), 1);
    };
    // The first serves channel 735; the second cannot make its pipe.
    pid_t first = tool_start({"rodora-collect", "--channel", "735", "--out", dir + "/one"}, dir + "/1.out",
                             dir + "/1.err", on_stream);
    ASSERT_TRUE(await_listening("00735.PIP"));
    pid_t second = tool_start({"rodora-collect", "--channel", "735", "--out", dir + "/two"}, dir + "/2.out",
                              dir + "/2.err", on_stream);
    EXPECT_EQ(reap(second), 1);
    kill(first, SIGTERM);
    EXPECT_EQ(reap(first), 0);
    close(s);
    auto es = journal_entries({"--since", since, "SYSLOG_IDENTIFIER=" + id}, 3);
    ASSERT_EQ(es.size(), 3u);            // serving, the second's error, stopped
    int errors = 0;
    for (const journal_fields &e : es) {
        std::string msg = one(e, "MESSAGE"), prio = one(e, "PRIORITY");
        SCOPED_TRACE(msg);
        EXPECT_EQ(msg.rfind("rodora-collect: ", 0), 0u);
        bool error = msg.find("cannot create its pipe") != std::string::npos;
        errors += error;
        EXPECT_EQ(prio, error ? "3" : "6");
    }
    EXPECT_EQ(errors, 1);
}
