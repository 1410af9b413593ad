// rodora-pct, run as a program: compile and dump round-trip, refused rows
// name their line, lookup answers with and without a file. The tool is the
// build's rodora-pct beside the tests folder; without it the tests skip.
#include "pct_test.h"
#include "testenv.h"
#include <climits>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Drives the command-line tool as a child process and judges it by exit status, captured output
// and the table files it produces. A test writes a text or binary table under the test root, calls
// run() with the arguments, and compares the outcome with bytes from table_image() or with
// expected substrings. Every run() truncates and reuses the same two capture files, so it reads
// them back into the result before returning.
extern char **environ;

namespace {
std::string tool()
{
    char exe[PATH_MAX];
    // readlink writes no terminating NUL, which is why the string below is built from the returned
    // length n.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    std::string dir(exe, (size_t)n);
    // The ".." is resolved by the kernel: /b/tests/prog becomes /b/tests/../rodora-pct, which is
    // /b/rodora-pct.
    std::string path = dir.substr(0, dir.rfind('/')) + "/../rodora-pct";
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

struct result {
    int rc;
    std::string out, err;
};

// Runs the tool with args; its output goes through files under the root.
result run(const std::vector<std::string> &args)
{
    std::string outp = test_root() + "/tool.out", errp = test_root() + "/tool.err";
    std::string bin = tool();
    std::vector<char *> argv{bin.data()};
    // argv needs writable char pointers and args is const. The pointers aim into copy, so it must
    // stay alive and unchanged until the spawn is done.
    std::vector<std::string> copy = args;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    emulated(argv);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    // rc stays -1 when the spawn itself fails, a value that differs from the 0, 1 and 2 the tests
    // expect.
    result r{-1, "", ""};
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0)
        r.rc = reap(pid);
    posix_spawn_file_actions_destroy(&fa);
    r.out = read_file(outp);
    r.err = read_file(errp);
    return r;
}

void write_text(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would run on.
#define NEED_TOOL()                                                    \
    if (tool().empty())                                                \
        GTEST_SKIP() << "rodora-pct is not built beside the tests";
} // namespace

TEST(Tool, compile_then_dump_round_trips)
{
    NEED_TOOL();
    std::string txt = test_root() + "/t.txt", vok = test_root() + "/T.VOK", again = test_root() + "/T2.VOK";
    // A comment, an empty line, surrounding blanks and a CR all have to vanish: the expected image
    // holds three bare rows.
    write_text(txt, "# overrides\n\nAPP.MOD.ITEM /f 0 /s 1\n   *.*.* /p 0   \r\nAPP.* /y 0\n");
    result c = run({"compile", txt, vok});
    ASSERT_EQ(c.rc, 0) << c.err;
    EXPECT_EQ(read_file(vok),
              table_image({live("APP.MOD.ITEM /f 0 /s 1"), live("*.*.* /p 0"), live("APP.* /y 0")}));
    result d = run({"dump", vok});
    ASSERT_EQ(d.rc, 0) << d.err;
    // The dump must itself be valid input. Compiling it into a second file lets the two tables be
    // compared byte for byte.
    write_text(txt, d.out);
    ASSERT_EQ(run({"compile", txt, again}).rc, 0);
    EXPECT_EQ(read_file(again), read_file(vok));
}

TEST(Tool, a_full_table_fills_the_segment_exactly)
{
    NEED_TOOL();
    std::string text;
    // ROW0 to ROW26 make 27 rows, the most that fit; the next test shows the 28th being refused.
    // With no room for an end row, the dump must say so.
    for (int i = 0; i < 27; i++)
        text += "ROW" + std::to_string(i) + ".A.B /f 0\n";
    std::string txt = test_root() + "/t.txt", vok = test_root() + "/T.VOK";
    write_text(txt, text);
    ASSERT_EQ(run({"compile", txt, vok}).rc, 0);
    EXPECT_EQ(read_file(vok).size(), PCT_SIZE);
    result d = run({"dump", vok});
    EXPECT_NE(d.out.find("ROW26.A.B /f 0\n# no end-of-table row"), std::string::npos) << d.out;
}

TEST(Tool, refused_rows_name_their_line_and_nothing_is_written)
{
    NEED_TOOL();
    std::string txt = test_root() + "/t.txt", vok = test_root() + "/REFUSED.VOK";
    // A file left by an earlier run would make the final access() check fail, so it goes first.
    unlink(vok.c_str());
    std::string fits = "APP.A.B /f 0 " + std::string(61, 'y'), over = fits + "y";
    write_text(txt, "APP.A.B /f 0\n# fine\n" + over + "\n" + fits + "\n");
    result c = run({"compile", txt, vok});
    EXPECT_EQ(c.rc, 1);
    EXPECT_NE(c.err.find("t.txt:3:"), std::string::npos) << c.err;
    EXPECT_EQ(c.err.find("t.txt:4:"), std::string::npos) << c.err;
    EXPECT_NE(access(vok.c_str(), F_OK), 0);
    std::string full;
    for (int i = 0; i < 28; i++)
        full += "R.A.B\n";
    write_text(txt, full);
    c = run({"compile", txt, vok});
    EXPECT_EQ(c.rc, 1);
    EXPECT_NE(c.err.find("t.txt:28:"), std::string::npos) << c.err;
}

TEST(Tool, dump_shows_rows_set_aside_as_comments)
{
    NEED_TOOL();
    std::string vok = test_root() + "/T.VOK";
    // The status byte 'X' is 0x58, the value the dump prints. The row after it must still appear,
    // so a set-aside row does not end the listing.
    write_text(vok, table_image({live("APP.A.B /f 0"), {'X', "OLD.A.B /y 0"}, live("NEW.A.B")}));
    result d = run({"dump", vok});
    ASSERT_EQ(d.rc, 0);
    EXPECT_NE(d.out.find("APP.A.B /f 0\n# set aside (status 0x58): OLD.A.B /y 0\nNEW.A.B\n"),
              std::string::npos) << d.out;
}

TEST(Tool, lookup_shows_the_row_and_the_flags_before_and_after)
{
    NEED_TOOL();
    std::string vok = test_root() + "/T.VOK";
    write_text(vok, table_image({live("*.*.* /p 0"), live("APP.MOD.* /y 0")}));
    // Lower-case names must match upper-case rows. The second key tried hits the second row, whose
    // /y 0 turns 0x7 into 0x1.
    result l = run({"lookup", "--file", vok, "app", "mod", "item", "0x7"});
    ASSERT_EQ(l.rc, 0) << l.err;
    EXPECT_NE(l.out.find("try 2: key app.mod.*"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("row 2 (applies)"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("flags before: 0x00000007\nflags after:  0x00000001"), std::string::npos) << l.out;
    // Without --file: the shared table of this root, filled from its file.
    write_table(table_image({live("APP.MOD.ITEM /s 1")}));
    l = run({"lookup", "APP", "MOD", "ITEM", "1"});
    ASSERT_EQ(l.rc, 0) << l.err;
    EXPECT_NE(l.out.find("flags after:  0x00000002"), std::string::npos) << l.out;
    // Bad usage exits with 2, apart from the 1 given for refused table rows.
    EXPECT_EQ(run({"lookup", "APP", "MOD", "ITEM", "nope"}).rc, 2);
    EXPECT_EQ(run({"frobnicate"}).rc, 2);
    EXPECT_EQ(run({"--help"}).rc, 0);
}
