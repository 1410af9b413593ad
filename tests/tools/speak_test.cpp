// Every tool says what went wrong and ends with the code for it: 0 done,
// 1 failed at run time, 2 bad usage, 3 access denied. The admin tool looks
// without creating the root, removes one object, and speaks JSON for every
// command; the override tool shows what each switch did.
#include "run_tool.h"
#include "testenv.h"
#include <rodora32.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Uses lstat, so a symbolic link counts as existing even when its target is gone. A path that
// cannot be looked up for some other reason, such as a closed directory above it, also reads as
// absent.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs with RODORA_HOST set to root for the one run.
tool_result run_in(const std::string &root, const std::vector<std::string> &argv)
{
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer hold once the variable is replaced. A variable that was unset is put back as
    // an empty one, not removed.
    std::string was = getenv("RODORA_HOST") ? getenv("RODORA_HOST") : "";
    setenv("RODORA_HOST", root.c_str(), 1);
    // The root travels through the test's own environment, so the tool has to run between the two
    // setenv calls. Two of these runs must not overlap in one process.
    tool_result r = tool_run(argv);
    setenv("RODORA_HOST", was.c_str(), 1);
    return r;
}
} // namespace

// Starts the tools by name, while the program itself is found through tool_path. What they print
// about themselves must use the bare name, whatever path they were run by.
TEST(Speak, every_tool_answers_version_and_names_itself_not_its_path)
{
    for (const char *t : {"rodora-collect", "rodora-send", "rodora-queue", "rodora-host", "rodora-pct"}) {
        tool_result v = tool_run({t, "--version"});
        EXPECT_EQ(v.rc, 0) << t;
        // A search with rfind from position 0 can match at the very start or not at all, so
        // comparing its result with 0 is a prefix test. The same form is used for prefixes
        // throughout these tests.
        EXPECT_EQ(v.out.rfind(std::string(t) + " 1.", 0), 0u) << v.out;
        tool_result bad = tool_run({t, "--no-such-option"});
        EXPECT_EQ(bad.rc, 2) << t;
        EXPECT_EQ(bad.err.rfind(std::string(t) + ": ", 0), 0u) << bad.err;
        // The prefix check above covers the start of the message; this one makes sure the full
        // path does not turn up further along in it.
        EXPECT_EQ(bad.err.find(tool_path(t)), std::string::npos) << bad.err;
    }
}

// Runs a table of bad command lines and checks the exit code and the words together, so that a
// fault reported under the wrong class fails too. Mistakes in the arguments expect 2; arguments
// that are well formed but meet a bad file, table or queue expect 1.
TEST(Speak, failures_say_the_cause_and_end_with_its_code)
{
    std::string dir = scratch_dir();
    // The first line is a good entry and the second has a switch the compiler does not know. The
    // expected message therefore points to table.txt:2, which shows that lines are counted from 1.
    write_file(dir + "/table.txt", "A.B.C /f 0\nX.Y.Z /q 9\n");
    write_file(dir + "/unreadable", "A.B.C /f 0\n");
    chmod((dir + "/unreadable").c_str(), 0);
    // The values sit at edges: 0x10000 is 65536, one more than 16 bits can hold, while 0x21 and 33
    // are the same valid channel in two notations. Those two go on to fail on the file instead: a
    // directory in one case, a device in the other, neither of which can be sent as a regular
    // file.
    struct {
        std::vector<std::string> argv;
        int rc;
        std::string says;
    } cases[] = {
        {{"rodora-collect"}, 2, "--channel N is required"},
        {{"rodora-collect", "--channel", "5"}, 2, "--out DIR is required"},
        {{"rodora-send"}, 2, "--channel N is required"},
        {{"rodora-send", "--channel", "0x10000"}, 2, "--channel: not a channel number"},
        {{"rodora-send", "--channel", "0x21", "--file", "1=" + dir}, 1, "--file " + dir + ": is a directory"},
        {{"rodora-send", "--channel", "33", "--file", "1=/dev/null"}, 1, "not a regular file"},
        {{"rodora-queue", "send", "", "--text", "x"}, 2, "the queue name is empty"},
        {{"rodora-queue", "serve", std::string(184, 'q')}, 2, "name too long"},
        {{"rodora-queue", "send", "absent", "--text", "x"}, 1, "absent: no such queue (code 343)"},
        {{"rodora-queue", "frob", "x"}, 2, "unknown command: frob"},
        {{"rodora-pct", "compile", dir, dir + "/out.vok"}, 1, dir + ": is a directory"},
        {{"rodora-pct", "compile", dir + "/table.txt", dir + "/out.vok"}, 1, "table.txt:2: unknown switch /q"},
        {{"rodora-pct", "compile", dir + "/none.txt", dir + "/out.vok"}, 1, "none.txt: cannot read: no such file"},
        {{"rodora-host", "--kind", "pipes", "ls"}, 2, "--kind: one of"},
        {{"rodora-host", "trace", "maybe"}, 2, "trace: say on, off or show, not maybe"},
        {{"rodora-host", "rm"}, 2, "rm: give one NAME"},
    };
    for (const auto &c : cases) {
        tool_result r = tool_run(c.argv);
        EXPECT_EQ(r.rc, c.rc) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // A failure must not carry the word success, which would contradict the exit code beside
        // it.
        EXPECT_EQ(r.err.find("success"), std::string::npos) << r.err;
    }
    // Three of the cases above name this output: compiling a directory, a table with a bad line
    // and a missing file. None of them may leave a file behind, not even a partial one.
    EXPECT_FALSE(exists(dir + "/out.vok"));
    // Root reads any file: as root, the compile runs as nobody.
    chmod(dir.c_str(), 0755);
    // tool_start is used in place of tool_run because it takes a function to run in the child
    // before the tool starts. The directory was opened to 0755 first, so that the other user can
    // reach the file and is stopped by the file's own mode of 0.
    pid_t pct = tool_start({"rodora-pct", "compile", dir + "/unreadable", dir + "/out.vok"}, dir + "/pct.out",
                           dir + "/pct.err", [] {
                               // The group is changed first, since a process that has given up
                               // user 0 may no longer change its group. Exit 125 lies outside the
                               // tools' codes 0 to 3, so a failed switch of user cannot pass for
                               // the expected 3.
                               if (geteuid() == 0 && (setgid(65534) || setuid(65534)))
                                   _exit(125);
                           });
    EXPECT_EQ(reap(pct), 3);             // access denied, as in every tool
    std::string err = read_file(dir + "/pct.err");
    EXPECT_NE(err.find("unreadable: cannot read: permission denied"), std::string::npos) << err;
    EXPECT_FALSE(exists(dir + "/out.vok"));
}

// Takes one command that looks, one that changes a setting and one that sends to a queue, and
// expects the same refusal from all three. The path must be in the message, since the user may not
// know which root is in force.
TEST(Speak, a_root_open_to_others_is_refused_naming_the_root)
{
    std::string dir = scratch_dir(), root = dir + "/open";
    mkdir(root.c_str(), 0755);
    // The mode given to mkdir is cut down by the umask: with 077 the directory would come out as
    // 0700 and would not be open to others. The chmod sets exactly 0755 whatever the umask is.
    chmod(root.c_str(), 0755);
    for (const std::vector<std::string> &argv : std::vector<std::vector<std::string>>{
             {"rodora-host", "ls"}, {"rodora-host", "trace", "on"}, {"rodora-queue", "send", "q", "--text", "x"}}) {
        tool_result r = run_in(root, argv);
        EXPECT_EQ(r.rc, 3) << argv[1] << "\n" << r.err;
        EXPECT_NE(r.err.find(root), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("access denied (code 5)"), std::string::npos) << r.err;
    }
}

// One absent root serves all the commands in turn, so a command that made it would be caught by
// the check straight after it. Looking at a root that is not there counts as done, with exit 0.
TEST(Speak, looking_never_creates_the_root)
{
    std::string dir = scratch_dir(), root = dir + "/not-yet";
    for (const std::vector<std::string> &argv : std::vector<std::vector<std::string>>{
             {"rodora-host", "ls"}, {"rodora-host", "--json", "ls"}, {"rodora-host", "ps"},
             {"rodora-host", "clean"}, {"rodora-host", "trace", "show"}}) {
        tool_result r = run_in(root, argv);
        EXPECT_EQ(r.rc, 0) << argv.back() << r.err;
        EXPECT_FALSE(exists(root)) << argv.back();
    }
    // Removing differs from looking: there is no object to remove, so the result is exit 1 and the
    // message names the missing root. Even this command must not make the directory first in order
    // to search it.
    tool_result rm = run_in(root, {"rodora-host", "rm", "\\QUEUES\\VOK\\X.QUE"});
    EXPECT_EQ(rm.rc, 1) << rm.err;
    EXPECT_NE(rm.err.find("root " + root + " does not exist"), std::string::npos) << rm.err;
    EXPECT_FALSE(exists(root)) << "rm";
    tool_result j = run_in(root, {"rodora-host", "--json", "ls"});
    // The JSON form still has both lists, empty, and marks the root as absent. A reader of it can
    // thus tell a missing root from one that exists and holds nothing.
    EXPECT_NE(j.out.find("\"exists\":false,\"objects\":[],\"processes\":[]"), std::string::npos) << j.out;
}

// A relative root names another root in each working directory: every tool
// and every verb of the admin tool refuses it alike and makes nothing.
TEST(Speak, a_relative_root_is_refused_by_every_verb_alike)
{
    std::string dir = scratch_dir();
    std::vector<std::vector<std::string>> verbs = {
        {"rodora-host", "ls"}, {"rodora-host", "--json", "ls"}, {"rodora-host", "ps"},
        {"rodora-host", "clean"}, {"rodora-host", "rm", "X"}, {"rodora-host", "trace", "on"},
        {"rodora-host", "trace", "off"}, {"rodora-host", "trace", "show"},
        {"rodora-send", "--channel", "3", "--text", "0x1001=x"}, {"rodora-queue", "send", "q", "--text", "x"}};
    for (const auto &argv : verbs) {
        // The directory and the variable are changed in the child, so the test process keeps its
        // own. With dir as the working directory, the relative name would mean dir/here, which is
        // the path looked for after each run.
        pid_t t = tool_start(argv, dir + "/t.out", dir + "/t.err", [&dir] {
            if (chdir(dir.c_str()) != 0 || setenv("RODORA_HOST", "here", 1) != 0)
                _exit(125);
        });
        // A relative path is a failure with exit 1, unlike a root with the wrong mode, which gives
        // 3.
        EXPECT_EQ(reap(t), 1) << argv[0] << " " << argv.back();
        std::string err = read_file(dir + "/t.err");
        EXPECT_NE(err.find("root here refused: relative path"), std::string::npos) << argv.back() << "\n" << err;
        // The directory is indeed absent here, so a verb that looked for the root before judging
        // its path would say so. The refusal has to come first.
        EXPECT_EQ(err.find("does not exist"), std::string::npos) << err;
        // One of the ten command lines asks for JSON and must put its error on standard output as
        // well. The other nine must leave standard output empty, so that a script reading it gets
        // no half answer.
        if (argv[1] == "--json")         // its error, as a JSON object
            EXPECT_EQ(read_file(dir + "/t.out").rfind("{\"error\":\"host root here: ", 0), 0u) << argv.back();
        else
            EXPECT_EQ(read_file(dir + "/t.out"), "") << argv.back();
        EXPECT_FALSE(exists(dir + "/here")) << argv.back();
    }
}

// The queue is made by a separate process that can be killed, which takes the object from held to
// abandoned without running any clean-up of its own. The same rm is tried in both states.
TEST(Speak, rm_removes_an_object_no_one_holds_and_refuses_a_held_one)
{
    ready_pipe ready;
    pid_t holder = spawn([&] {
        ipcqueue *q = _ipcqueue_new(nullptr, "KEEPME", 1);
        if (!q)
            return 1;
        // Signalled after the queue exists, so the parent's first rm cannot run too early and find
        // nothing. The child then stays in pause and keeps its hold until it is killed.
        ready.signal();
        pause();
        return 0;
    });
    ASSERT_TRUE(ready.wait());
    // The name is given in lower case although ls shows it in capitals. The answer must be that
    // the object is held, not that it is unknown, so lookup has to ignore case.
    tool_result held = tool_run({"rodora-host", "rm", "\\queues\\vok\\keepme.que"});
    EXPECT_EQ(held.rc, 1);
    EXPECT_NE(held.err.find("held by a live process"), std::string::npos) << held.err;
    // A refused rm must leave the object in place; the listing shows that it does.
    EXPECT_NE(tool_run({"rodora-host", "ls"}).out.find("\\QUEUES\\VOK\\KEEPME.QUE"), std::string::npos);
    // SIGKILL cannot be caught, so the holder has no chance to remove its queue. It is reaped
    // before the next rm, which then meets an object whose holder is gone and not one that is
    // still dying.
    kill(holder, SIGKILL);
    reap(holder);
    // Counted after the holder's death and right before the removal, so that the difference of one
    // can be due to rm alone.
    size_t before = root_objects().size();
    tool_result gone = tool_run({"rodora-host", "--json", "rm", "\\QUEUES\\VOK\\KEEPME.QUE"});
    EXPECT_EQ(gone.rc, 0) << gone.err;
    EXPECT_NE(gone.out.find("{\"removed\":{\"kind\":\"queue\",\"name\":\"\\\\QUEUES\\\\VOK\\\\KEEPME.QUE\""),
              std::string::npos) << gone.out;
    EXPECT_EQ(root_objects().size(), before - 1);   // the one object, not its semaphore
    EXPECT_EQ(tool_run({"rodora-host", "ls"}).out.find("KEEPME.QUE"), std::string::npos);
    // Removing the same name a second time is a failure that says so, not a silent success.
    tool_result again = tool_run({"rodora-host", "rm", "\\QUEUES\\VOK\\KEEPME.QUE"});
    EXPECT_EQ(again.rc, 1);
    EXPECT_NE(again.err.find("no such object"), std::string::npos) << again.err;
}

// A lock file that cannot be locked (here a directory in its place): clean
// and rm change nothing, say why, and fail.
TEST(Speak, clean_and_rm_refuse_when_the_namespace_lock_cannot_be_taken)
{
    pid_t maker = spawn([] { return _ipcqueue_new(nullptr, "LEFT", 1) ? 0 : 1; });
    ASSERT_EQ(reap(maker), 0);             // its queue and semaphore stay, held by no one
    std::vector<std::string> before = root_objects();
    ASSERT_FALSE(before.empty());
    std::string lock = test_root() + "/.lock";
    // The result of unlink is not looked at, because the mkdir after it is asserted: if a lock
    // file were still there, mkdir would fail and end the test. A directory in the way also works
    // when the tests run as root, whom a file of mode 0 would not stop.
    unlink(lock.c_str());
    ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
    // The first entry spells out its type because the element type of the braced list is deduced
    // from it. The second can then stay a plain list of strings.
    for (std::vector<std::string> argv : {std::vector<std::string>{"rodora-host", "clean"},
                                           {"rodora-host", "rm", "\\QUEUES\\VOK\\LEFT.QUE"}}) {
        tool_result r = tool_run(argv);
        EXPECT_EQ(r.rc, 3) << argv[1] << ": " << r.err;
        EXPECT_NE(r.err.find("the namespace lock " + test_root() + "/.lock cannot be taken: "),
                  std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("removed"), std::string::npos) << r.out;
        // The whole list is compared with the one taken before, so an object that was added or
        // renamed would show up as well as one removed.
        EXPECT_EQ(root_objects(), before) << argv[1] << " changed the namespace without its lock";
    }
    // With the directory out of the way the same clean must work and empty the root. This shows
    // that the lock alone stood in the way, and not some state of the objects.
    rmdir(lock.c_str());
    EXPECT_EQ(tool_run({"rodora-host", "clean"}).rc, 0);
    EXPECT_TRUE(root_objects().empty());
}

// A running queue server gives the listings something to show: a live process, a queue and its
// semaphore. The server is given the name in lower case and is awaited under its name in capitals.
TEST(Speak, host_speaks_json_for_every_command_with_kinds_as_words)
{
    std::string dir = scratch_dir();
    pid_t srv = tool_start({"rodora-queue", "serve", "words"}, dir + "/q.out", dir + "/q.err");
    ASSERT_TRUE(await_object("WORDS.QUE"));
    // The order of the rows matters: trace show expects tracing to be on because the row before it
    // switched it on, and the row after it switches it off again.
    struct {
        std::vector<std::string> argv;
        std::string starts;
    } cases[] = {
        {{"rodora-host", "--json", "trace", "on"}, "{\"on\":true}"},
        {{"rodora-host", "--json", "trace", "show"}, "{\"on\":true,"},
        {{"rodora-host", "--json", "trace", "off"}, "{\"on\":false}"},
        {{"rodora-host", "--json", "ps"}, "[{\"pid\":"},
        {{"rodora-host", "--json", "clean"}, "{\"root\":"},
        {{"rodora-host", "--json", "ls", "--kind", "semaphore"}, "{\"root\":"},
    };
    for (const auto &c : cases) {
        tool_result r = tool_run(c.argv);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out;
    }
    tool_result all = tool_run({"rodora-host", "--json", "ls"});
    for (const char *k : {"\"kind\":\"queue\"", "\"kind\":\"semaphore\"", "\"kind\":\"arena\""})
        EXPECT_NE(all.out.find(k), std::string::npos) << k << all.out;
    // A kind must come out as a word. These two checks rule out a one-letter code and a value with
    // the word given at its start, either of which would break a reader that matches on the names
    // above.
    EXPECT_EQ(all.out.find("\"kind\":\"given"), std::string::npos) << all.out;
    EXPECT_EQ(all.out.find("\"kind\":\"q\""), std::string::npos) << all.out;
    tool_result sem = tool_run({"rodora-host", "--json", "ls", "--kind", "semaphore"});
    EXPECT_NE(sem.out.find("\"kind\":\"semaphore\""), std::string::npos) << sem.out;
    // The pattern takes in the file field so that it matches an entry of the object list. The kind
    // alone would be too broad, since a process can also show the objects it made by kind, and the
    // filter asks about the listed objects.
    EXPECT_EQ(sem.out.find("\"kind\":\"queue\",\"file\""), std::string::npos) << sem.out;
    tool_result text = tool_run({"rodora-host", "ls"});
    EXPECT_NE(text.out.find("KIND       NAME"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("PID     LINUX"), std::string::npos) << text.out;
    // The server takes SIGTERM as an ordinary request to stop and exits with 0; a process ended by
    // the signal itself would be reported as 128 plus its number.
    kill(srv, SIGTERM);
    EXPECT_EQ(reap(srv), 0);
}

// Files under /proc report a size of 0 although they have contents. A sender that trusted the
// reported size would send an empty record, so the file must be read to its end.
TEST(Speak, send_takes_a_file_of_proc_whole)
{
    std::string dir = scratch_dir(), out = dir + "/collected";
    // With --once the collector ends after one connection, so the later reap also means that its
    // files are complete.
    pid_t col = tool_start({"rodora-collect", "--channel", "46", "--out", out, "--once"}, dir + "/col.out",
                           dir + "/col.err");
    ASSERT_TRUE(await_listening("00046.PIP"));
    std::vector<std::string> argv = {"rodora-send", "--channel", "46", "--file", "0x2000=/proc/self/cmdline"};
    tool_result r = tool_run(argv);
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(reap(col), 0);
    // The kernel shows a command line as its arguments with a zero byte after each one. The first
    // is the full path the tool was started by, hence tool_path, and the loop begins at 1. The
    // zero is added as a character; as the string "\0" it would add nothing.
    std::string want = tool_path("rodora-send") + '\0';
    for (size_t i = 1; i < argv.size(); i++)
        want += argv[i] + '\0';
    std::string kept;
    // The connection's directory is found by the leading 1 of its name, as its full name is not
    // known here. If there is none, kept stays empty and the comparison below fails.
    if (DIR *d = opendir(out.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] == '1')
                kept = read_file(out + "/" + e->d_name + "/record-1-0x2000.bin");
        closedir(d);
    }
    EXPECT_EQ(kept, want);
}

// The input 0x13 is made of bits 0x10, 0x02 and 0x01. Switch /f 0 clears 0x01, the absent /s
// clears 0x02 and the absent /m leaves 0x10, which gives 0x10; /p 0 then sets 0x1000, for a result
// of 0x1010.
TEST(Speak, pct_lookup_shows_which_switch_changed_which_bit)
{
    std::string dir = scratch_dir();
    // The second line gives /m to all names, yet the expected output calls /m absent. An exact
    // entry is thus used alone and is not filled up from the wildcard one. The lookup gives the
    // names in lower case and must still find the entry.
    write_file(dir + "/t.txt", "EDITOR.MAIN.SAVE /f 0 /p 0\n*.*.* /m 0\n");
    ASSERT_EQ(tool_run({"rodora-pct", "compile", dir + "/t.txt", dir + "/T.VOK"}).rc, 0);
    tool_result r = tool_run({"rodora-pct", "lookup", "--file", dir + "/T.VOK", "editor", "main", "save", "0x13"});
    EXPECT_EQ(r.rc, 0) << r.err;
    for (const char *line : {"  /f 0: clears bit 0x01\n", "  /m *: absent: leaves bit 0x10\n",
                             "  /s *: absent: clears bit 0x02\n", "  /p 0: sets bit 0x1000\n",
                             "flags after:  0x00001010\n", "bits changed: cleared 0x00000003, set 0x00001000\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

// One fault, one answer: a file the user may not read is exit 3 with the
// same words in every tool that reads one (as root, the tools run as nobody).
TEST(Speak, an_unreadable_file_is_exit_3_in_every_tool)
{
    std::string dir = scratch_dir(), f = dir + "/secret";
    write_file(f, "A.B.C /f 0\n");
    // The file is closed while its directory is opened to 0755, so the refusal comes from the file
    // itself and not from the way to it.
    chmod(f.c_str(), 0);
    chmod(dir.c_str(), 0755);
    // No collector is started for channel 71 and no server for queue q. The answer must still be
    // about the file, so send and queue have to read it before they try to connect; otherwise the
    // missing partner would be reported with another code.
    struct {
        std::vector<std::string> argv;
        std::string says;
    } cases[] = {
        {{"rodora-send", "--channel", "71", "--file", "1=" + f}, "--file " + f + ": cannot read: permission denied"},
        {{"rodora-queue", "send", "q", "--file", f}, "--file " + f + ": cannot read: permission denied"},
        {{"rodora-pct", "compile", f, dir + "/out.vok"}, f + ": cannot read: permission denied"},
        {{"rodora-pct", "dump", f}, f + ": cannot read: permission denied"},
        {{"rodora-pct", "lookup", "--file", f, "a", "b", "c", "1"}, f + ": cannot read: permission denied"},
    };
    for (const auto &c : cases) {
        pid_t t = tool_start(c.argv, dir + "/t.out", dir + "/t.err", [] {
            if (geteuid() == 0 && (setgid(65534) || setuid(65534)))
                _exit(125);
        });
        EXPECT_EQ(reap(t), 3) << c.argv[0] << " " << c.argv[1];
        std::string err = read_file(dir + "/t.err");
        // The whole of standard error is compared, not searched: one line with the tool's name,
        // the cause and nothing after it. An extra hint or a second message in one tool would fail
        // here.
        EXPECT_EQ(err, c.argv[0] + ": " + c.says + "\n") << err;
    }
    EXPECT_FALSE(exists(dir + "/out.vok"));
}

// A root that others may enter is refused by every tool and verb alike:
// exit 3, the root and the reason.
TEST(Speak, a_refused_root_is_exit_3_with_root_and_reason_in_every_tool)
{
    std::string dir = scratch_dir(), root = dir + "/open";
    mkdir(root.c_str(), 0755);
    chmod(root.c_str(), 0755);
    // The list mixes commands that look, change, send, serve and collect. The lookup is given no
    // --file here, unlike in the other tests, so it has to go to the root.
    std::vector<std::vector<std::string>> verbs = {
        {"rodora-host", "ls"}, {"rodora-host", "ps"}, {"rodora-host", "limits"}, {"rodora-host", "clean"},
        {"rodora-host", "rm", "X"}, {"rodora-host", "trace", "on"}, {"rodora-host", "trace", "show"},
        {"rodora-send", "--channel", "72", "--text", "1=x"}, {"rodora-queue", "send", "q", "--text", "x"},
        {"rodora-queue", "serve", "q"}, {"rodora-pct", "lookup", "a", "b", "c", "1"},
        {"rodora-collect", "--channel", "72", "--out", dir + "/c"}};
    for (const auto &argv : verbs) {
        // Two parts are wanted in each message: the refusal with its code, and the reason with the
        // mode that was found. The code alone would not tell the user what to change.
        tool_result r = run_in(root, argv);
        EXPECT_EQ(r.rc, 3) << argv[0] << " " << argv[1] << "\n" << r.err;
        EXPECT_NE(r.err.find("host root " + root + ": access denied (code 5)"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("root " + root + " refused: mode 0755: group or others may enter"), std::string::npos)
            << r.err;
    }
    // The collector was told to write into this directory. It must check the root before it makes
    // the directory, or a refused run would leave an empty one behind.
    EXPECT_FALSE(exists(dir + "/c"));
}

// Output that cannot be written is a failure, said on stderr: a full
// device, a closed descriptor, a reader gone while SIGPIPE is ignored. With
// SIGPIPE at its default, a reader that goes away ends the tool by the
// signal, as `| head` expects: never exit 0.
TEST(Speak, output_that_cannot_be_written_is_exit_1)
{
    std::string dir = scratch_dir();
    write_file(dir + "/t.txt", "A.B.C /f 0\n");
    // Compiled beforehand with a working output, so that dump and lookup have a good file to read
    // and can fail for no reason but their output.
    ASSERT_EQ(tool_run({"rodora-pct", "compile", dir + "/t.txt", dir + "/T.VOK"}).rc, 0);
    std::vector<std::vector<std::string>> verbs = {
        {"rodora-host", "ls"}, {"rodora-host", "--json", "ls"}, {"rodora-host", "ps"}, {"rodora-host", "limits"},
        {"rodora-host", "trace", "show"}, {"rodora-pct", "dump", dir + "/T.VOK"},
        {"rodora-pct", "lookup", "--file", dir + "/T.VOK", "a", "b", "c", "1"}, {"rodora-send", "--help"},
        {"rodora-queue", "--version"}, {"rodora-collect", "--help"}};
    enum { FULL, CLOSED, GONE_IGNORED, GONE_DEFAULT };
    // In the last row the tool is ended by the signal and gets no chance to exit by itself. The
    // code is then 128 plus the signal number, which is 141 on Linux, where SIGPIPE is 13.
    struct {
        int how;
        int rc;
        const char *says;
    } ways[] = {
        {FULL, 1, "standard output: cannot write: no space left on device"},
        {CLOSED, 1, "standard output: cannot write: bad file descriptor"},
        {GONE_IGNORED, 1, "standard output: cannot write: broken pipe"},
        {GONE_DEFAULT, 128 + SIGPIPE, ""},
    };
    // Four ways times ten command lines make 40 runs. Help and version texts are among them, since
    // these short outputs may stay in a buffer until exit and fail there, after the work seems
    // done.
    for (const auto &w : ways)
        for (const auto &argv : verbs) {
            // Each run gets a new pipe. Its read end is closed before the child starts, because a
            // child that inherited it would count as a reader of its own pipe and the write would
            // not fail.
            int p[2];
            ASSERT_EQ(pipe(p), 0);
            close(p[0]);                 // a reader that is gone before the first byte
            pid_t t = tool_start(argv, dir + "/t.out", dir + "/t.err", [&w, &p] {
                // Writes to /dev/full fail for lack of space, as on a full disk. The two ways with
                // a vanished reader share the write end of the pipe and differ in the signal
                // setting below.
                int fd = w.how == FULL ? open("/dev/full", O_WRONLY) : p[1];
                if (w.how == CLOSED)
                    close(1);
                else if (fd < 0 || dup2(fd, 1) < 0)
                    _exit(125);
                // Set in both directions because an ignored signal stays ignored across exec. A
                // test runner started with SIGPIPE ignored would otherwise pass that on and turn
                // the default case into the ignored one.
                signal(SIGPIPE, w.how == GONE_IGNORED ? SIG_IGN : SIG_DFL);
            });
            close(p[1]);
            EXPECT_EQ(reap(t), w.rc) << argv[0] << " " << argv[1] << ", way " << w.how;
            std::string err = read_file(dir + "/t.err");
            EXPECT_NE(err.find(w.says), std::string::npos) << err;
        }
}

// With --json an error is a JSON object on stdout, beside the line on stderr.
TEST(Speak, json_errors_are_json_objects)
{
    std::string dir = scratch_dir(), root = dir + "/open";
    mkdir(root.c_str(), 0755);
    chmod(root.c_str(), 0755);
    // No RODORA_HOST is set for this run, so the tool works in the test's own root, and the
    // message is expected to name that one. The code is 0 because no system call failed, while
    // exit repeats the process's own exit code.
    tool_result none = tool_run({"rodora-host", "--json", "rm", "NOTHING"});
    EXPECT_EQ(none.rc, 1);
    EXPECT_EQ(none.out, "{\"error\":\"rm NOTHING: no such object under " + test_root()
                            + " (rodora-host ls lists them)\",\"code\":0,\"exit\":1}\n");
    EXPECT_NE(none.err.find("rm NOTHING: no such object"), std::string::npos) << none.err;
    tool_result usage = tool_run({"rodora-host", "--json", "trace", "maybe"});
    EXPECT_EQ(usage.rc, 2);
    EXPECT_EQ(usage.out, "{\"error\":\"trace: say on, off or show, not maybe\",\"code\":0,\"exit\":2}\n");
    // The bad --kind stands before --json on the command line, yet the error must come out as
    // JSON. The tool therefore cannot wait until it has parsed up to --json before it decides how
    // to report.
    tool_result early = tool_run({"rodora-host", "--kind", "pipes", "--json", "ls"});   // before --json is read
    EXPECT_EQ(early.rc, 2);
    EXPECT_EQ(early.out.rfind("{\"error\":\"--kind: one of pipe, queue, semaphore, segment, arena; not pipes\",", 0),
              0u) << early.out;
    // A refused root adds the fields root and why to the usual three, and its code is 5 while exit
    // is 3. The full output is compared, so the field order is fixed as well.
    for (const char *verb : {"ls", "limits", "ps"}) {
        tool_result r = run_in(root, {"rodora-host", "--json", verb});
        EXPECT_EQ(r.rc, 3) << verb;
        EXPECT_EQ(r.out, "{\"error\":\"host root " + root + ": access denied\",\"code\":5,\"exit\":3,\"root\":\"" + root
                             + "\",\"why\":\"root " + root + " refused: mode 0755: group or others may enter\"}\n")
            << verb;
    }
}

// Every object's System V segment id is shown, so the lines of ipcs -m
// (key 0, marked for removal) can be told apart: each id is a live segment.
TEST(Speak, ls_names_each_objects_system_v_segment)
{
    // The test process holds the queue until the end, so its segments are sure to be there both
    // when ls runs and when the system's table is read after it.
    ipcqueue *q = _ipcqueue_new(nullptr, "SEGS", 1);
    ASSERT_NE(q, nullptr);
    tool_result r = tool_run({"rodora-host", "--json", "ls"});
    ASSERT_EQ(r.rc, 0) << r.err;
    std::string sysv = read_file("/proc/sysvipc/shm");
    std::vector<std::string> ids;
    // The key with its quotes and colon is 9 characters long, so the number starts at at + 9 and
    // ends before the next comma or brace. For "shm_id":42, the end is at + 11 and the length 2.
    // The opening quote in the pattern keeps process_table_shm_id from matching.
    for (size_t at = r.out.find("\"shm_id\":"); at != std::string::npos; at = r.out.find("\"shm_id\":", at + 1))
        ids.push_back(r.out.substr(at + 9, r.out.find_first_of(",}", at) - at - 9));
    size_t at = r.out.find("\"process_table_shm_id\":");
    ASSERT_NE(at, std::string::npos) << r.out;
    // This key takes 23 characters with quotes and colon, and is followed by a comma.
    ids.push_back(r.out.substr(at + 23, r.out.find(',', at) - at - 23));
    ASSERT_GE(ids.size(), 3u) << r.out;      // the queue, its semaphore, the process table
    for (const std::string &id : ids) {
        ASSERT_FALSE(id.empty());
        EXPECT_NE(id, "-1") << r.out;
        bool live = false;                   // a line of /proc/sysvipc/shm: key, then the id
        // The search begins at the first line break, which skips the heading line. After the last
        // break sscanf meets an empty string and does not return 2, so the loop ends without a
        // match. The limit of 31 leaves room for the closing zero in key.
        for (size_t l = sysv.find('\n'); l != std::string::npos && !live; l = sysv.find('\n', l + 1)) {
            char key[32];
            long shmid = -1;
            live = sscanf(sysv.c_str() + l + 1, "%31s %ld", key, &shmid) == 2 && std::to_string(shmid) == id;
        }
        EXPECT_TRUE(live) << "segment " << id << " is not in /proc/sysvipc/shm";
    }
    tool_result text = tool_run({"rodora-host", "ls"});
    EXPECT_NE(text.out.find("KIND       NAME                                         HELD  SHMID    STATE"),
              std::string::npos) << text.out;
    _ipcqueue_destroy(q);
}

// limits: the system's segment count against kernel.shmmni, the arena's
// blocks in use (a message in flight holds one), and the process slots.
TEST(Speak, limits_show_segments_arena_blocks_and_process_slots)
{
    ipcqueue *q = _ipcqueue_new(nullptr, "LIMITS", 1);
    ASSERT_NE(q, nullptr);
    std::string data(1000, 'm');
    // The message is put in and not taken out, so it still occupies its arena block when the tool
    // counts.
    ASSERT_TRUE(_ipcqueue_enqueue(q, 0, 1, (uint16_t)data.size(), data.data()));
    tool_result r = tool_run({"rodora-host", "--json", "limits"});
    ASSERT_EQ(r.rc, 0) << r.err;
    std::string shmmni = read_file("/proc/sys/kernel/shmmni");
    // The file ends with a line break, which has to go before the number can be placed inside the
    // expected JSON text.
    shmmni.erase(shmmni.find_last_not_of("\n") + 1);
    EXPECT_NE(r.out.find(",\"shmmni\":" + shmmni + ","), std::string::npos) << r.out;
    // Skips the field name plus three characters for its two quotes and colon; stol then stops at
    // the first character that is not a digit. A missing field gives -1, which fails the lower
    // bound of 3 below.
    auto number = [&r](const std::string &field) {
        size_t at = r.out.find("\"" + field + "\":");
        return at == std::string::npos ? -1L : std::stol(r.out.substr(at + field.size() + 3));
    };
    EXPECT_GE(number("segments_in_use"), 3L) << r.out;   // this root's, at least
    EXPECT_LE(number("segments_in_use"), std::stol(shmmni)) << r.out;
    // The exact count of 2 holds while the test process and the tool are the two at work in this
    // root. Another process left running there would break it.
    EXPECT_NE(r.out.find("\"process_slots\":{\"in_use\":2,\"total\":4096,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"arena\":{\"held\":true,\"classes\":[{\"block\":64,"), std::string::npos) << r.out;
    long blocks = 0;
    // Starting from the arena field leaves out counts that stand before it. The in_use values from
    // there on are added up, because the test does not say which block size a message of 1000
    // bytes falls into.
    for (size_t at = r.out.find("\"in_use\":", r.out.find("\"arena\"")); at != std::string::npos;
         at = r.out.find("\"in_use\":", at + 1))
        blocks += std::stol(r.out.substr(at + 9));
    EXPECT_GE(blocks, 1L) << r.out;
    tool_result text = tool_run({"rodora-host", "limits"});
    EXPECT_NE(text.out.find(" in use of " + shmmni + " (kernel.shmmni; ipcs -m -c shows by whom)"),
              std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  process slots:          2 in use of 4096"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  arena blocks in use:    "), std::string::npos) << text.out;
    _ipcqueue_destroy(q);
}
