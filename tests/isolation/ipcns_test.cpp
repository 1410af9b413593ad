// A process in another IPC namespace than the root's objects (a container
// that shares the root's directory but not its IPC namespace) cannot reach a
// segment of the root: every creation and open tells it so with a code of
// its own, in place of "not found" for objects that exist; and what lives in
// the root's namespace goes on. Needs root (unshare of CLONE_NEWIPC).
#include "frame/host.h"
#include "host/core/errors.h"
#include "host/process/process.h"
#include "iso.h"
#include "rodora32.h"
#include <cerrno>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace {
// Empty when this process may have an IPC namespace of its own, else why not.
std::string cannot_unshare()
{
    if (geteuid() != 0)
        return "needs root for an IPC namespace of its own";
    int rc = -2;
    std::vector<uint32_t> w = in_child([] {
        return std::vector<uint32_t>{unshare(CLONE_NEWIPC) == 0 ? 0u : (uint32_t)errno};
    }, &rc);
    if (rc != 0 || w.size() != 1)
        return "the probe child did not report";
    return w[0] ? std::string("unshare(CLONE_NEWIPC) refused: ") + strerror((int)w[0]) : "";
}

struct ns_case {
    const char *what;
    std::function<uint16_t()> call;      // in the other namespace: the host's code
};

TEST(IpcNamespace, every_creation_and_open_from_another_namespace_says_so)
{
    std::string why = cannot_unshare();
    if (!why.empty())
        GTEST_SKIP() << why;
    // The root's objects, in this (the root's) namespace.
    uint16_t pipe_h = 0, queue_h = 0, sel = 0;
    uint32_t sem = 0;
    ASSERT_EQ(DosMakeNmPipe("\\PIPE\\VOK\\NS.PIP", &pipe_h, 0, 1, 61440, 61440, 20480), 0);
    ASSERT_EQ(DosCreateQueue(&queue_h, 0, "\\QUEUES\\VOK\\NS.QUE"), 0);
    ASSERT_EQ(DosCreateSem(1, &sem, "\\SEM\\VOK\\NS.SEM"), 0);
    ASSERT_EQ(DosAllocShrSeg(100, "\\SHAREMEM\\NS", &sel), 0);
    const ns_case cases[] = {
        {"open of an existing pipe", [] {
             uint16_t h, action;
             return DosOpen("\\PIPE\\VOK\\NS.PIP", &h, &action, 0, 0, 1, 0x41, 0);
         }},
        {"creation of a pipe", [] {
             uint16_t h;
             return DosMakeNmPipe("\\PIPE\\VOK\\OTHER.PIP", &h, 0, 1, 61440, 61440, 20480);
         }},
        {"open of an existing queue", [] {
             uint16_t pid, h;
             return DosOpenQueue(&pid, &h, "\\QUEUES\\VOK\\NS.QUE");
         }},
        {"creation of a queue", [] {
             uint16_t h;
             return DosCreateQueue(&h, 0, "\\QUEUES\\VOK\\OTHER.QUE");
         }},
        {"open of an existing semaphore", [] {
             uint32_t s;
             return DosOpenSem(&s, "\\SEM\\VOK\\NS.SEM");
         }},
        {"creation of a semaphore", [] {
             uint32_t s;
             return DosCreateSem(1, &s, "\\SEM\\VOK\\OTHER.SEM");
         }},
        {"open of an existing shared segment", [] {
             uint16_t s;
             return DosGetShrSeg("\\SHAREMEM\\NS", &s);
         }},
        {"creation of a shared segment", [] {
             uint16_t s;
             return DosAllocShrSeg(100, "\\SHAREMEM\\OTHER", &s);
         }},
        {"a giveable segment", [] {
             uint16_t s;
             return DosAllocSeg(100, &s, SEG_GIVEABLE);
         }},
    };
    for (const ns_case &c : cases) {
        SCOPED_TRACE(c.what);
        int rc = -2;
        std::vector<uint32_t> w = in_child([&] {
            if (unshare(CLONE_NEWIPC) != 0)
                return std::vector<uint32_t>{};
            return std::vector<uint32_t>{c.call()};
        }, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(w, std::vector<uint32_t>{HERR_OTHER_IPC_NAMESPACE});
    }
    // The library's own results, with the words the tools print.
    int rc = -2;
    std::vector<uint32_t> w = in_child([] {
        if (unshare(CLONE_NEWIPC) != 0)
            return std::vector<uint32_t>{};
        ipcpipe p{};
        ipcqueue q{};
        return std::vector<uint32_t>{_ipcpipe_new(&p, "NS", 0, 1, nullptr, 0) != nullptr,
                                     _ipcpipe_open(&p) & 0xFFu,
                                     _ipcqueue_new(&q, "NS", 0) == nullptr};
    }, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(w, (std::vector<uint32_t>{1, 0, 1}));
    EXPECT_NE(std::string(host_strerror(HERR_OTHER_IPC_NAMESPACE))
                  .find("the root's objects live in another IPC namespace; processes of one root must "
                        "share one (for containers: --ipc=container:NAME or a shared pod)"),
              std::string::npos);
    // Here, in the root's namespace, the pipe is reached as ever.
    rc = -2;
    w = in_child([] {
        uint16_t h, action;
        return std::vector<uint32_t>{DosOpen("\\PIPE\\VOK\\NS.PIP", &h, &action, 0, 0, 1, 0x41, 0)};
    }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(w, std::vector<uint32_t>{HERR_PIPE_BUSY}) << "the server is not listening: busy";
    DosClose(pipe_h);
    DosCloseQueue(queue_h);
    DosCloseSem(sem);
    DosFreeSeg(sel);
}

// Once no process of the root's namespace holds the root, a process of
// another namespace may take it over: the old segments ended with their
// users, and a table of its own is made there.
TEST(IpcNamespace, a_root_nobody_holds_is_taken_over_from_another_namespace)
{
    std::string why = cannot_unshare();
    if (!why.empty())
        GTEST_SKIP() << why;
    // ctest runs each test in a process of its own, which has not used the root.
    ASSERT_EQ(host_self_pid(), 0) << "this process holds the root: run the test alone";
    int rc = -2;
    std::vector<uint32_t> w = in_child([] {
        uint16_t h;                      // a process of this namespace, which ends
        return std::vector<uint32_t>{DosMakeNmPipe("\\PIPE\\VOK\\GONE.PIP", &h, 0, 1, 61440, 61440, 20480)};
    }, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(w, std::vector<uint32_t>{0});
    w = in_child([] {
        if (unshare(CLONE_NEWIPC) != 0)
            return std::vector<uint32_t>{};
        uint16_t h;
        return std::vector<uint32_t>{DosMakeNmPipe("\\PIPE\\VOK\\GONE.PIP", &h, 0, 1, 61440, 61440, 20480)};
    }, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(w, std::vector<uint32_t>{0});
}
} // namespace
