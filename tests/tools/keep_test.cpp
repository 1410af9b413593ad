// The collector's limits on what --out keeps (--keep-days, --keep-size,
// --keep-count), run by the real programs: the oldest finished connections
// go, one line per run; the connection being written and anything the
// collector did not make stay; a full disk is relieved when a limit allows.
#include "run_tool.h"
#include "testenv.h"
#include <rodora32.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The finished connection directories of out, by number: <n>-<tail>.
std::vector<std::pair<unsigned, std::string>> conns(const std::string &out)
{
    std::vector<std::pair<unsigned, std::string>> v;
    if (DIR *d = opendir(out.c_str())) {
        while (dirent *e = readdir(d)) {
            unsigned n;
            if (e->d_name[0] >= '1' && e->d_name[0] <= '9' && sscanf(e->d_name, "%u-", &n) == 1)
                v.push_back({n, e->d_name});
        }
        closedir(d);
    }
    std::sort(v.begin(), v.end());
    return v;
}

std::string listing(const std::string &out)
{
    std::string s;
    if (DIR *d = opendir(out.c_str())) {
        while (dirent *e = readdir(d))
            s += std::string(e->d_name) + " ";
        closedir(d);
    }
    return s;
}

std::vector<unsigned> numbers(const std::string &out)
{
    std::vector<unsigned> v;
    for (auto &c : conns(out))
        v.push_back(c.first);
    return v;
}

// Disk use of a connection directory as du counts it: itself and its files.
uint64_t du(const std::string &path)
{
    struct stat st;
    uint64_t b = stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_blocks * 512 : 0;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") &&
                lstat((path + "/" + e->d_name).c_str(), &st) == 0)
                b += (uint64_t)st.st_blocks * 512;
        closedir(d);
    }
    return b;
}

// The collector's words for a number of bytes.
std::string size_words(uint64_t b)
{
    char s[32];
    if (b < 1024)
        snprintf(s, sizeof s, "%llu bytes", (unsigned long long)b);
    else if (b < (1u << 20))
        snprintf(s, sizeof s, "%.1f KiB", (double)b / 1024);
    else
        snprintf(s, sizeof s, "%.1f MiB", (double)b / (1 << 20));
    return s;
}

// Sets the directory's own time days back.
void set_back(const std::string &path, int days)
{
    timespec t[2];
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= (time_t)days * 86400;
    t[1] = t[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path << ": " << strerror(errno);
}

// A directory as the collector leaves one: records.jsonl and a payload file.
void make_conn(const std::string &path)
{
    mkdir(path.c_str(), 0700);
    write_file(path + "/records.jsonl", "{\"seq\":1,\"type\":8192,\"len\":9,\"file\":\"record-1-0x2000.bin\"}\n");
    write_file(path + "/record-1-0x2000.bin", "x");
}

// The lines of a run that removed something (not the summary at the end).
std::vector<std::string> run_lines(const std::string &err)
{
    std::vector<std::string> v;
    const std::string lead = "rodora-collect: removed ";
    for (size_t at = err.find(lead); at != std::string::npos; at = err.find(lead, at + 1))
        v.push_back(err.substr(at, err.find('\n', at) - at));
    return v;
}

struct collector {
    std::string dir, out;
    pid_t pid = -1;
};

// A collector on channel chan with extra options; waits until it listens.
collector start_collector(const std::string &dir, const std::string &out, unsigned chan,
                          std::vector<std::string> opts, const char *every = nullptr)
{
    collector c{dir, out};
    std::vector<std::string> argv = {"rodora-collect", "--channel", std::to_string(chan), "--out", out};
    argv.insert(argv.end(), opts.begin(), opts.end());
    c.pid = tool_start(argv, dir + "/col.out", dir + "/col.err", [every] {
        if (every)
            setenv("RODORA_COLLECT_KEEP_EVERY", every, 1);
    });
    char pipe[16];
    snprintf(pipe, sizeof pipe, "%05u.PIP", chan);
    EXPECT_TRUE(await_listening(pipe)) << read_file(dir + "/col.err");
    return c;
}

int stop_collector(collector &c, unsigned chan)
{
    char pipe[16];
    snprintf(pipe, sizeof pipe, "%05u.PIP", chan);
    EXPECT_TRUE(await_listening(pipe));  // the last connection is done with
    kill(c.pid, SIGTERM);
    return reap(c.pid);
}

void send(unsigned chan, std::vector<std::string> what)
{
    std::vector<std::string> argv = {"rodora-send", "--channel", std::to_string(chan)};
    argv.insert(argv.end(), what.begin(), what.end());
    tool_result r = tool_run(argv);
    EXPECT_EQ(r.rc, 0) << r.err;
}

// Waits (bounded, a hang guard) until path exists.
bool await_made(const std::string &path)
{
    uint64_t end = now_ms() + 20000;
    while (!exists(path) && now_ms() < end)
        usleep(20000);
    return exists(path);
}

// Waits (bounded, a hang guard) until path is gone.
bool await_gone(const std::string &path)
{
    uint64_t end = now_ms() + 20000;
    while (exists(path) && now_ms() < end)
        usleep(20000);
    return !exists(path);
}
} // namespace

TEST(Keep, bad_limits_are_refused_before_anything_is_done)
{
    std::string dir = scratch_dir(), out = dir + "/collected";
    struct {
        std::vector<std::string> opts;
        const char *says;
    } cases[] = {
        {{"--keep-days", "0"}, "--keep-days: not a number of days"},
        {{"--keep-days", "3d"}, "--keep-days: not a number of days"},
        {{"--keep-days", "36501"}, "--keep-days: not a number of days"},
        {{"--keep-size", "0"}, "--keep-size: not a size"},
        {{"--keep-size", "5KB"}, "--keep-size: not a size"},
        {{"--keep-size", "2T"}, "--keep-size: not a size"},
        {{"--keep-size", "-1M"}, "--keep-size: not a size"},
        {{"--keep-size", "99999999999999999999"}, "--keep-size: not a size"},
        {{"--keep-count", "0"}, "--keep-count: not a count"},
        {{"--keep-count", "many"}, "--keep-count: not a count"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {"rodora-collect", "--channel", "60", "--out", out};
        argv.insert(argv.end(), c.opts.begin(), c.opts.end());
        tool_result r = tool_run(argv);
        EXPECT_EQ(r.rc, 2) << c.opts[1];
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(exists(out)) << c.opts[1];
    }
    // Limits bound what --out keeps: with the journal alone they are refused
    // (or the journal is, in a build without it).
    tool_result r = tool_run({"rodora-collect", "--channel", "60", "--journal", "--keep-count", "3"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_TRUE(r.err.find("--keep-count limit what --out keeps: give --out DIR") != std::string::npos ||
                r.err.find("this build has no journal") != std::string::npos) << r.err;
}

// Five connections kept without limits; a collector started with
// --keep-count 2 removes the three oldest at its start in one line, then one
// more after its own connection, and counts them all at its end.
TEST(Keep, count_limit_removes_the_oldest_one_line_per_run)
{
    std::string dir = scratch_dir(), out = dir + "/collected";
    collector a = start_collector(dir, out, 61, {});
    for (int i = 0; i < 5; i++)
        send(61, {"--text", "0x1001=c" + std::to_string(i)});
    ASSERT_EQ(stop_collector(a, 61), 0);
    ASSERT_EQ(numbers(out), (std::vector<unsigned>{1, 2, 3, 4, 5}));
    auto before = conns(out);
    uint64_t first3 = du(out + "/" + before[0].second) + du(out + "/" + before[1].second) +
                      du(out + "/" + before[2].second);
    uint64_t fourth = du(out + "/" + before[3].second);

    collector b = start_collector(dir, out, 61, {"--keep-count", "2", "--once"});
    EXPECT_EQ(numbers(out), (std::vector<unsigned>{4, 5}));   // the start's run is done before it listens
    send(61, {"--text", "0x1001=last"});
    EXPECT_EQ(reap(b.pid), 0);
    EXPECT_EQ(numbers(out), (std::vector<unsigned>{5, 6}));
    std::string err = read_file(dir + "/col.err");
    EXPECT_EQ(run_lines(err), (std::vector<std::string>{
                                  "rodora-collect: removed 3 connections (" + size_words(first3) +
                                      ") over --keep-count 2",
                                  "rodora-collect: removed 1 connection (" + size_words(fourth) + ") over --keep-count 2",
                              })) << err;
    EXPECT_NE(err.find("rodora-collect: in all, the limits removed 4 connections (" + size_words(first3 + fourth) +
                       ") over --keep-count 2\n"),
              std::string::npos) << err;
    EXPECT_TRUE(exists(out + "/.rodora-collect.lock"));
}

// Connections of 100,000 bytes each: what is kept is the newest that fit
// the size, and only the newest when one alone is over it.
TEST(Keep, size_limit_keeps_the_newest_that_fit)
{
    struct {
        const char *size;
        uint64_t bytes;
    } cases[] = {{"350K", 350 << 10}, {"10K", 10 << 10}, {"1M", 1 << 20}};
    for (const auto &c : cases) {
        std::string dir = scratch_dir(), out = dir + "/collected";
        write_file(dir + "/f", std::string(100000, 'p'));
        collector col = start_collector(dir, out, 62, {"--keep-size", c.size});
        constexpr unsigned N = 8;
        for (unsigned i = 0; i < N; i++)
            send(62, {"--file", "0x2000=" + dir + "/f"});
        ASSERT_EQ(stop_collector(col, 62), 0) << read_file(dir + "/col.err");
        auto kept = conns(out);
        ASSERT_FALSE(kept.empty()) << c.size;
        uint64_t total = 0;
        for (size_t i = 0; i < kept.size(); i++) {
            EXPECT_EQ(kept[i].first, N - kept.size() + 1 + i) << c.size;   // the newest, none missing between
            EXPECT_EQ(read_file(out + "/" + kept[i].second + "/record-1-0x2000.bin").size(), 100000u);
            total += du(out + "/" + kept[i].second);
        }
        uint64_t one = du(out + "/" + kept[0].second);   // all alike: one more would not have fit
        if (kept.size() > 1)
            EXPECT_LE(total, c.bytes) << c.size;
        else
            EXPECT_GT(one, c.bytes) << c.size;
        if (kept.size() < N) {
            EXPECT_GT(total + one, c.bytes) << c.size;
        }
        std::string err = read_file(dir + "/col.err");   // from the first that did not fit, one each
        std::vector<std::string> lines(N - kept.size(), "rodora-collect: removed 1 connection (" + size_words(one) +
                                                             ") over --keep-size " + c.size);
        EXPECT_EQ(run_lines(err), lines) << err;
        EXPECT_NE(err.find("in all, the limits removed " + std::to_string(N - kept.size()) + " connection"),
                  std::string::npos) << err;
    }
}

// Age is the directory's own time (set back here, not waited for): the start
// removes what is older than the limit, and an idle collector does so again
// on its own ($RODORA_COLLECT_KEEP_EVERY makes the hour a second).
TEST(Keep, age_limit_goes_by_the_directory_time_at_start_and_while_idle)
{
    std::string dir = scratch_dir(), out = dir + "/collected";
    collector a = start_collector(dir, out, 63, {});
    for (int i = 0; i < 4; i++)
        send(63, {"--text", "0x1001=a"});
    ASSERT_EQ(stop_collector(a, 63), 0);
    auto c = conns(out);
    ASSERT_EQ(c.size(), 4u);
    set_back(out + "/" + c[0].second, 40);
    set_back(out + "/" + c[1].second, 31);
    set_back(out + "/" + c[2].second, 29);
    uint64_t old2 = du(out + "/" + c[0].second) + du(out + "/" + c[1].second);

    collector b = start_collector(dir, out, 63, {"--keep-days", "30"}, "1");
    EXPECT_EQ(numbers(out), (std::vector<unsigned>{3, 4}));
    send(63, {"--text", "0x1001=b"});
    ASSERT_TRUE(await_listening("00063.PIP"));
    EXPECT_EQ(numbers(out), (std::vector<unsigned>{3, 4, 5}));   // 29 days is young enough
    std::string third = out + "/" + c[2].second;
    uint64_t third_bytes = du(third);
    set_back(third, 45);                 // no client comes: the idle run takes it
    EXPECT_TRUE(await_gone(third));
    EXPECT_EQ(numbers(out), (std::vector<unsigned>{4, 5}));
    EXPECT_EQ(stop_collector(b, 63), 0);
    std::string err = read_file(dir + "/col.err");
    EXPECT_EQ(run_lines(err), (std::vector<std::string>{
                                  "rodora-collect: removed 2 connections (" + size_words(old2) + ") older than 30 days",
                                  "rodora-collect: removed 1 connection (" + size_words(third_bytes) +
                                      ") older than 30 days",
                              })) << err;
    EXPECT_NE(err.find("in all, the limits removed 3 connections (" + size_words(old2 + third_bytes) +
                       ") older than 30 days\n"),
              std::string::npos) << err;
}

// The connection in progress (DIR/.<n>-incoming) is never removed, however
// old its time and whatever the limits, while runs go on around it; once it
// ends it is kept whole, as the newest.
TEST(Keep, connection_being_written_is_never_removed)
{
    std::string dir = scratch_dir(), out = dir + "/collected";
    collector col = start_collector(dir, out, 64, {"--keep-days", "1", "--keep-count", "1", "--keep-size", "1K"}, "1");
    ready_pipe sent, go_on;
    pid_t client = spawn([&sent, &go_on] {
        ipcpipe ch;
        if (!(_svc_new(&ch, 1, 0, 64, nullptr, 0) & 0xFF) || !(_svc_open(&ch) & 0xFF))
            return 1;
        const unsigned char hdr[8] = {0xa0, 0x86, 0x01, 0x00, 0x00, 0x30, 0x00, 0x00};   // 100,000 bytes
        static unsigned char body[99992];
        for (size_t i = 0; i < sizeof body; i++)
            body[i] = (unsigned char)(i * 7);
        _svc_wrtext(&ch, 0x1001, "first", 5);
        _svc_wrraw(&ch, hdr, 8);
        _svc_wrraw(&ch, body, 80000);   // more than the client's buffer: it reaches the collector
        sent.signal();
        char c;
        if (read(go_on.fd[0], &c, 1) != 1)
            return 2;
        _svc_wrraw(&ch, body + 80000, sizeof body - 80000);
        return _svc_close(&ch) & 0xFF ? 0 : 3;
    });
    ASSERT_TRUE(sent.wait());
    std::string incoming = out + "/.1-incoming";
    ASSERT_TRUE(await_made(incoming + "/record-2-0x3000.bin"));
    set_back(incoming, 40);
    // Two old finished ones made beside it, one after the other: each gone
    // shows a run that passed the connection in progress by.
    for (const char *name : {"90-7", "91-7"}) {
        make_conn(out + "/" + name);
        set_back(out + "/" + name, 40);
        EXPECT_TRUE(await_gone(out + "/" + name)) << name;
        EXPECT_TRUE(exists(incoming + "/records.jsonl"));
        EXPECT_TRUE(exists(incoming + "/record-2-0x3000.bin"));
    }
    go_on.signal();
    EXPECT_EQ(reap(client), 0);
    EXPECT_EQ(stop_collector(col, 64), 0);
    auto kept = conns(out);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].first, 1u);
    std::string body = read_file(out + "/" + kept[0].second + "/record-2-0x3000.bin");
    ASSERT_EQ(body.size(), 99992u);
    for (size_t i = 0; i < body.size(); i++)
        ASSERT_EQ((unsigned char)body[i], (unsigned char)(i * 7)) << i;
    EXPECT_EQ(run_lines(read_file(dir + "/col.err")).size(), 2u) << read_file(dir + "/col.err");
}

// Only directories the collector made go: a name of ours on a file, a link,
// a directory of another user or one holding a file of someone else's is
// said once and left as it is; names not of ours are not even looked at.
TEST(Keep, only_the_collectors_own_directories_are_removed)
{
    std::string dir = scratch_dir(), out = dir + "/collected", elsewhere = dir + "/elsewhere";
    mkdir(out.c_str(), 0700);
    make_conn(elsewhere);
    struct {
        const char *name;
        void (*make)(const std::string &path, const std::string &elsewhere);
        bool said;                       // named on stderr as not removed
    } cases[] = {
        {"2-10", [](const std::string &p, const std::string &) { write_file(p, "a plain file"); }, true},
        {"3-11", [](const std::string &p, const std::string &e) { (void)!symlink(e.c_str(), p.c_str()); }, true},
        {"4-12", [](const std::string &p, const std::string &) { make_conn(p); write_file(p + "/notes.txt", "mine"); },
         true},
        {"5-13", [](const std::string &p, const std::string &) { make_conn(p); mkdir((p + "/record-9-0x1.bin").c_str(), 0700); },
         true},
        {"6-14", [](const std::string &p, const std::string &) { make_conn(p); (void)!symlink("/etc/hostname", (p + "/record-2-0x1.bin").c_str()); },
         true},
        {"07-15", [](const std::string &p, const std::string &) { make_conn(p); }, false},
        {"8-x", [](const std::string &p, const std::string &) { make_conn(p); }, false},
        {"backup", [](const std::string &p, const std::string &) { make_conn(p); }, false},
        {"11-incoming", [](const std::string &p, const std::string &) { make_conn(p); }, false},
        {"10-16", [](const std::string &p, const std::string &) {
             make_conn(p);
             if (geteuid() == 0)
                 (void)!chown(p.c_str(), 65534, 65534);
         }, geteuid() == 0},
    };
    for (const auto &c : cases) {
        c.make(out + "/" + c.name, elsewhere);
        set_back(out + "/" + c.name, 40);
    }
    make_conn(out + "/1-9");             // the collector's own, as old: it goes
    set_back(out + "/1-9", 40);
    uint64_t own = du(out + "/1-9");
    collector col = start_collector(dir, out, 65, {"--keep-days", "30", "--keep-count", "1", "--keep-size", "1", "--once"});
    send(65, {"--text", "0x1001=x"});
    EXPECT_EQ(reap(col.pid), 0);
    std::string err = read_file(dir + "/col.err");
    EXPECT_FALSE(exists(out + "/1-9")) << err;
    for (const auto &c : cases) {
        EXPECT_TRUE(exists(out + "/" + c.name)) << c.name;
        std::string line = out + "/" + c.name + ": not removed by the limits";
        EXPECT_EQ(count_of(err, line), c.said ? 1u : 0u) << c.name << "\n" << err;
    }
    EXPECT_EQ(read_file(out + "/4-12/notes.txt"), "mine");
    EXPECT_TRUE(exists(out + "/4-12/records.jsonl"));   // nothing of it was touched
    EXPECT_TRUE(exists(elsewhere + "/records.jsonl"));
    EXPECT_TRUE(exists(elsewhere + "/record-1-0x2000.bin"));
    EXPECT_TRUE(exists("/etc/hostname"));
    EXPECT_EQ(run_lines(err), (std::vector<std::string>{"rodora-collect: removed 1 connection (" +
                                                        size_words(own) + ") older than 30 days"}))
        << err;
}

// A small tmpfs of its own (a mount namespace of this test's process, so
// nothing shows outside it and it goes with the process): false, with the
// reason, where it cannot be had (not root, no namespaces).
bool small_disk(const std::string &at, std::string *why)
{
    static bool unshared;
    if (!unshared) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            *why = std::string("no mount namespace: ") + strerror(errno);
            return false;
        }
        unshared = true;
    }
    mkdir(at.c_str(), 0700);
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
        *why = std::string("cannot mount a tmpfs: ") + strerror(errno);
        return false;
    }
    return true;
}

// A 1 MiB disk, connections of 300,000 bytes: the fourth finds it full.
// With --keep-count or --keep-size the oldest are removed to make room and
// the write goes through; with no limit, or only --keep-days, the record is
// lost as before (its error, exit 1), and so is one larger than the disk.
TEST(Keep, full_disk_is_relieved_by_removal_when_a_limit_allows_it)
{
    struct {
        std::vector<std::string> opts;
        unsigned big;                    // the fourth's size
        bool relieved;
    } cases[] = {
        {{"--keep-count", "100"}, 300000, true},
        {{"--keep-size", "100M"}, 300000, true},
        {{}, 300000, false},
        {{"--keep-days", "30"}, 300000, false},
        {{"--keep-count", "100"}, 1200000, false},
    };
    for (const auto &c : cases) {
        std::string dir = scratch_dir(), disk = dir + "/disk", out = disk + "/collected", why;
        if (!small_disk(disk, &why))
            GTEST_SKIP() << why;
        struct unmount {
            std::string at;
            ~unmount() { umount2(at.c_str(), MNT_DETACH); }
        } unmount_at_end{disk};
        write_file(dir + "/f", std::string(300000, 'o'));
        std::string big(c.big, 0);
        for (size_t i = 0; i < big.size(); i++)
            big[i] = (char)(i * 13);
        write_file(dir + "/big", big);
        std::string label = (c.opts.empty() ? "no limit" : c.opts[0]) + " " + std::to_string(c.big);
        collector col = start_collector(dir, out, 66, c.opts);
        for (int i = 0; i < 3; i++)
            send(66, {"--file", "0x2000=" + dir + "/f"});
        ASSERT_TRUE(await_listening("00066.PIP"));   // the third is kept under its name
        ASSERT_EQ(numbers(out), (std::vector<unsigned>{1, 2, 3})) << label;
        send(66, {"--file", "0x2000=" + dir + "/big", "--text", "0x1001=after"});
        int rc = stop_collector(col, 66);
        std::string err = read_file(dir + "/col.err");
        auto kept = conns(out);
        ASSERT_FALSE(kept.empty()) << label << "\n" << err << read_file(dir + "/col.out") << listing(out);
        ASSERT_EQ(kept.back().first, 4u) << label;
        std::string last = out + "/" + kept.back().second, j = read_file(last + "/records.jsonl");
        std::vector<std::string> room = run_lines(err);
        if (c.relieved) {
            EXPECT_EQ(rc, 0) << label << "\n" << err;
            EXPECT_EQ(read_file(last + "/record-1-0x2000.bin"), big) << label;
            EXPECT_EQ(j.find("error"), std::string::npos) << label << "\n" << j;
            EXPECT_NE(j.find("\"seq\":2,"), std::string::npos) << label << "\n" << j;
            EXPECT_LT(kept.size(), 4u) << label;
            EXPECT_EQ(kept.front().first, 5 - kept.size()) << label;   // the oldest went
            ASSERT_EQ(room.size(), 1u) << label << "\n" << err;
            EXPECT_NE(room[0].find(std::to_string(4 - kept.size()) + " connection"), std::string::npos) << room[0];
            EXPECT_NE(room[0].find("to make room: no space left on device"), std::string::npos) << room[0];
        } else {
            EXPECT_EQ(rc, 1) << label << "\n" << err;
            // The disk is full for records.jsonl too: the loss is said on stderr and in the line.
            EXPECT_NE(err.find("record-1-0x2000.bin: no space left on device"), std::string::npos) << err;
            EXPECT_NE(read_file(dir + "/col.out").find("not kept (no space left on device)"), std::string::npos);
            if (c.big < 1000000) {       // nothing could be removed: all kept
                EXPECT_EQ(kept.size(), 4u) << label;
            }
            EXPECT_EQ(room.size(), c.big < 1000000 ? 0u : 1u) << label << "\n" << err;
        }
    }
}
