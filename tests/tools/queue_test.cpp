// The queue server ended by a stop signal, over and over: each time it
// closes its queue and the queue's semaphore, so nothing is left behind
// held by no one. And a message it took but could not show is said.
#include "run_tool.h"
#include "testenv.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace {
// Queue and semaphore files left under the root.
std::vector<std::string> queue_files()
{
    std::vector<std::string> left;
    for (const std::string &f : root_objects())
        if (f[0] == 'q' || f[0] == 's')
            left.push_back(f);
    return left;
}
} // namespace

TEST(Queue, a_server_stopped_by_a_signal_leaves_no_queue_or_semaphore)
{
    std::string dir = scratch_dir();
    const int sigs[3] = {SIGTERM, SIGINT, SIGHUP};
    for (int run = 0; run < 24; run++) {
        pid_t srv = tool_start({"rodora-queue", "serve", "stops"}, dir + "/q.out", dir + "/q.err");
        ASSERT_TRUE(await_object("STOPS.QUE")) << "run " << run;
        if (run % 2) {                   // a message in flight on every other run
            EXPECT_EQ(tool_run({"rodora-queue", "send", "stops", "--text", "m"}).rc, 0);
        }
        kill(srv, sigs[run % 3]);
        EXPECT_EQ(reap(srv), 0) << "run " << run << ": " << read_file(dir + "/q.err");
        EXPECT_EQ(queue_files(), std::vector<std::string>{}) << "run " << run << ", signal " << sigs[run % 3];
    }
}

TEST(Queue, a_server_that_cannot_show_a_message_says_it_is_lost_and_stops)
{
    std::string dir = scratch_dir();
    pid_t srv = tool_start({"rodora-queue", "serve", "full"}, dir + "/q.out", dir + "/q.err", [] {
        int fd = open("/dev/full", O_WRONLY);
        if (fd < 0 || dup2(fd, 1) < 0)
            _exit(125);
    });
    ASSERT_TRUE(await_object("FULL.QUE"));
    EXPECT_EQ(tool_run({"rodora-queue", "send", "full", "--text", "first"}).rc, 0);
    EXPECT_EQ(reap(srv), 1);
    std::string err = read_file(dir + "/q.err");
    EXPECT_NE(err.find("message 1: lost: standard output cannot be written: no space left on device"),
              std::string::npos) << err;
    EXPECT_EQ(queue_files(), std::vector<std::string>{});
}
