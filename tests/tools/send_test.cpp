// The sender as a user runs it: a file that shrinks while it is sent, a
// record read from standard input, a client started before its server
// (--wait), and what it says while it waits behind another client.
#include "run_tool.h"
#include "testenv.h"
#include <rodora32.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Waits until `rodora-host ls` shows the pipe what connected with bytes in
// it: the client has measured its file and is sending; false after 10 s.
bool await_bytes_waiting(const std::string &what)
{
    uint64_t end = now_ms() + 10000;
    while (now_ms() < end) {
        std::string ls = tool_run({"rodora-host", "ls"}).out;
        size_t at = ls.find(what);
        if (at != std::string::npos) {
            std::string line = ls.substr(at, ls.find('\n', at) - at);
            if (line.find("connected, ") != std::string::npos && line.find(" 0 bytes waiting") == std::string::npos)
                return true;
        }
        usleep(20000);
    }
    return false;
}

// A collector of chan into out, listening; its pid.
pid_t collector(const std::string &dir, const std::string &chan, std::vector<std::string> more = {})
{
    std::vector<std::string> argv = {"rodora-collect", "--channel", chan, "--out", dir + "/collected"};
    argv.insert(argv.end(), more.begin(), more.end());
    return tool_start(argv, dir + "/col.out", dir + "/col.err");
}
} // namespace

// The collector is stopped while the sender has begun a 64 MiB file, so the
// sender has read at most what the pipe holds when the file is cut to 1,000
// bytes. It must not pad: it ends with exit 1 naming the file, the next
// record is not sent, and the collector keeps the record as cut short.
TEST(Send, a_file_that_shrinks_while_sent_is_cut_short_never_padded)
{
    std::string dir = scratch_dir(), out = dir + "/collected", big = dir + "/big";
    std::string head = random_bytes(1 << 20, 7);
    write_file(big, head);
    ASSERT_EQ(truncate(big.c_str(), 64 << 20), 0);
    pid_t col = collector(dir, "61");
    ASSERT_TRUE(await_listening("00061.PIP"));
    ASSERT_EQ(kill(col, SIGSTOP), 0);
    pid_t snd = tool_start({"rodora-send", "--channel", "61", "--file", "0x2000=" + big, "--text", "0x1001=after"},
                           dir + "/s.out", dir + "/s.err");
    bool sending = await_bytes_waiting("00061.PIP");
    ASSERT_EQ(truncate(big.c_str(), 1000), 0);
    kill(col, SIGCONT);
    ASSERT_TRUE(sending);
    EXPECT_EQ(reap(snd), 1);
    std::string err = read_file(dir + "/s.err");
    EXPECT_NE(err.find("--file " + big + ": shrank while it was sent; its record is cut short after "),
              std::string::npos) << err;
    ASSERT_TRUE(await_listening("00061.PIP"));
    kill(col, SIGTERM);
    EXPECT_EQ(reap(col), 0);
    std::string c = connection_dir(out, 1), j = read_file(c + "/records.jsonl");
    EXPECT_NE(j.find("{\"seq\":1,\"type\":8192,\"len\":67108872,\"file\":\"record-1-0x2000.bin\",\"arrived\":"),
              std::string::npos) << j;
    EXPECT_NE(j.find(",\"cut\":true}\n{\"end\":\"cut short\"}\n"), std::string::npos) << j;
    EXPECT_EQ(j.find("\"seq\":2"), std::string::npos) << j;
    std::string kept = read_file(c + "/record-1-0x2000.bin");
    ASSERT_LT(kept.size(), (size_t)64 << 20);
    EXPECT_EQ(kept, head.substr(0, kept.size())) << "bytes the file never held";
    EXPECT_NE(read_file(dir + "/col.out").find("cut short"), std::string::npos);
}

// --file TYPE=- takes standard input (a pipe) whole, larger than a pipe
// holds; more than 64 MiB is refused before anything is sent.
TEST(Send, file_dash_reads_standard_input_whole_up_to_64_mib)
{
    std::string dir = scratch_dir(), out = dir + "/collected";
    pid_t col = collector(dir, "62");
    ASSERT_TRUE(await_listening("00062.PIP"));
    signal(SIGPIPE, SIG_IGN);            // the sender refuses the larger input before it reads it all
    struct {
        size_t n;
        int rc;
    } cases[] = {{300001, 0}, {0, 0}, {(64u << 20) + 1, 1}};
    unsigned kept = 0;
    for (const auto &c : cases) {
        std::string data = random_bytes(c.n, (unsigned)c.n);
        int fd[2];
        ASSERT_EQ(pipe(fd), 0);
        pid_t snd = tool_start({"rodora-send", "--channel", "62", "--file", "0x2000=-"}, dir + "/s.out",
                               dir + "/s.err", [&fd] {
                                   dup2(fd[0], 0);
                                   close(fd[0]);
                                   close(fd[1]);
                               });
        close(fd[0]);
        for (size_t off = 0; off < data.size();) {
            ssize_t w = write(fd[1], data.data() + off, data.size() - off);
            if (w <= 0)
                break;
            off += (size_t)w;
        }
        close(fd[1]);
        EXPECT_EQ(reap(snd), c.rc) << c.n << read_file(dir + "/s.err");
        if (c.rc) {
            EXPECT_NE(read_file(dir + "/s.err").find("--file - (standard input): holds more than 64 MiB"),
                      std::string::npos) << read_file(dir + "/s.err");
            continue;
        }
        ASSERT_TRUE(await_listening("00062.PIP"));
        std::string conn = connection_dir(out, ++kept);
        ASSERT_FALSE(conn.empty()) << c.n;
        EXPECT_TRUE(read_file(conn + "/record-1-0x2000.bin") == data) << c.n;
    }
    signal(SIGPIPE, SIG_DFL);
    kill(col, SIGTERM);
    EXPECT_EQ(reap(col), 0);
    EXPECT_EQ(count_of(read_file(dir + "/col.out"), "connection "), 2u);   // the refused one never connected
    EXPECT_EQ(tool_run({"rodora-send", "--channel", "62", "--file", "1=-", "--file", "2=-"}).rc, 2);
}

// A client started before its server: with --wait it connects once the
// server is there; without, and after its wait, it says there is no server.
TEST(Send, wait_lets_a_client_start_before_its_server)
{
    std::string dir = scratch_dir(), out = dir + "/collected";
    pid_t snd = tool_start({"rodora-send", "--channel", "63", "--wait", "60", "--text", "0x1001=early"},
                           dir + "/s.out", dir + "/s.err");
    usleep(100000);                      // it is looking (the test holds either way)
    pid_t col = collector(dir, "63", {"--once"});
    EXPECT_EQ(reap(snd, 60000), 0) << read_file(dir + "/s.err");
    EXPECT_EQ(reap(col), 0);
    EXPECT_EQ(read_file(connection_dir(out, 1) + "/record-1-0x1001.bin"), std::string("early") + '\0');
    EXPECT_NE(read_file(dir + "/col.out").find(": 1 record, 14 bytes, "), std::string::npos) << read_file(dir + "/col.out");
    struct {
        const char *wait;
        const char *says;
    } cases[] = {
        {"0", "channel 64 (\\PIPE\\VOK\\KLOZHIGH\\00064.PIP): no server: "},
        {"1", "channel 64 (\\PIPE\\VOK\\KLOZHIGH\\00064.PIP): no server after 1 second: "},
    };
    for (const auto &c : cases) {
        tool_result r = tool_run({"rodora-send", "--channel", "64", "--wait", c.wait, "--text", "1=x"});
        EXPECT_EQ(r.rc, 1) << c.wait;
        EXPECT_EQ(r.err.rfind(std::string("rodora-send: ") + c.says, 0), 0u) << r.err;
    }
    EXPECT_EQ(tool_run({"rodora-send", "--channel", "64", "--wait", "x"}).rc, 2);
}

// Clients waiting behind a stalled one say so once each, --quiet not at all,
// and each is served once the stalled one is gone.
TEST(Send, each_waiting_client_says_busy_once_and_quiet_says_nothing)
{
    std::string dir = scratch_dir(), out = dir + "/collected";
    pid_t col = collector(dir, "65");
    ASSERT_TRUE(await_listening("00065.PIP"));
    ready_pipe held;
    pid_t stall = spawn([&held] {
        ipcpipe ch;
        if (!(_svc_new(&ch, 1, 0, 65, nullptr, 0) & 0xFF) || !(_svc_open(&ch) & 0xFF))
            return 1;
        _svc_wrtext(&ch, 0x1001, "stall", 5);
        held.signal();
        pause();
        return 0;
    });
    ASSERT_TRUE(held.wait());
    std::vector<pid_t> waiting;
    for (int i = 0; i < 3; i++) {
        std::vector<std::string> argv = {"rodora-send", "--channel", "65", "--text", "1=w" + std::to_string(i)};
        if (i == 2)
            argv.push_back("--quiet");
        waiting.push_back(tool_start(argv, dir + "/w" + std::to_string(i) + ".out",
                                     dir + "/w" + std::to_string(i) + ".err"));
    }
    uint64_t end = now_ms() + 10000;
    while (now_ms() < end && (read_file(dir + "/w0.err").empty() || read_file(dir + "/w1.err").empty()))
        usleep(20000);
    usleep(200000);                      // room for a second line, were one said
    kill(stall, SIGKILL);
    reap(stall);
    for (pid_t w : waiting)
        EXPECT_EQ(reap(w), 0);
    for (int i = 0; i < 2; i++) {
        std::string err = read_file(dir + "/w" + std::to_string(i) + ".err");
        EXPECT_EQ(count_of(err, "busy with another client; waiting"), 1u) << err;
        EXPECT_EQ(err.rfind("rodora-send: channel 65 (\\PIPE\\VOK\\KLOZHIGH\\00065.PIP): busy", 0), 0u) << err;
    }
    EXPECT_EQ(read_file(dir + "/w2.err"), "");
    ASSERT_TRUE(await_listening("00065.PIP"));
    kill(col, SIGTERM);
    EXPECT_EQ(reap(col), 0);
    EXPECT_EQ(count_of(read_file(dir + "/col.out"), "connection "), 4u);
}
