// The collector under failure: an --out it cannot use, a file system that
// refuses a write, stop signals while a client is stalled in the middle of
// its stream, and the directory a killed collector left behind.
#include "run_tool.h"
#include "testenv.h"
#include <rodora32.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

unsigned mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0xFFFFu;
}

// A client of channel chan that sends the text "first", then the header and
// most of a 100,000-byte record, says so, and stalls until killed.
pid_t stalled_client(uint16_t chan, ready_pipe &sent)
{
    return spawn([&sent, chan] {
        ipcpipe ch;
        if (!(_svc_new(&ch, 1, 0, chan, nullptr, 0) & 0xFF) || !(_svc_open(&ch) & 0xFF))
            return 1;
        _svc_wrtext(&ch, 0x1001, "first", 5);
        const unsigned char hdr[8] = {0xa0, 0x86, 0x01, 0x00, 0x00, 0x30, 0x00, 0x00};
        static unsigned char body[80000];
        _svc_wrraw(&ch, hdr, 8);
        _svc_wrraw(&ch, body, sizeof body);
        sent.signal();
        pause();
        return 0;
    });
}

// The number before " bytes" in the collector's line for a connection.
long bytes_in_summary(const std::string &out)
{
    size_t at = out.find(" bytes");
    if (at == std::string::npos)
        return -1;
    size_t from = out.rfind(' ', at - 1);
    return std::stol(out.substr(from + 1, at - from - 1));
}
} // namespace

TEST(Collect, out_it_cannot_use_ends_it_at_start_with_the_cause)
{
    std::string dir = scratch_dir();
    write_file(dir + "/plain", "x");
    mkdir((dir + "/closed").c_str(), 0755);
    struct {
        std::string out;
        const char *says;
        bool other_user;                 // as root, run as nobody (root may write anywhere)
        std::string left;                // must not exist afterwards
        int rc;
    } cases[] = {
        {dir + "/plain", "not a directory", false, "", 1},
        {dir + "/plain/sub", "not a directory", false, "", 1},
        {dir + "/closed/a/b", "permission denied", true, dir + "/closed/a", 3},
        {dir + "/closed", "cannot write in", true, "", 3},
    };
    chmod(dir.c_str(), 0755);            // nobody may look in, not write
    chmod((dir + "/closed").c_str(), 0555);
    for (const auto &c : cases) {
        pid_t col = tool_start({"rodora-collect", "--channel", "41", "--out", c.out}, dir + "/col.out",
                               dir + "/col.err", [&c] {
                                   if (c.other_user && geteuid() == 0 && (setgid(65534) || setuid(65534)))
                                       _exit(125);
                               });
        EXPECT_EQ(reap(col), c.rc) << c.out;
        std::string err = read_file(dir + "/col.err");
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_NE(err.find("--out " + c.out), std::string::npos) << err;
        EXPECT_EQ(err.find("serving"), std::string::npos) << err;
        EXPECT_TRUE(c.left.empty() || !exists(c.left)) << c.left;
    }
    chmod((dir + "/closed").c_str(), 0755);
    EXPECT_TRUE(root_objects().empty());
}

// The --out directory is made before the pipe, so a start that fails on the
// root must take back what it made, parents included.
TEST(Collect, a_refused_root_ends_it_at_start_and_leaves_no_out_directory)
{
    std::string dir = scratch_dir(), open_root = dir + "/open";
    mkdir(open_root.c_str(), 0755);
    chmod(open_root.c_str(), 0755);
    mkdir((dir + "/kept").c_str(), 0700);
    struct {
        std::string root;
        int rc;
        const char *says;
        std::string out, left;           // left: what must not exist afterwards
    } cases[] = {
        {open_root, 3, "mode 0755: group or others may enter", dir + "/a/b", dir + "/a"},
        {"relative", 1, "root relative refused: relative path", dir + "/c/d", dir + "/c"},
        {open_root, 3, "access denied", dir + "/kept/e", dir + "/kept/e"},
    };
    for (const auto &c : cases) {
        pid_t col = tool_start({"rodora-collect", "--channel", "47", "--out", c.out}, dir + "/col.out",
                               dir + "/col.err", [&c, &dir] {
                                   if (chdir(dir.c_str()) != 0 || setenv("RODORA_HOST", c.root.c_str(), 1) != 0)
                                       _exit(125);
                               });
        EXPECT_EQ(reap(col), c.rc) << c.out;
        std::string err = read_file(dir + "/col.err");
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(err.find("serving"), std::string::npos) << err;
        EXPECT_FALSE(exists(c.left)) << c.left;
        EXPECT_FALSE(exists(dir + "/relative"));
    }
    EXPECT_TRUE(exists(dir + "/kept"));  // what was there before stays
}

TEST(Collect, out_is_made_with_its_parents_and_what_it_keeps_is_private)
{
    std::string dir = scratch_dir(), out = dir + "/a/b/c";
    pid_t col = tool_start({"rodora-collect", "--channel", "42", "--out", out, "--once"}, dir + "/col.out",
                           dir + "/col.err", [] { umask(0); });
    ASSERT_TRUE(await_listening("00042.PIP"));
    write_file(dir + "/f", "payload");
    tool_result r = tool_run({"rodora-send", "--channel", "0x2a", "--text", "0x1001=t", "--file", "0x2000=" + dir + "/f"});
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(reap(col), 0);
    std::string c = dir_named(out, "1-");
    ASSERT_FALSE(c.empty());
    for (const std::string &d : {dir + "/a", dir + "/a/b", out, c})
        EXPECT_EQ(mode_of(d), 0700u) << d;
    for (const std::string &f : {c + "/records.jsonl", c + "/record-2-0x2000.bin", c + "/record-1-0x1001.bin"})
        EXPECT_EQ(mode_of(f), 0600u) << f;
    EXPECT_EQ(read_file(c + "/record-2-0x2000.bin"), "payload");
}

// The file size limit makes a write fail (EFBIG) the way a full disk does.
TEST(Collect, write_error_is_said_the_client_is_drained_and_later_connections_kept)
{
    std::string dir = scratch_dir(), out = dir + "/collected";
    ASSERT_EQ(tool_run({"rodora-host", "ls"}).rc, 0);   // the root's own files, made without a limit
    pid_t col = tool_start({"rodora-collect", "--channel", "43", "--out", out}, dir + "/col.out",
                           dir + "/col.err", [] {
                               struct rlimit rl = {1 << 20, 1 << 20};
                               setrlimit(RLIMIT_FSIZE, &rl);
                           });
    ASSERT_TRUE(await_listening("00043.PIP"));
    write_file(dir + "/big", std::string(1500000, 'b'));
    write_file(dir + "/small", std::string(1000, 's'));
    tool_result one = tool_run({"rodora-send", "--channel", "43", "--text", "0x1001=before", "--file",
                                "0x2000=" + dir + "/big", "--text", "0x1001=after"});
    EXPECT_EQ(one.rc, 0) << one.err;
    tool_result two = tool_run({"rodora-send", "--channel", "43", "--file", "0x2000=" + dir + "/small"});
    EXPECT_EQ(two.rc, 0) << two.err;
    ASSERT_TRUE(await_listening("00043.PIP"));
    kill(col, SIGTERM);
    EXPECT_EQ(reap(col), 1);             // a record was lost
    std::string j1 = read_file(dir_named(out, "1-") + "/records.jsonl");
    EXPECT_NE(j1.find("{\"seq\":2,\"type\":8192,\"len\":1500008,\"file\":\"record-2-0x2000.bin\","
                      "\"arrived\":1500000,\"error\":\"file too large\"}"), std::string::npos) << j1;
    EXPECT_EQ(j1.find("cut"), std::string::npos) << j1;
    EXPECT_EQ(read_file(dir_named(out, "1-") + "/record-3-0x1001.bin"), std::string("after") + '\0');
    std::string c2 = dir_named(out, "2-");
    EXPECT_EQ(read_file(c2 + "/record-1-0x2000.bin"), std::string(1000, 's'));
    EXPECT_EQ(read_file(c2 + "/records.jsonl").find("error"), std::string::npos);
    std::string err = read_file(dir + "/col.err");
    EXPECT_NE(err.find("record-2-0x2000.bin: file too large"), std::string::npos) << err;
    EXPECT_NE(read_file(dir + "/col.out").find("1 not kept (file too large)"), std::string::npos);
}

TEST(Collect, stop_signal_ends_a_stalled_connection_and_keeps_what_came)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        std::string dir = scratch_dir(), out = dir + "/collected";
        pid_t col = tool_start({"rodora-collect", "--channel", "44", "--out", out}, dir + "/col.out",
                               dir + "/col.err");
        ASSERT_TRUE(await_listening("00044.PIP"));
        ready_pipe sent;
        pid_t client = stalled_client(44, sent);
        ASSERT_TRUE(sent.wait());
        // A second client waits behind the stalled one, and says so.
        pid_t second = tool_start({"rodora-send", "--channel", "44", "--text", "1=second"}, dir + "/s.out",
                                  dir + "/s.err");
        uint64_t end = now_ms() + 10000;
        while (read_file(dir + "/s.err").find("busy with another client") == std::string::npos && now_ms() < end)
            usleep(20000);
        EXPECT_NE(read_file(dir + "/s.err").find("channel 44 (\\PIPE\\VOK\\KLOZHIGH\\00044.PIP): busy with another client; waiting"),
                  std::string::npos);
        kill(col, sig);
        EXPECT_EQ(reap(col, 10000), 0) << "signal " << sig;   // -1: still waiting for the client
        EXPECT_NE(reap(second, 10000), -1);                    // it ends too, one way or the other
        kill(client, SIGKILL);
        reap(client);
        std::string c = dir_named(out, "1-");
        std::string j = read_file(c + "/records.jsonl");
        EXPECT_NE(j.find("{\"seq\":1,\"type\":4097,\"len\":14,\"file\":\"record-1-0x1001.bin\",\"arrived\":6}"),
                  std::string::npos) << j;
        EXPECT_NE(j.find("{\"end\":\"interrupted\"}\n"), std::string::npos) << j;
        size_t got = read_file(c + "/record-2-0x3000.bin").size();
        std::string line = read_file(dir + "/col.out");
        EXPECT_EQ(count_of(line, "connection "), 1u) << line;   // the second was not served
        EXPECT_NE(line.find(", interrupted"), std::string::npos) << line;
        EXPECT_EQ(bytes_in_summary(line), (long)(14 + 8 + got)) << line;   // what arrived
        EXPECT_TRUE(root_objects().empty());
    }
}

// Fast clients one after another, each gone as soon as its records are in:
// every connection still knows its client (not "n-0", not program "?").
TEST(Collect, every_fast_client_is_named)
{
    std::string dir = scratch_dir(), out = dir + "/collected";
    pid_t col = tool_start({"rodora-collect", "--channel", "48", "--out", out}, dir + "/col.out", dir + "/col.err");
    ASSERT_TRUE(await_listening("00048.PIP"));
    constexpr int N = 30;
    std::vector<pid_t> clients;
    for (int i = 0; i < N; i++)
        clients.push_back(tool_start({"rodora-send", "--channel", "48", "--text", "1=fast"}, "/dev/null", "/dev/null"));
    for (pid_t c : clients)
        EXPECT_EQ(reap(c), 0);
    kill(col, SIGTERM);
    ASSERT_EQ(reap(col), 0);
    std::string lines = read_file(dir + "/col.out");
    EXPECT_EQ(count_of(lines, "connection "), (size_t)N) << lines;
    EXPECT_EQ(lines.find("(?)"), std::string::npos) << lines;
    EXPECT_NE(lines.find("rodora-send"), std::string::npos) << lines;
    for (int n = 1; n <= N; n++) {
        std::string c = dir_named(out, std::to_string(n) + "-");
        ASSERT_FALSE(c.empty()) << "connection " << n;
        EXPECT_NE(c.substr(c.size() - 2), "-0") << c;
    }
}

// A client stopped (SIGSTOP) in the middle of its stream, most likely inside
// a write that waits for room, does not keep a stop signal from ending the
// collector.
TEST(Collect, stop_signal_ends_a_connection_whose_client_is_stopped)
{
    std::string dir = scratch_dir(), out = dir + "/collected";
    pid_t col = tool_start({"rodora-collect", "--channel", "47", "--out", out}, dir + "/col.out", dir + "/col.err");
    ASSERT_TRUE(await_listening("00047.PIP"));
    ready_pipe sent;
    pid_t client = spawn([&sent] {
        ipcpipe ch;
        if (!(_svc_new(&ch, 1, 0, 47, nullptr, 0) & 0xFF) || !(_svc_open(&ch) & 0xFF))
            return 1;
        const unsigned char hdr[8] = {0x00, 0x00, 0x00, 0x40, 0x00, 0x30, 0x00, 0x00};   // 1 GiB declared
        static unsigned char body[65000];
        _svc_wrraw(&ch, hdr, 8);
        for (int i = 0;; i++) {
            if (!(_svc_wrraw(&ch, body, sizeof body) & 0xFF))
                return 0;
            if (i == 100)
                sent.signal();
        }
    });
    ASSERT_TRUE(sent.wait());
    ASSERT_EQ(kill(client, SIGSTOP), 0);
    kill(col, SIGTERM);
    EXPECT_EQ(reap(col, 10000), 0) << "still waiting for the stopped client";
    kill(client, SIGKILL);
    reap(client);
    std::string j = read_file(dir_named(out, "1-") + "/records.jsonl");
    EXPECT_NE(j.find("{\"end\":\"interrupted\"}\n"), std::string::npos) << j;
}

// A client that sends small records without pause keeps the pipe full, as
// the collector takes each record more slowly than the client sends it, so
// the collector never waits: a stop signal still ends the connection, after
// a grace. Its files stop at 1 MiB (later lines are counted as not kept), so
// the disk holds little whatever happens.
TEST(Collect, stop_signal_ends_a_connection_whose_client_keeps_the_pipe_full)
{
    std::string dir = scratch_dir(), out = dir + "/collected";
    pid_t col = tool_start({"rodora-collect", "--channel", "54", "--out", out}, dir + "/col.out", dir + "/col.err",
                           [] {
                               struct rlimit rl = {1 << 20, 1 << 20};
                               setrlimit(RLIMIT_FSIZE, &rl);
                           });
    ASSERT_TRUE(await_listening("00054.PIP"));
    ready_pipe sent;
    pid_t client = spawn([&sent] {
        ipcpipe ch;
        if (!(_svc_new(&ch, 1, 0, 54, nullptr, 0) & 0xFF) || !(_svc_open(&ch) & 0xFF))
            return 1;
        for (int i = 0;; i++) {
            if (_svc_wrtext(&ch, SVC_PID, "7", 1) != 1)
                return 0;
            if (i == 100000)
                sent.signal();
        }
    });
    ASSERT_TRUE(sent.wait());
    kill(col, SIGTERM);
    EXPECT_EQ(reap(col, 20000), 1) << "-1: still reading the client; 1: the lines past 1 MiB not kept";
    kill(client, SIGKILL);
    reap(client);
    std::string line = read_file(dir + "/col.out");
    EXPECT_NE(line.find(", interrupted"), std::string::npos) << line;
}

TEST(Collect, directory_of_a_killed_collector_is_kept_and_said_at_the_next_start)
{
    std::string dir = scratch_dir(), out = dir + "/collected";
    pid_t col = tool_start({"rodora-collect", "--channel", "45", "--out", out}, dir + "/col.out", dir + "/col.err");
    ASSERT_TRUE(await_listening("00045.PIP"));
    ready_pipe sent;
    pid_t client = stalled_client(45, sent);
    ASSERT_TRUE(sent.wait());
    usleep(100000);
    kill(col, SIGKILL);
    reap(col);
    kill(client, SIGKILL);
    reap(client);
    ASSERT_TRUE(exists(out + "/.1-incoming"));
    pid_t again = tool_start({"rodora-collect", "--channel", "45", "--out", out, "--once"}, dir + "/col2.out",
                             dir + "/col2.err");
    ASSERT_TRUE(await_listening("00045.PIP"));
    tool_result r = tool_run({"rodora-send", "--channel", "45", "--text", "1=x"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(reap(again), 0);
    std::string err = read_file(dir + "/col2.err");
    EXPECT_NE(err.find("connection 1 was left unfinished"), std::string::npos) << err;
    EXPECT_FALSE(exists(out + "/.1-incoming"));
    std::string j = read_file(out + "/1-unfinished/records.jsonl");
    EXPECT_NE(j.find("\"seq\":1,"), std::string::npos) << j;
    EXPECT_NE(j.find("{\"end\":\"unfinished\"}"), std::string::npos) << j;
    EXPECT_FALSE(dir_named(out, "2-").empty());
}

// A second collector on the --out of a running one refuses at its start,
// whatever its channel, before it makes a pipe, and touches nothing there:
// the first one's connection in progress goes on and is kept whole.
TEST(Collect, second_collector_on_the_same_out_refuses_and_the_first_keeps_its_connection)
{
    std::string dir = scratch_dir(), out = dir + "/collected";
    pid_t col = tool_start({"rodora-collect", "--channel", "49", "--out", out}, dir + "/col.out", dir + "/col.err");
    ASSERT_TRUE(await_listening("00049.PIP"));
    ready_pipe sent, go_on;
    pid_t client = spawn([&sent, &go_on] {
        ipcpipe ch;
        if (!(_svc_new(&ch, 1, 0, 49, nullptr, 0) & 0xFF) || !(_svc_open(&ch) & 0xFF))
            return 1;
        const unsigned char hdr[8] = {0xa0, 0x86, 0x01, 0x00, 0x00, 0x30, 0x00, 0x00};   // 100,000 bytes
        static unsigned char body[99992];
        for (size_t i = 0; i < sizeof body; i++)
            body[i] = (unsigned char)i;
        _svc_wrtext(&ch, 0x1001, "first", 5);
        _svc_wrraw(&ch, hdr, 8);
        _svc_wrraw(&ch, body, 50000);
        sent.signal();
        char c;
        if (read(go_on.fd[0], &c, 1) != 1)   // stalled until the second collector is done
            return 2;
        _svc_wrraw(&ch, body + 50000, sizeof body - 50000);
        return _svc_close(&ch) & 0xFF ? 0 : 3;
    });
    ASSERT_TRUE(sent.wait());
    // The client's bytes are in the pipe; the collector makes the connection's
    // directory when it takes them, which a busy machine may delay.
    for (uint64_t t0 = now_ms(); !exists(out + "/.1-incoming") && now_ms() - t0 < 20000;)
        usleep(10000);
    ASSERT_TRUE(exists(out + "/.1-incoming"));
    for (const char *chan : {"50", "49"}) {
        pid_t second = tool_start({"rodora-collect", "--channel", chan, "--out", out}, dir + "/c2.out",
                                  dir + "/c2.err");
        EXPECT_EQ(reap(second), 1) << chan;
        std::string err = read_file(dir + "/c2.err");
        EXPECT_NE(err.find(out + " is in use by rodora-collect pid " + std::to_string(col) + " (channel 49)"),
                  std::string::npos) << err;
        EXPECT_EQ(err.find("serving"), std::string::npos) << err;
        EXPECT_EQ(err.find("unfinished"), std::string::npos) << err;
        EXPECT_TRUE(exists(out + "/.1-incoming"));
        EXPECT_FALSE(exists(out + "/1-unfinished"));
    }
    std::string ls = tool_run({"rodora-host", "ls"}).out;   // its pipe was never made
    EXPECT_EQ(ls.find("00050.PIP"), std::string::npos) << ls;
    go_on.signal();
    EXPECT_EQ(reap(client), 0);
    ASSERT_TRUE(await_listening("00049.PIP"));
    kill(col, SIGTERM);
    EXPECT_EQ(reap(col), 0);
    std::string c = dir_named(out, "1-");
    std::string j = read_file(c + "/records.jsonl");
    EXPECT_NE(j.find("{\"seq\":2,\"type\":12288,\"len\":100000,\"file\":\"record-2-0x3000.bin\",\"arrived\":99992}"),
              std::string::npos) << j;
    EXPECT_EQ(j.find("\"end\""), std::string::npos) << j;
    std::string body = read_file(c + "/record-2-0x3000.bin");
    ASSERT_EQ(body.size(), 99992u);
    for (size_t i = 0; i < body.size(); i++)
        ASSERT_EQ((unsigned char)body[i], (unsigned char)i) << i;
    EXPECT_EQ(count_of(read_file(dir + "/col.out"), "connection "), 1u);
}

// The lock goes with the process, however it ends: a collector killed with
// SIGKILL lets the next one start on the same --out.
TEST(Collect, lock_of_a_killed_collector_is_free_for_the_next)
{
    std::string dir = scratch_dir(), out = dir + "/collected";
    pid_t col = tool_start({"rodora-collect", "--channel", "51", "--out", out}, dir + "/col.out", dir + "/col.err");
    ASSERT_TRUE(await_listening("00051.PIP"));
    kill(col, SIGKILL);
    reap(col);
    pid_t again = tool_start({"rodora-collect", "--channel", "52", "--out", out, "--once"}, dir + "/c2.out",
                             dir + "/c2.err");
    ASSERT_TRUE(await_listening("00052.PIP")) << read_file(dir + "/c2.err");
    tool_result r = tool_run({"rodora-send", "--channel", "52", "--text", "1=x"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(reap(again), 0);
    EXPECT_EQ(read_file(out + "/.rodora-collect.lock"), std::to_string(again) + " 52\n");
}

// Started with its stdout closed, the collector's connection lines must not
// land in the first file it opens (its lock file): they fail, it says so
// and ends with 1, and the lock file still names it.
TEST(Collect, closed_stdout_is_said_and_never_takes_a_file_of_its_own)
{
    std::string dir = scratch_dir(), out = dir + "/collected";
    pid_t col = tool_start({"rodora-collect", "--channel", "53", "--out", out}, dir + "/col.out", dir + "/col.err",
                           [] { close(1); });
    ASSERT_TRUE(await_listening("00053.PIP"));
    tool_result r = tool_run({"rodora-send", "--channel", "53", "--text", "1=x"});
    EXPECT_EQ(r.rc, 0) << r.err;
    ASSERT_TRUE(await_listening("00053.PIP"));
    kill(col, SIGTERM);
    EXPECT_EQ(reap(col), 1);
    EXPECT_EQ(read_file(out + "/.rodora-collect.lock"), std::to_string(col) + " 53\n");
    EXPECT_NE(read_file(dir + "/col.err").find("standard output: cannot write: bad file descriptor"),
              std::string::npos) << read_file(dir + "/col.err");
    EXPECT_FALSE(dir_named(out, "1-").empty());
}
