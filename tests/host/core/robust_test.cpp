// The host against a busy machine and a careless operator: full file
// systems, a lock file that cannot be used, holds a forked child inherits,
// temporaries of killed creators, and a root another user made first.
#include "frame/host.h"
#include "host/seg/arena.h"
#include "host/core/syscall.h"
#include "host/process/process.h"
#include "rodora32.h"
#include "shmfile.h"
#include "testenv.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::string at_root(const char *f) { return test_root() + "/" + f; }

std::vector<std::string> temps()
{
    std::vector<std::string> out;
    for (const std::string &f : root_objects())
        if (f.compare(0, 5, ".new-") == 0)
            out.push_back(f);
    return out;
}

int fail_nospc(int, off_t, off_t) { return ENOSPC; }

// Each creation, with no space to reserve its pages: the host's code for no
// memory, and nothing under the root.
struct create_case {
    const char *what;
    uint16_t (*make)(void);
};
const create_case creations[] = {
    {"pipe", [] { uint16_t h; return DosMakeNmPipe("\\PIPE\\FULL", &h, 0, 1, 61440, 61440, 20480); }},
    {"queue", [] { uint16_t h; return DosCreateQueue(&h, 0, "\\QUEUES\\FULL"); }},
    {"semaphore", [] { uint32_t h; return DosCreateSem(1, &h, "\\SEM\\FULL"); }},
    {"shared segment", [] { uint16_t s; return DosAllocShrSeg(4096, "\\SHAREMEM\\FULL", &s); }},
    {"given segment", [] { uint16_t s; return DosAllocSeg(100, &s, 1); }},
};

TEST(HostFullDisk, each_creation_fails_with_no_memory_when_its_pages_cannot_be_reserved)
{
    ASSERT_EQ(host_attach(), 0);
    for (const create_case &c : creations) {
        auto saved = host_sys.posix_fallocate;
        host_sys.posix_fallocate = fail_nospc;
        EXPECT_EQ(c.make(), HERR_NO_MEMORY) << c.what;
        host_sys.posix_fallocate = saved;
        EXPECT_EQ(root_objects(), std::vector<std::string>{}) << c.what << ": half-made object left";
    }
    host_sys.posix_fallocate = fail_nospc;
    ipcpipe p;
    EXPECT_EQ(_ipcpipe_new(&p, "full", 1, 0, nullptr, 0), nullptr);
    EXPECT_EQ(_ipcqueue_new(nullptr, "full", 1), nullptr);
    host_syscall_set("posix_fallocate", nullptr);
    ipcqueue *q = _ipcqueue_new(nullptr, "fine", 1);
    ASSERT_NE(q, nullptr) << "space again: creation works";
    _ipcqueue_destroy(q);
}

int shm_nomem(int, size_t, int)
{
    errno = ENOMEM;
    return -1;
}
int shm_nospc(int, size_t, int)
{
    errno = ENOSPC;                      // the system's count of segments reached
    return -1;
}

// Each creation, when the system has no room for its segment: code 8 again,
// no file left under the root and no segment left in the system.
TEST(HostFullMemory, each_creation_fails_with_no_memory_when_its_segment_cannot_be_made)
{
    ASSERT_EQ(host_attach(), 0);
    unsigned mine = segments_made_by(getpid());
    for (auto fail : {shm_nomem, shm_nospc}) {
        for (const create_case &c : creations) {
            auto saved = host_sys.shmget;
            host_sys.shmget = fail;
            EXPECT_EQ(c.make(), HERR_NO_MEMORY) << c.what;
            host_sys.shmget = saved;
            EXPECT_EQ(root_objects(), std::vector<std::string>{}) << c.what << ": half-made object left";
            EXPECT_EQ(segments_made_by(getpid()), mine) << c.what << ": segment left";
        }
    }
    host_sys.shmget = shm_nomem;
    EXPECT_EQ(_ipcqueue_new(nullptr, "full", 1), nullptr);
    host_syscall_set("shmget", nullptr);
    ipcqueue *q = _ipcqueue_new(nullptr, "fine", 1);
    ASSERT_NE(q, nullptr) << "room again: creation works";
    _ipcqueue_destroy(q);
}

// The first process of a root makes the live segment; without room it gets
// code 8 and the next one, with room, goes on.
TEST(HostFullMemory, a_process_whose_live_segment_cannot_be_made_fails_and_the_next_attaches)
{
    EXPECT_EQ(reap(spawn([] {
        host_sys.shmget = shm_nomem;
        uint16_t h;
        return DosCreateQueue(&h, 0, "\\QUEUES\\NOROOM") == HERR_NO_MEMORY ? 0 : 1;
    })), 0);
    EXPECT_EQ(reap(spawn([] {
        uint16_t h;
        return DosCreateQueue(&h, 0, "\\QUEUES\\ROOM") == 0 ? 0 : 1;
    })), 0);
}

// A small tmpfs as the root, in a mount namespace of this test alone.
bool small_root(std::string *why)
{
    if (unshare(CLONE_NEWNS) != 0) {
        *why = std::string("unshare: ") + strerror(errno);
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || mount("tmpfs", test_root().c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
        *why = std::string("mount: ") + strerror(errno);
        return false;
    }
    return true;
}

// The files are what a full root refuses: creations fail with code 8 once
// no header file fits (a few dozen, which bounds the segments made).
TEST(HostFullDisk, a_full_tmpfs_root_fails_creations_and_the_process_lives)
{
    int rc = reap(spawn([] {
        std::string why;
        if (!small_root(&why)) {
            fprintf(stderr, "%s\n", why.c_str());
            return 77;
        }
        uint16_t last = 0, h;
        unsigned made = 0;
        for (; made < 256; made++) {     // a bound: each pipe is a segment of the system's
            char name[64];
            snprintf(name, sizeof name, "\\PIPE\\MANY\\%u", made);
            if ((last = DosMakeNmPipe(name, &h, 0, 1, 61440, 61440, 20480)))
                break;
        }
        if (last != HERR_NO_MEMORY || made == 0)
            return 1;
        if (!temps().empty())
            return 2;
        if (_ipcqueue_new(nullptr, "big", 1) != nullptr)   // its arena's file does not fit
            return 3;
        uint16_t sel;
        if (DosAllocSeg(10, &sel, 1) != HERR_NO_MEMORY)
            return 4;
        return 0;
    }), 60000);
    if (rc == 77)
        GTEST_SKIP() << "no tmpfs mount permitted here (the fault-injected case covers the path)";
    EXPECT_EQ(rc, 0) << "128 + 7 is SIGBUS";
}

// The arena's blocks live in its segment, not in the root's file system: on
// a small root every 64 KiB block had can be written to its end, and nothing
// stays held.
TEST(HostFullDisk, the_arena_s_blocks_take_no_room_of_the_root)
{
    int rc = reap(spawn([] {
        std::string why;
        if (!small_root(&why)) {
            fprintf(stderr, "%s\n", why.c_str());
            return 77;
        }
        std::vector<uint16_t> had;
        uint16_t sel;
        while (had.size() < 64 && DosAllocSeg(0, &sel, 1) == 0) {
            void *p;
            if (DosSegAddr(sel, &p))
                return 1;
            memset(p, 0x5A, 65536);      // SIGBUS here if it were a file's pages
            had.push_back(sel);
        }
        if (had.size() != 64)
            return 2;
        for (uint16_t s : had)
            DosFreeSeg(s);
        return host_arena_census(0) == 0 ? 0 : 4;
    }), 60000);
    if (rc == 77)
        GTEST_SKIP() << "no tmpfs mount permitted here";
    EXPECT_EQ(rc, 0) << "128 + 7 is SIGBUS";
}

TEST(HostFullMemory, an_arena_whose_segment_cannot_be_made_refuses_allocations_and_comes_later)
{
    ASSERT_EQ(host_attach(), 0);
    auto saved = host_sys.shmget;
    host_sys.shmget = shm_nomem;
    uint16_t sel;
    EXPECT_EQ(DosAllocSeg(64, &sel, 1), HERR_NO_MEMORY);
    host_sys.shmget = saved;
    EXPECT_EQ(root_objects(), std::vector<std::string>{}) << "a half-made arena left";
    ASSERT_EQ(DosAllocSeg(0, &sel, 1), 0) << "room again: the arena is made";
    void *p;
    ASSERT_EQ(DosSegAddr(sel, &p), 0);
    memset(p, 1, 65536);
    EXPECT_EQ(DosFreeSeg(sel), 0);
    EXPECT_EQ(host_arena_census(0), 0u);
}

// ---- the namespace lock ----
struct lock_case {
    const char *what;
    bool (*spoil)(void);
};
const lock_case spoiled[] = {
    {"a directory", [] { return mkdir(at_root(".lock").c_str(), 0700) == 0; }},
    {"mode 0644", [] {
         int fd = open(at_root(".lock").c_str(), O_CREAT | O_RDWR, 0644);
         return fd >= 0 && fchmod(fd, 0644) == 0 && close(fd) == 0;
     }},
    {"a symbolic link", [] { return symlink("/tmp", at_root(".lock").c_str()) == 0; }},
};

TEST(HostNsLock, a_lock_file_that_cannot_be_locked_fails_the_operation)
{
    for (const lock_case &c : spoiled) {
        std::vector<std::string> before = root_objects();
        int rc = reap(spawn([&] {
            if (!c.spoil())
                return 10;
            uint16_t h;
            uint32_t s;
            if (DosCreateQueue(&h, 0, "\\QUEUES\\L") != HERR_ACCESS_DENIED)
                return 1;
            if (DosCreateSem(1, &s, "\\SEM\\L") != HERR_ACCESS_DENIED)
                return 2;
            if (DosMakeNmPipe("\\PIPE\\L", &h, 0, 1, 61440, 61440, 20480) != HERR_ACCESS_DENIED)
                return 3;
            return 0;
        }));
        EXPECT_EQ(rc, 0) << c.what;
        EXPECT_EQ(root_objects(), before) << c.what << ": created without the lock";
        std::string l = at_root(".lock");
        (void)!rmdir(l.c_str());
        unlink(l.c_str());
    }
}

// The link /proc/self/fd shows for the lock file this process holds open.
std::string held_lock(void)
{
    std::string out;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) {
            char buf[4096];
            std::string p = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
            if (n > 0 && std::string(buf, (size_t)n).find("/.lock") != std::string::npos)
                out = std::string(buf, (size_t)n);
        }
        closedir(d);
    }
    return out;
}

TEST(HostNsLock, a_lock_file_removed_while_in_use_is_made_again_and_used)
{
    uint32_t s1, s2;
    ASSERT_EQ(DosCreateSem(1, &s1, "\\SEM\\A"), 0);
    ASSERT_EQ(held_lock(), at_root(".lock"));
    ASSERT_EQ(unlink(at_root(".lock").c_str()), 0);
    ASSERT_EQ(DosCreateSem(1, &s2, "\\SEM\\B"), 0);
    EXPECT_EQ(held_lock(), at_root(".lock")) << "the removed file still locked";
    struct stat a, b;
    ASSERT_EQ(stat(at_root(".lock").c_str(), &a), 0);
    uint32_t s3;
    ASSERT_EQ(DosCreateSem(1, &s3, "\\SEM\\C"), 0);   // the file made again is kept
    ASSERT_EQ(stat(at_root(".lock").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
}
} // namespace

namespace {
// ---- fork ----
bool all_cloexec(void)
{
    bool ok = true;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) {
            char buf[4096];
            std::string p = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
            if (n <= 0 || std::string(buf, (size_t)n).compare(0, test_root().size(), test_root()) != 0)
                continue;
            int fl = fcntl(atoi(e->d_name), F_GETFD);
            if (fl >= 0 && !(fl & FD_CLOEXEC))
                ok = false;
        }
        closedir(d);
    }
    return ok;
}

TEST(HostFork, a_forked_child_holds_nothing_of_its_parent)
{
    ready_pipe made, running, go;
    pid_t child = 0;
    int tell[2];
    ASSERT_EQ(pipe(tell), 0);
    pid_t parent = spawn([&] {
        uint16_t q, sel, shr;
        uint32_t s;
        if (DosCreateQueue(&q, 0, "\\QUEUES\\F") || DosCreateSem(1, &s, "\\SEM\\F")
            || DosAllocShrSeg(64, "\\SHAREMEM\\F", &shr) || DosAllocSeg(64, &sel, 1))
            return 1;
        if (!all_cloexec())
            return 2;
        // The child drops what it inherited as fork returns in it, before it
        // runs a line of its own: once it says it runs, the drop is done.
        pid_t k = spawn([&] {
            running.signal();
            return go.wait(30000) ? 0 : 1;
        });
        if (write(tell[1], &k, sizeof k) != sizeof k || !running.wait(30000))
            return 3;
        made.signal();
        pause();
        return 0;
    });
    ASSERT_TRUE(made.wait());
    ASSERT_EQ(read(tell[0], &child, sizeof child), (ssize_t)sizeof child);
    kill(parent, SIGKILL);
    EXPECT_EQ(reap(parent), 128 + SIGKILL);
    host_obj_sweep(nullptr, nullptr);
    EXPECT_EQ(root_objects(), std::vector<std::string>{}) << "held by the forked child";
    go.signal();
    kill(child, SIGKILL);                // not ours to reap: it was the parent's
    close(tell[0]);
    close(tell[1]);
}

// ---- temporaries of a creator killed while it built an object ----
int die(int, off_t, off_t)
{
    kill(getpid(), SIGKILL);
    return 0;
}

TEST(HostTemps, a_temporary_of_a_killed_creator_is_removed_at_the_next_create)
{
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(reap(spawn([] {
            host_sys.posix_fallocate = die;
            uint32_t s;
            DosCreateSem(1, &s, "\\SEM\\KILLED");
            return 0;
        })), 128 + SIGKILL);
    // Each killed creator's own create removed the one before it.
    ASSERT_EQ(temps().size(), 1u) << "the last killed creation left its temporary";
    uint32_t s;
    ASSERT_EQ(DosCreateSem(1, &s, "\\SEM\\OTHER"), 0);
    EXPECT_EQ(temps(), std::vector<std::string>{});
}

// Kills the caller once its segment exists and before it is marked removed:
// the one moment at which a segment could outlive its maker.
int made_then_die(int key, size_t size, int flags)
{
    int id = shmget(key, size, flags);
    kill(getpid(), SIGKILL);
    return id;
}

struct killed_make {
    const char *what;
    void (*make)(void);
};
const killed_make killed_makes[] = {
    {"the live segment", [] {
         host_sys.shmget = made_then_die;    // the first process of the root makes it
         host_attach();
     }},
    {"a semaphore", [] {
         uint32_t s;
         host_attach();
         host_sys.shmget = made_then_die;
         DosCreateSem(1, &s, "\\SEM\\KILLED");
     }},
    {"a queue", [] {
         uint16_t h;
         host_attach();
         host_sys.shmget = made_then_die;
         DosCreateQueue(&h, 0, "\\QUEUES\\KILLED");
     }},
    {"the arena", [] {
         uint16_t sel;
         host_attach();
         host_sys.shmget = made_then_die;
         DosAllocSeg(10, &sel, 1);
     }},
};

// The segment a killed creator made is removed by the next process that
// looks, and no other is left: the test process itself never attaches, so
// each child is the first process of the root.
TEST(HostTemps, a_creator_killed_once_its_segment_exists_leaves_no_segment)
{
    for (const killed_make &c : killed_makes) {
        pid_t k = spawn([&] {
            c.make();
            return 0;
        });
        EXPECT_EQ(reap(k), 128 + SIGKILL) << c.what;
        EXPECT_EQ(segments_made_by(k), 1u) << c.what << ": the segment made before the kill";
        EXPECT_EQ(reap(spawn([] {
            uint32_t s;
            return DosCreateSem(1, &s, "\\SEM\\NEXT") == 0 ? 0 : 1;
        })), 0) << c.what;
        EXPECT_EQ(segments_made_by(k), 0u) << c.what << ": left for ever";
        EXPECT_EQ(temps(), std::vector<std::string>{}) << c.what;
    }
    host_obj_sweep(nullptr, nullptr);   // the semaphores the next ones left
    EXPECT_EQ(root_objects(), std::vector<std::string>{});
}

// ---- the default root ----
std::string root_in_child(const char *host, const char *xdg, std::string *why)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    int rc = reap(spawn([&] {
        if (host)
            setenv("RODORA_HOST", host, 1);
        else
            unsetenv("RODORA_HOST");
        if (xdg)
            setenv("XDG_RUNTIME_DIR", xdg, 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        int root;
        uint16_t r = host_root(&root);
        std::string out = std::to_string(r) + "\n" + host_root_path() + "\n" + host_root_why();
        return write(fds[1], out.data(), out.size()) == (ssize_t)out.size() ? 0 : 1;
    }));
    close(fds[1]);
    char buf[8192];
    ssize_t n = rc == 0 ? read(fds[0], buf, sizeof buf) : 0;
    close(fds[0]);
    std::string all(buf, n > 0 ? (size_t)n : 0);
    size_t a = all.find('\n'), b = all.find('\n', a + 1);
    if (a == std::string::npos || b == std::string::npos)
        return "";
    *why = all.substr(b + 1);
    return all.substr(0, a) + " " + all.substr(a + 1, b - a - 1);
}

TEST(HostRoot, the_user_runtime_directory_is_used_when_it_is_ours_and_closed)
{
    std::string xdg = test_root() + "/run", why;
    ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
    EXPECT_EQ(root_in_child(nullptr, xdg.c_str(), &why), "0 " + xdg + "/rodora");
    EXPECT_EQ(why, "");
    ASSERT_EQ(chmod(xdg.c_str(), 0755), 0);   // open to others: not the login's directory
    std::string shm = "/dev/shm/rodora-" + std::to_string(geteuid());
    bool had = access(shm.c_str(), F_OK) == 0;
    std::string got = root_in_child(nullptr, xdg.c_str(), &why);
    EXPECT_EQ(got.substr(got.find(' ') + 1), shm);
    if (!had)
        rmdir(shm.c_str());              // made by this test alone: leave the machine as it was
}

struct refusal {
    const char *what;
    const char *cause;
    bool (*make)(const std::string &path);
};
const refusal refusals[] = {
    {"open to all", "mode 0777: group or others may enter",
     [](const std::string &p) { return mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 0777) == 0; }},
    {"a file", "not a directory", [](const std::string &p) {
         int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0600);
         return fd >= 0 && close(fd) == 0;
     }},
};

void expect_refused(const std::string &p, const char *what, const char *cause)
{
    std::string why;
    EXPECT_EQ(root_in_child(p.c_str(), nullptr, &why), "5 " + p) << what;
    EXPECT_EQ(why, "root " + p + " refused: " + cause) << what;
}

TEST(HostRoot, a_refused_root_says_which_root_and_why)
{
    int i = 0;
    for (const refusal &r : refusals) {
        std::string p = test_root() + "/r" + std::to_string(i++);
        if (!r.make(p)) {
            ADD_FAILURE() << r.what << ": cannot set up (" << strerror(errno) << ")";
            continue;
        }
        expect_refused(p, r.what, r.cause);
    }
    std::string why;
    EXPECT_EQ(root_in_child("rel/root", nullptr, &why), "87 rel/root");
    EXPECT_EQ(why, "root rel/root refused: relative path");
}

// Only root may give a directory to another user, so the case needs root.
TEST(HostRoot, a_root_owned_by_another_user_is_refused_with_its_owner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory to another user (uid 1001)";
    std::string p = test_root() + "/other";
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << strerror(errno);
    ASSERT_EQ(chown(p.c_str(), 1001, 1001), 0) << strerror(errno);
    expect_refused(p, "another user's", "owned by uid 1001");
}
} // namespace
