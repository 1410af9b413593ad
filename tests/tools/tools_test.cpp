// The tools as a user runs them: the collecting server with clients one
// after another, a client killed in the middle of a record, the admin
// tool's view of live objects and its clean-up after a killed process.
#include "run_tool.h"
#include "testenv.h"
#include "common/tool.h"
#include <rodora32.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <random>
#include <signal.h>
#include <unistd.h>

namespace {
// Names with a leading dot are left out, which drops the . and .. entries too. The rest is sorted
// because readdir gives no particular order. A directory that cannot be opened gives an empty
// list.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

// Three clients send to one collector in turn, and each connection must end up in its own
// directory with its own data. The options set the record order: text is record 1, the file record
// 2 and the number record 3.
TEST(Tools, collector_keeps_what_each_client_sent_byte_for_byte)
{
    std::string dir = scratch_dir(), out = dir + "/collected";
    pid_t col = tool_start({"rodora-collect", "--channel", "31", "--out", out}, dir + "/col.out",
                           dir + "/col.err");
    ASSERT_TRUE(await_listening("00031.PIP"));
    // Two large files surround an empty one, so a record without data is tested between full ones.
    // The seeds differ, so data stored under the wrong client would be noticed.
    const size_t sizes[3] = {100000, 0, 70001};
    for (unsigned i = 0; i < 3; i++) {
        std::string f = dir + "/send" + std::to_string(i);
        write_file(f, random_bytes(sizes[i], i + 1));
        tool_result r = tool_run({"rodora-send", "--channel", "31", "--text", "0x1001=client " + std::to_string(i),
                                  "--file", "0x2000=" + f, "--number", "0x1002=255:16", "--sysinfo"});
        ASSERT_EQ(r.rc, 0) << r.err;
    }
    ASSERT_TRUE(await_listening("00031.PIP"));   // the last connection is kept whole
    kill(col, SIGTERM);
    EXPECT_EQ(reap(col), 0);
    EXPECT_EQ(count_of(read_file(dir + "/col.out"), "connection "), 3u);
    ASSERT_EQ(entries(out).size(), 3u);
    for (unsigned i = 0; i < 3; i++) {
        // Connections are counted from 1 and the clients here from 0, hence the added one.
        std::string c = connection_dir(out, i + 1);
        ASSERT_FALSE(c.empty());
        EXPECT_EQ(read_file(c + "/record-2-0x2000.bin"), read_file(dir + "/send" + std::to_string(i)));
        // Text and number records are stored with their closing zero byte: "client 0" has 8
        // characters and gives a file of 9 bytes. The number 255 in base 16 arrives as the text
        // ff, also with its zero. The file record above gets nothing added.
        EXPECT_EQ(read_file(c + "/record-1-0x1001.bin"), "client " + std::to_string(i) + std::string(1, '\0'));
        EXPECT_EQ(read_file(c + "/record-3-0x1002.bin"), std::string("ff") + '\0');
        std::string j = read_file(c + "/records.jsonl");
        // One line for each record: three come from the text, file and number, and the rest from
        // --sysinfo. A connection that ends well adds no closing line, so the word cut must not
        // appear either.
        EXPECT_EQ(count_of(j, "\n"), 7u);
        EXPECT_NE(j.find("\"name\":\"SVC_MODNAME\",\"text\":\"" + tool_path("rodora-send") + "\""), std::string::npos);
        EXPECT_EQ(j.find("cut"), std::string::npos);
    }
    // The collector was stopped by SIGTERM and has to remove its pipe on the way out. In the
    // root's object names, a pipe is told by its first letter.
    for (const std::string &o : root_objects())
        EXPECT_NE(o[0], 'p') << "the collector left its pipe: " << o;
}

// The client is written with the library itself because a broken record is needed, one that
// promises more than it delivers. The collector must keep the bytes that came, mark the record and
// still exit with 0.
TEST(Tools, collector_marks_a_client_killed_inside_a_record_as_cut_short)
{
    std::string dir = scratch_dir(), out = dir + "/collected";
    pid_t col = tool_start({"rodora-collect", "--channel", "32", "--out", out, "--once"}, dir + "/col.out",
                           dir + "/col.err");
    ASSERT_TRUE(await_listening("00032.PIP"));
    ready_pipe sent;
    pid_t client = spawn([&] {
        ipcpipe ch;
        // The result is tested in its low byte alone, so whatever stands in the higher bits has no
        // say in whether the call succeeded.
        if (!(_svc_new(&ch, 1, 0, 32, nullptr, 0) & 0xFF) || !(_svc_open(&ch) & 0xFF))
            return 1;
        _svc_wrtext(&ch, 0x1001, "first", 5);
        // The lowest byte comes first: a0 86 01 00 is 0x000186a0, or 100,000, and 00 30 is type
        // 0x3000, shown as 12288 in the output. The length counts these 8 bytes too, so the record
        // would need 99,992 more.
        const unsigned char hdr[8] = {0xa0, 0x86, 0x01, 0x00, 0x00, 0x30, 0x00, 0x00};  // 100,000 bytes
        static unsigned char body[80000];
        _svc_wrraw(&ch, hdr, 8);
        // Sends 80,000 of the 99,992 bytes that the header calls for, so the record is still open
        // when the client dies.
        _svc_wrraw(&ch, body, sizeof body);   // more than the buffer: most reaches the pipe
        sent.signal();
        pause();
        return 0;
    });
    ASSERT_TRUE(sent.wait());
    // Gives the collector time to take bytes from the pipe before the kill. How many arrive is not
    // fixed, so the checks below compare the file with the log and use bounds in place of an exact
    // count.
    usleep(100000);
    kill(client, SIGKILL);
    EXPECT_EQ(reap(client), 128 + SIGKILL);
    EXPECT_EQ(reap(col), 0);
    std::string c = connection_dir(out, 1);
    std::string j = read_file(c + "/records.jsonl");
    // The text "first" has 5 characters and 6 bytes with its zero; with the header of 8 bytes the
    // length is 14. So len counts the header and arrived does not.
    EXPECT_NE(j.find("{\"seq\":1,\"type\":4097,\"len\":14,\"file\":\"record-1-0x1001.bin\",\"arrived\":6}"), std::string::npos) << j;
    EXPECT_NE(j.find("\"seq\":2,\"type\":12288,\"len\":100000,\"file\":\"record-2-0x3000.bin\",\"arrived\":"),
              std::string::npos) << j;
    EXPECT_NE(j.find("{\"end\":\"cut short\"}\n"), std::string::npos);
    // The number in the log must equal the size of the stored file. It must be above 0, and below
    // 99,992, the size of a complete body.
    size_t got = read_file(c + "/record-2-0x3000.bin").size();
    EXPECT_NE(j.find("\"arrived\":" + std::to_string(got) + ",\"cut\":true}"), std::string::npos) << j;
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, 100000u - 8);
    EXPECT_NE(read_file(dir + "/col.out").find("cut short"), std::string::npos);
}

// The pipe belongs to the collector and the queue to the test process, so the listing has two
// owners to keep apart. The collector's entry must show one pipe and no queue.
TEST(Tools, host_ls_shows_a_live_pipe_and_a_queue_with_what_waits)
{
    std::string dir = scratch_dir();
    pid_t col = tool_start({"rodora-collect", "--channel", "33", "--out", dir + "/c"}, dir + "/col.out",
                           dir + "/col.err");
    ASSERT_TRUE(await_listening("00033.PIP"));
    ipcqueue *q = _ipcqueue_new(nullptr, "LSQ", 1);
    ASSERT_NE(q, nullptr);
    // Two elements are put in and none is taken out, which is why 2 is expected in the JSON and in
    // the text form.
    ASSERT_TRUE(_ipcqueue_enqueue_raw(q, 0, 1, 0, 0));
    ASSERT_TRUE(_ipcqueue_enqueue_raw(q, 0, 2, 0, 0));
    // Here --json follows the command, while other tests put it in front; both places must work.
    tool_result r = tool_run({"rodora-host", "ls", "--json"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("\"kind\":\"pipe\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"name\":\"\\\\PIPE\\\\VOK\\\\KLOZHIGH\\\\00033.PIP\",\"held\":true"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"state\":\"listening\",\"bytes_waiting\":0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"name\":\"\\\\QUEUES\\\\VOK\\\\LSQ.QUE\",\"held\":true"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"elements_waiting\":2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"program\":\"" + tool_path("rodora-collect") + "\""), std::string::npos) << r.out;
    // What a process created shows among what it holds.
    EXPECT_NE(r.out.find("\"held\":{\"pipes\":1,\"queues\":0,\"semaphores\":0,\"shared_segments\":0,"
                         "\"other\":0},\"objects\":[{\"kind\":\"pipe\",\"name\":\"\\\\PIPE\\\\VOK\\\\KLOZHIGH\\\\00033.PIP\"}]"),
              std::string::npos) << r.out;
    tool_result text = tool_run({"rodora-host", "ls"});
    EXPECT_NE(text.out.find("2 elements waiting"), std::string::npos) << text.out;
    _ipcqueue_destroy(q);
    // SIGINT, the signal of Ctrl-C, is an orderly stop for the collector and gives exit 0, as
    // SIGTERM does.
    kill(col, SIGINT);
    EXPECT_EQ(reap(col), 0);
}

// The killed process leaves a pipe, a queue and a message still waiting in it. One clean must
// remove them all, including what belongs to them, and name the pipe and the queue in its output.
TEST(Tools, clean_after_a_killed_process_leaves_an_empty_root)
{
    ready_pipe ready;
    pid_t holder = spawn([&] {
        ipcqueue *q = _ipcqueue_new(nullptr, "LEFT", 1);
        ipcpipe *p = _ipcpipe_new(nullptr, "LEFT", 1, 0, nullptr, 0);
        if (!q || !p || !_ipcqueue_enqueue(q, 0, 1, 5, "hello"))
            return 1;
        // Sent after all three calls have succeeded, so the kill cannot strike while the objects
        // are still half made.
        ready.signal();
        pause();
        return 0;
    });
    ASSERT_TRUE(ready.wait());
    kill(holder, SIGKILL);
    EXPECT_EQ(reap(holder), 128 + SIGKILL);
    // Checks first that something was left behind. Without this the empty root at the end would
    // prove nothing.
    EXPECT_FALSE(root_objects().empty());
    tool_result r = tool_run({"rodora-host", "clean"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("removed"), std::string::npos);
    EXPECT_NE(r.out.find("\\QUEUES\\VOK\\LEFT.QUE"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\\PIPE\\VOK\\LEFT"), std::string::npos) << r.out;
    EXPECT_TRUE(root_objects().empty());
    EXPECT_EQ(tool_run({"rodora-host", "ls"}).out.find("pipe "), std::string::npos);
}

TEST(Tools, queue_round_trip_between_two_processes)
{
    std::string dir = scratch_dir();
    // With --count 2 the server ends by itself after the second message. The reap below thus waits
    // until both were received, and the output file is complete when it is read.
    pid_t srv = tool_start({"rodora-queue", "serve", "trip", "--count", "2"}, dir + "/q.out", dir + "/q.err");
    ASSERT_TRUE(await_object("TRIP.QUE"));
    // The length is given as 4 to the string. The escape \x02 ends at the z, which is no
    // hexadecimal digit. Since the data has control bytes, the server shows it in hexadecimal,
    // while the plain text is shown in quotes.
    write_file(dir + "/bin", std::string("\x01\x02zz", 4));
    EXPECT_EQ(tool_run({"rodora-queue", "send", "trip", "--request", "7", "--priority", "2", "--text", "hi there"}).rc, 0);
    // Sent without a request number or priority, so both are expected to show as 0.
    EXPECT_EQ(tool_run({"rodora-queue", "send", "trip", "--file", dir + "/bin"}).rc, 0);
    EXPECT_EQ(reap(srv), 0);
    std::string o = read_file(dir + "/q.out");
    EXPECT_NE(o.find("request 7, priority 2, length 8: \"hi there\""), std::string::npos) << o;
    EXPECT_NE(o.find("request 0, priority 0, length 4: 01 02 7a 7a"), std::string::npos) << o;
}

TEST(Tools, trace_switches_on_shows_calls_and_switches_off)
{
    ASSERT_EQ(tool_run({"rodora-host", "trace", "on"}).rc, 0);
    // Run for its side effect: listing the processes makes the DosQProcStatus call that the trace
    // must then show. It has to come after tracing is switched on.
    tool_run({"rodora-host", "ps"});
    tool_result on = tool_run({"rodora-host", "--json", "trace", "show"});
    EXPECT_NE(on.out.find("{\"on\":true"), std::string::npos) << on.out;
    EXPECT_NE(on.out.find("\"name\":\"DosQProcStatus\""), std::string::npos) << on.out;
    ASSERT_EQ(tool_run({"rodora-host", "trace", "off"}).rc, 0);
    EXPECT_NE(tool_run({"rodora-host", "trace", "show"}).out.find("tracing is off"), std::string::npos);
}

TEST(Tools, every_tool_helps_and_refuses_bad_use_on_stderr)
{
    for (const char *t : {"rodora-collect", "rodora-send", "rodora-queue", "rodora-host"}) {
        tool_result h = tool_run({t, "--help"});
        EXPECT_EQ(h.rc, 0) << t;
        EXPECT_NE(h.out.find("usage:"), std::string::npos) << t;
        EXPECT_NE(h.out.find("example:"), std::string::npos) << t;
        tool_result bad = tool_run({t, "--no-such-option"});
        EXPECT_NE(bad.rc, 0) << t;
        EXPECT_FALSE(bad.err.empty()) << t;
    }
    // No collector listens on channel 34, so the error has to name the pipe it looked for, with
    // the channel padded to five digits. 70000 is above the 16-bit limit of 65535, and base 37 is
    // one more than ten digits and 26 letters can serve.
    struct {
        std::vector<std::string> argv;
        const char *says;
    } cases[] = {
        {{"rodora-send", "--channel", "34", "--text", "1=x"}, "\\PIPE\\VOK\\KLOZHIGH\\00034.PIP"},
        {{"rodora-send", "--channel", "70000"}, "--channel"},
        {{"rodora-send", "--channel", "1", "--number", "1=5:37"}, "--number"},
        {{"rodora-queue", "send", "absent", "--text", "x"}, "absent: "},
        {{"rodora-host", "trace", "maybe"}, "trace"},
    };
    for (const auto &c : cases) {
        tool_result r = tool_run(c.argv);
        EXPECT_NE(r.rc, 0) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    tool_result q = tool_run({"rodora-queue", "send", "absent", "--text", "x"});
    EXPECT_NE(q.err.find("(code 343)"), std::string::npos) << q.err;
}

TEST(Tools, json_strings_escape_control_bytes_and_broken_utf8)
{
    struct {
        std::string in, want;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\x01\n\x1f\x7f", 4), "\"\\u0001\\u000a\\u001f\\u007f\""},
        {"h\xc3\xa9", "\"h\xc3\xa9\""},
        {"\xff\xc3", "\"\\udcff\\udcc3\""},
        {"\xc3\xbf", "\"\xc3\xbf\""},              // the character U+00FF itself
        {"\xc0\xaf", "\"\\udcc0\\udcaf\""},         // overlong
        {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},   // a surrogate
        {std::string("z\0z", 3), "\"z\\u0000z\""},
    };
    for (const auto &c : cases) {
        std::string out;
        // The length is passed along because the input may contain zero bytes: the last case is 3
        // bytes long and would end after its first z if read as a C string.
        json_str(out, c.in.data(), c.in.size());
        EXPECT_EQ(out, c.want);
    }
}

TEST(Tools, collector_decodes_environment_process_status_and_trace)
{
    std::string dir = scratch_dir(), out = dir + "/collected";
    setenv("RODORA_TOOLTEST", "a=b\x01", 1);
    ASSERT_EQ(tool_run({"rodora-host", "trace", "on"}).rc, 0);
    pid_t col = tool_start({"rodora-collect", "--channel", "35", "--out", out, "--once"}, dir + "/col.out",
                           dir + "/col.err");
    ASSERT_TRUE(await_listening("00035.PIP"));
    tool_result r = tool_run({"rodora-send", "--channel", "35", "--env", "--procstatus", "--trace"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(reap(col), 0);
    // Removed again so that programs started later by this test process do not inherit it.
    unsetenv("RODORA_TOOLTEST");
    std::string j = read_file(connection_dir(out, 1) + "/records.jsonl");
    // One line for each of the three options --env, --procstatus and --trace, in which the
    // collector has decoded the contents and not just stored them.
    EXPECT_EQ(count_of(j, "\n"), 3u) << j;
    EXPECT_NE(j.find("{\"name\":\"RODORA_TOOLTEST\",\"value\":\"a=b\\u0001\"}"), std::string::npos) << j;
    EXPECT_NE(j.find("\"program\":\"" + tool_path("rodora-send") + "\",\"args\":[\"" + tool_path("rodora-send")
                     + "\",\"--channel\",\"35\""), std::string::npos) << j;
    // The sender takes the process status while it is connected, so the collector is in it as a
    // live process that holds its pipe.
    EXPECT_NE(j.find("\"program\":\"" + tool_path("rodora-collect") + "\",\"held\":{\"pipes\":1"), std::string::npos) << j;
    EXPECT_NE(j.find("\"name\":\"SVC_TRACE\",\"trace\":{\"version\":1,"), std::string::npos) << j;
    EXPECT_NE(j.find("\"name\":\"DosQProcStatus\"}"), std::string::npos) << j;
    EXPECT_EQ(j.find("malformed"), std::string::npos) << j;
}
