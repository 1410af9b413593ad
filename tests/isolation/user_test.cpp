// Another Linux user, pointed at our root, reaches none of our objects: not
// through the library, not through the host services, not through the files
// themselves, even when the root lets others pass. Needs a root process to
// act as the second user; skipped otherwise.
#include "frame/host.h"
#include "host/core/errors.h"
#include "iso.h"
#include "rodora32.h"
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const char *const PIPE_NAME = "\\PIPE\\VOK\\ISO.PIP";
const char *const QUEUE_NAME = "\\QUEUES\\VOK\\ISO.QUE";
const char *const SEM_NAME = "\\SEM\\VOK\\ISO.SEM";
const char *const SEG_NAME = "\\SHAREMEM\\ISO";

// What every file under the root holds, with its mode.
std::map<std::string, std::string> snapshot()
{
    std::map<std::string, std::string> s;
    for (auto &[rel, mode] : iso_tree(test_root()))
        s[rel] = std::to_string(mode) + ":" + iso_file(test_root() + "/" + rel);
    return s;
}

// The second user's attempts; each bit of the result is one that got through.
int intrude(uint16_t sel)
{
    if (!iso_become_other())
        return 0x4000;
    int through = 0;
    ipcpipe *p = _ipcpipe_new(nullptr, "ISO", 0, 1, nullptr, 0);
    if (p && (_ipcpipe_open(p) & 0xFF))
        through |= 1;
    if (p)
        _ipcpipe_destroy(p);
    ipcqueue q;
    if (_ipcqueue_new(&q, "ISO", 0)) {
        through |= 2;
        _ipcqueue_enqueue(&q, 0, 9, 4, "evil");
    }
    uint16_t h, action, owner;
    uint32_t hsem;
    void *addr;
    if (DosOpen(PIPE_NAME, &h, &action, 0, 0, 1, 1 | 0x40, 0) != HERR_ACCESS_DENIED)
        through |= 4;
    if (DosOpenQueue(&owner, &h, QUEUE_NAME) != HERR_ACCESS_DENIED)
        through |= 8;
    if (DosOpenSem(&hsem, SEM_NAME) != HERR_ACCESS_DENIED)
        through |= 16;
    if (DosSegAddr(sel, &addr) == 0)
        through |= 32;
    uint16_t mine;
    if (DosAllocSeg(64, &mine, 1) == 0)
        through |= 64;
    if (DosGetShrSeg(SEG_NAME, &mine) != HERR_ACCESS_DENIED)
        through |= 256;
    if (DosAllocShrSeg(64, SEG_NAME, &mine) == 0)
        through |= 512;
    for (auto &[rel, mode] : iso_tree(test_root())) {
        int fd = open((test_root() + "/" + rel).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && S_ISREG(mode))
            through |= 128;
        if (fd >= 0)
            close(fd);
    }
    return through;
}

TEST(Isolation, another_user_can_neither_open_nor_attach_nor_write_our_objects)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as a second user";
    ready_pipe up, done;
    uint16_t given = 0;
    int sel_fd[2];
    ASSERT_EQ(pipe(sel_fd), 0);
    pid_t owner = spawn([&] {
        ipcpipe *p = _ipcpipe_new(nullptr, "ISO", 1, 0, nullptr, 0);
        ipcqueue q;
        uint16_t shr;
        void *shrbase;
        if (!p || !_ipcqueue_new(&q, "ISO", 1) || !_ipcqueue_enqueue(&q, 0, 7, 5, "mine") ||
            DosAllocShrSeg(64, SEG_NAME, &shr) || DosSegAddr(shr, &shrbase))
            return 1;
        memcpy(shrbase, "shared", 7);
        host_qresult r;
        uint16_t length, element = 0;
        uint32_t address;
        uint8_t prio;
        if (DosPeekQueue(q.hqueue, &r, &length, &address, &element, 1, &prio, q.hsem))
            return 2;                            // the given segment's selector, to aim at
        uint16_t sel = (uint16_t)address;
        (void)!write(sel_fd[1], &sel, 2);
        up.signal();
        if (!done.wait(30000))
            return 3;
        char buf[8];
        bool intact = _ipcqueue_dequeue(&q, &length, buf) == 7 && length == 5 && !strcmp(buf, "mine") &&
                      _ipcqueue_empty(&q) && !strcmp((char *)shrbase, "shared");
        DosFreeSeg(shr);
        _ipcqueue_destroy(&q);
        _ipcpipe_destroy(p);
        return intact ? 0 : 4;
    });
    ASSERT_TRUE(up.wait());
    ASSERT_EQ(read(sel_fd[0], &given, 2), 2);
    close(sel_fd[0]);
    close(sel_fd[1]);
    auto before = snapshot();
    ASSERT_GE(before.size(), 7u);   // process table, lock, pipe, queue, semaphore, arena, segment
    EXPECT_EQ(reap(spawn([&] { return intrude(given); })), 0) << "the root is closed to others";
    EXPECT_EQ(snapshot(), before);
    // Even a root that lets others pass (as a mistaken chmod would) keeps
    // the objects: the host refuses it, and every file is the owner's alone.
    ASSERT_EQ(chmod(test_root().c_str(), 0711), 0);
    int rc = reap(spawn([&] { return intrude(given); }));
    ASSERT_EQ(chmod(test_root().c_str(), 0700), 0);
    EXPECT_EQ(rc, 0) << "the root lets others pass";
    EXPECT_EQ(snapshot(), before);
    done.signal();
    EXPECT_EQ(reap(owner), 0) << "the owner's message is intact and alone";
}

TEST(Isolation, a_root_owned_by_another_user_is_refused_and_nothing_is_created)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory to another user";
    std::string dir = test_root() + "/theirs";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), ISO_OTHER, ISO_OTHER), 0);
    pid_t k = spawn([&] {
        setenv("RODORA_HOST", dir.c_str(), 1);
        host_pidinfo pi;
        ipcqueue q;
        int bad = DosGetPID(&pi) != HERR_ACCESS_DENIED;
        bad |= (_ipcpipe_new(nullptr, "X", 1, 0, nullptr, 0) != nullptr) << 1;
        bad |= (_ipcqueue_new(&q, "X", 1) != nullptr) << 2;
        uint16_t sel;
        bad |= (DosAllocSeg(64, &sel, 1) == 0) << 3;
        return bad;
    });
    EXPECT_EQ(reap(k), 0);
    EXPECT_TRUE(iso_tree(dir).empty());
}
} // namespace
