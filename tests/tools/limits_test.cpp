// The system's limits in the tools' words: a creation refused for want of
// shared memory keeps its code (8) and a second line names the limit that
// was reached, with its value. Once through the host's shmget fault point,
// once for real: the collector in a private IPC namespace whose count of
// segments (kernel.shmmni) leaves room for the process table alone.
#include "run_tool.h"
#include "testenv.h"
#include "common/tool.h"
#include "frame/codes.h"
#include "host/core/core.h"
#include "host/core/syscall.h"
#include <rodora32.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace {
std::string sysctl_value(const char *name)
{
    std::string v = read_file(std::string("/proc/sys/kernel/") + name);
    while (!v.empty() && (v.back() == '\n' || v.back() == ' '))
        v.pop_back();
    return v;
}

int fake_errno;
int failing_shmget(int, size_t, int)
{
    errno = fake_errno;
    return -1;
}

// What tool_fail prints for code on stderr.
std::string fail_words(const char *what, uint16_t code)
{
    std::string path = scratch_dir() + "/err";
    fflush(stderr);
    int saved = dup(2), fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    tool_fail(what, code);
    fflush(stderr);
    dup2(saved, 2);
    close(fd);
    close(saved);
    return read_file(path);
}

struct limit_case {
    int e;                               // what shmget says
    std::string said;                    // the second line names this ("": no second line)
};

TEST(ToolLimits, a_refused_segment_keeps_code_8_and_names_the_limit)
{
    ipcpipe warm{};                      // the process table exists before the fault
    ASSERT_NE(_ipcpipe_new(&warm, "warm", 1, 0, nullptr, 0), nullptr);
    tool_name = "rodora-collect";
    const limit_case cases[] = {
        {ENOSPC, "the system's shared memory segments are all in use (kernel.shmmni = "
                     + sysctl_value("shmmni") + "; `ipcs -m -c` shows by whom)"},
        {ENOMEM, "the system has no memory left for another shared memory segment"},
        {EINVAL, ""},                    // a small segment: no limit to name
    };
    auto real = host_sys.shmget;
    for (const limit_case &c : cases) {
        SCOPED_TRACE(c.e);
        fake_errno = c.e;
        host_sys.shmget = failing_shmget;
        ipcpipe p{};
        bool made = _ipcpipe_new(&p, "lim", 1, 0, nullptr, 0) != nullptr;
        host_sys.shmget = real;
        EXPECT_FALSE(made);
        std::string err = fail_words("channel 1: cannot create its pipe", HERR_NO_MEMORY);
        std::string first = "rodora-collect: channel 1: cannot create its pipe: out of memory (code 8)\n";
        EXPECT_EQ(err, first + (c.said.empty() ? "" : "rodora-collect: " + c.said + "\n"));
    }
    // A later failure of another kind says nothing of the limits.
    EXPECT_EQ(fail_words("x", HERR_FILE_NOT_FOUND).find("kernel."), std::string::npos);
    _ipcpipe_destroy(&warm);
}

// In the child, before the collector runs: an IPC namespace of its own
// with room for one segment, and a fresh root.
std::string private_ipc(const std::string &root)
{
    if (unshare(CLONE_NEWIPC) != 0)
        return std::string("unshare(CLONE_NEWIPC): ") + strerror(errno);
    int fd = open("/proc/sys/kernel/shmmni", O_WRONLY);
    bool set = fd >= 0 && write(fd, "1\n", 2) == 2;
    if (fd >= 0)
        close(fd);
    if (!set)
        return std::string("kernel.shmmni in the namespace: ") + strerror(errno);
    if (setenv("RODORA_HOST", root.c_str(), 1) != 0)
        return "setenv";
    return "";
}

TEST(ToolLimits, the_collector_names_kernel_shmmni_when_the_count_is_reached)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: an IPC namespace of its own and its kernel.shmmni";
    int rc = -2;
    std::vector<uint32_t> w = in_child([] {
        std::string why = private_ipc(scratch_dir());
        return std::vector<uint32_t>{why.empty() ? 1u : 0u};
    }, &rc);
    if (rc != 0 || w != std::vector<uint32_t>{1})
        GTEST_SKIP() << "a private IPC namespace with its own kernel.shmmni is refused here";
    std::string dir = scratch_dir(), root = dir + "/root";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    pid_t col = tool_start({"rodora-collect", "--channel", "45", "--out", dir + "/out"}, dir + "/col.out",
                           dir + "/col.err", [&] {
                               std::string why = private_ipc(root);
                               if (!why.empty()) {
                                   fprintf(stderr, "%s\n", why.c_str());
                                   _exit(125);
                               }
                           });
    EXPECT_EQ(reap(col, 20000), TOOL_FAILED);
    std::string err = read_file(dir + "/col.err");
    EXPECT_NE(err.find("rodora-collect: channel 45 (\\PIPE\\VOK\\KLOZHIGH\\00045.PIP): cannot create its pipe: "
                       "out of memory (code 8)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("rodora-collect: the system's shared memory segments are all in use (kernel.shmmni = 1; "
                       "`ipcs -m -c` shows by whom)\n"),
              std::string::npos)
        << err;
}
} // namespace
