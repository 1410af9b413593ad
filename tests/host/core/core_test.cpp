// The host core: processes and their liveness, the root, names, named
// objects and their reclamation, the service table.
#include "frame/host.h"
#include "host/admin.h"
#include "host/process/process.h"
#include "fault.h"
#include "testenv.h"
#include <algorithm>
#include <fcntl.h>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {
// The children report through one pipe and then stay alive until told to go, because an id only
// has to be unique among processes living at the same time. One that exited early could hand its
// id to a later one and fail the test for no reason.
TEST(HostProcess, ids_are_unique_among_live_processes)
{
    host_pidinfo me;
    ASSERT_EQ(DosGetPID(&me), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ready_pipe go;
    std::vector<pid_t> kids;
    for (int i = 0; i < 24; i++)
        kids.push_back(spawn([&] {
            host_pidinfo pi;
            if (DosGetPID(&pi) != 0)
                return 1;
            // A pipe write of at most PIPE_BUF bytes is atomic, so the records of 24 concurrent
            // writers do not mix and the parent can read them one whole record at a time.
            if (write(fds[1], &pi, sizeof pi) != sizeof pi)
                return 2;
            go.wait(10000);              // stay alive until all have reported
            return 0;
        }));
    // Seeded with the parent's own id, so a child given that id fails the insert just as two
    // children sharing one would.
    std::set<uint16_t> seen = {me.pid};
    for (size_t i = 0; i < kids.size(); i++) {
        host_pidinfo pi;
        ASSERT_EQ(read(fds[0], &pi, sizeof pi), (ssize_t)sizeof pi);
        EXPECT_NE(pi.pid, 0);
        EXPECT_EQ(pi.ppid, me.pid);
        EXPECT_EQ(pi.tid, 1);
        EXPECT_TRUE(seen.insert(pi.pid).second) << "pid " << pi.pid << " given twice";
    }
    // All children wait on the same pipe, so one signal is sent for each of them.
    for (size_t i = 0; i < kids.size(); i++)
        go.signal();
    for (pid_t k : kids)
        EXPECT_EQ(reap(k), 0);
    close(fds[0]);
    close(fds[1]);
}

TEST(HostProcess, a_killed_process_is_seen_dead_and_its_id_can_return)
{
    ASSERT_EQ(host_attach(), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t k = spawn([&] {
        if (host_attach() != 0)
            return 1;
        uint32_t t = host_self_token();
        (void)!write(fds[1], &t, sizeof t);
        // The child must still be running when the parent asks about its token; the parent's read
        // returns only once the token is written, and from then on only the kill ends the child.
        pause();
        return 0;
    });
    uint32_t token = 0;
    ASSERT_EQ(read(fds[0], &token, sizeof token), (ssize_t)sizeof token);
    EXPECT_TRUE(host_proc_alive(token));
    EXPECT_TRUE(host_proc_alive(host_self_token()));
    kill(k, SIGKILL);
    // SIGKILL is 9, so the expected status is 137. Reaping comes before the liveness check, so the
    // child is gone entirely and not a zombie.
    EXPECT_EQ(reap(k), 128 + SIGKILL);
    EXPECT_FALSE(host_proc_alive(token));
    EXPECT_FALSE(host_proc_alive(0));
    close(fds[0]);
    close(fds[1]);
}

TEST(HostProcess, threads_get_small_ids_and_share_the_process_id)
{
    host_pidinfo main_pi, t1, t2;
    ASSERT_EQ(DosGetPID(&main_pi), 0);
    std::thread a([&] { DosGetPID(&t1); });
    a.join();
    // Starts only after the first thread was joined, so the differing tids checked below also show
    // that an ended thread's id is not handed straight to the next one.
    std::thread b([&] { DosGetPID(&t2); });
    b.join();
    EXPECT_EQ(main_pi.tid, 1);
    EXPECT_EQ(t1.pid, main_pi.pid);
    EXPECT_EQ(t2.pid, main_pi.pid);
    EXPECT_NE(t1.tid, 1);
    EXPECT_NE(t2.tid, 1);
    EXPECT_NE(t1.tid, t2.tid);
}

// The root is refused unless it is ours alone; nothing is created in it then.
TEST(HostRoot, refused_when_open_to_others_or_not_a_directory)
{
    std::string base = test_root() + "/roots";
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    struct root_case {
        const char *name;
        int mode;                        // -1: a symlink to a good dir, -2: a file
    } cases[] = {{"group", 0750}, {"others", 0705}, {"link", -1}, {"file", -2}};
    // The link's target is itself an acceptable 0700 directory, so only the link can be the reason
    // for the refusal.
    ASSERT_EQ(mkdir((base + "/good").c_str(), 0700), 0);
    for (const root_case &c : cases) {
        std::string dir = base + "/" + c.name;
        if (c.mode == -1)
            ASSERT_EQ(symlink((base + "/good").c_str(), dir.c_str()), 0);
        else if (c.mode == -2)
            ASSERT_EQ(close(creat(dir.c_str(), 0600)), 0);
        else {
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            // The umask applies to mkdir but not to chmod: under umask 077 a mkdir with 0750 would
            // give 0700, an acceptable root, and the case would test nothing.
            ASSERT_EQ(chmod(dir.c_str(), (mode_t)c.mode), 0);
        }
        pid_t k = spawn([&] {
            // Set in the child alone, so the test process and the later cases keep their own root.
            setenv("RODORA_HOST", dir.c_str(), 1);
            host_pidinfo pi;
            return DosGetPID(&pi) == HERR_ACCESS_DENIED ? 0 : 1;
        });
        EXPECT_EQ(reap(k), 0) << c.name;
        if (c.mode >= 0) {
            struct stat st;
            EXPECT_NE(stat((dir + "/.procs").c_str(), &st), 0) << c.name;
        }
    }
    // Had the link been followed, the process table would have appeared in its target, which the
    // loop does not look at.
    EXPECT_NE(access((base + "/good/.procs").c_str(), F_OK), 0);
}

TEST(HostRoot, a_missing_root_is_created_private)
{
    std::string dir = test_root() + "/fresh";
    pid_t k = spawn([&] {
        setenv("RODORA_HOST", dir.c_str(), 1);
        host_pidinfo pi;
        return DosGetPID(&pi);
    });
    ASSERT_EQ(reap(k), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir + "/.procs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HostNames, are_checked_folded_and_never_become_paths)
{
    char norm[HOST_NAMELEN];
    EXPECT_EQ(host_name_norm("\\pipe\\Vok\\a.pip", "\\PIPE\\", norm), 0);
    EXPECT_STREQ(norm, "\\PIPE\\VOK\\A.PIP");
    EXPECT_EQ(host_name_norm("\\QUEUES\\x", "\\PIPE\\", norm), HERR_FILE_NOT_FOUND);
    EXPECT_EQ(host_name_norm("\\PIPE\\", "\\PIPE\\", norm), HERR_INVALID_NAME);
    EXPECT_EQ(host_name_norm("\\PIPE\\a\nb", "\\PIPE\\", norm), HERR_INVALID_NAME);
    // This name lacks the prefix too, yet the answer expected is the invalid-name code and not the
    // not-found one: the length outranks the prefix.
    EXPECT_EQ(host_name_norm(std::string(300, 'A').c_str(), "\\PIPE\\", norm), HERR_INVALID_NAME);
    EXPECT_EQ(host_name_norm(nullptr, "\\PIPE\\", norm), HERR_INVALID_NAME);

    // These names are accepted, not refused. What keeps them harmless is the file name made from
    // them: a fixed length, with hex digits after the first two characters, so no slash or dot
    // gets through.
    const char *hostile[] = {"\\PIPE\\..\\..\\etc\\passwd", "\\PIPE\\/tmp/x", "\\PIPE\\a/../../b"};
    for (const char *n : hostile) {
        ASSERT_EQ(host_name_norm(n, "\\PIPE\\", norm), 0);
        char file[HOST_FILE_MAX];
        host_name_file(HOST_KIND_PIPE, norm, file);
        EXPECT_EQ(strlen(file), HOST_FILE_LEN);
        EXPECT_EQ(std::count_if(file + 2, file + HOST_FILE_LEN, isxdigit), (long)HOST_FILE_LEN - 2);
    }
    char a[HOST_FILE_MAX], b[HOST_FILE_MAX];
    host_name_file(HOST_KIND_PIPE, "\\PIPE\\A", a);
    host_name_file(HOST_KIND_PIPE, "\\PIPE\\B", b);
    EXPECT_STRNE(a, b);
}

// Wraps create and open in the namespace lock, which the tests also take around each release.
// Every object has the same name, kind and size, so the calls of one test meet on one object.
struct obj_fixture : testing::Test {
    char norm[HOST_NAMELEN] = "\\PIPE\\TEST\\OBJ";
    // Copies "hello" with its terminating zero, 6 bytes, to offset 4000 of the 8192, where a
    // second handle can look for it.
    static void init(void *base, void *arg) { memcpy((char *)base + 4000, arg, 6); }
    uint16_t create(host_obj *o)
    {
        host_nslock_take();
        uint16_t rc = host_obj_create(HOST_KIND_PIPE, 1, norm, 8192, init, (void *)"hello", o);
        host_nslock_release();
        return rc;
    }
    uint16_t open(host_obj *o, uint16_t version = 1)
    {
        host_nslock_take();
        uint16_t rc = host_obj_open(HOST_KIND_PIPE, version, norm, o);
        host_nslock_release();
        return rc;
    }
};

TEST_F(obj_fixture, create_is_exclusive_and_the_last_release_removes_the_name)
{
    host_obj a, b, c;
    ASSERT_EQ(create(&a), 0);
    EXPECT_EQ(create(&c), HERR_ALREADY_EXISTS);
    ASSERT_EQ(open(&b), 0);
    EXPECT_STREQ((char *)b.base + 4000, "hello");
    // The object was created with version 1, so asking for version 2 fails on the format although
    // the name exists. As c never holds anything, it is not released.
    EXPECT_EQ(open(&c, 2), HERR_BAD_FORMAT);
    EXPECT_TRUE(host_obj_others_hold(&a));
    host_nslock_take();
    host_obj_release(&a);
    host_nslock_release();
    // b still holds the object, so the first release leaves its file in place; only b's release
    // empties the root.
    EXPECT_EQ(root_objects().size(), 1u);
    host_nslock_take();
    host_obj_release(&b);
    host_nslock_release();
    EXPECT_TRUE(root_objects().empty());
}

TEST_F(obj_fixture, what_a_killed_holder_left_is_reclaimed)
{
    // A child that creates the object, says so, and waits to be killed.
    auto holder = [&] {
        ready_pipe made;
        pid_t k = spawn([&] {
            host_obj x;
            if (create(&x) != 0)
                return 1;
            made.signal();
            pause();
            return 0;
        });
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda must
        // return the pid.
        EXPECT_TRUE(made.wait());
        return k;
    };
    auto kill_it = [](pid_t k) {
        kill(k, SIGKILL);
        reap(k);
    };

    pid_t k = holder();
    host_obj o;
    ASSERT_EQ(open(&o), 0);
    host_obj_close(&o);
    kill_it(k);
    EXPECT_EQ(root_objects().size(), 1u);   // nobody has looked yet
    // Opening is what notices that the last holder is dead: it reports the name as missing and
    // removes the file left behind.
    EXPECT_EQ(open(&o), HERR_FILE_NOT_FOUND);
    EXPECT_TRUE(root_objects().empty());

    kill_it(holder());
    ASSERT_EQ(create(&o), 0);            // a stale name is no obstacle
    host_nslock_take();
    host_obj_release(&o);
    host_nslock_release();

    k = holder();
    EXPECT_EQ(host_obj_sweep(nullptr, nullptr), 0u);   // held: kept
    kill_it(k);
    // The sweep returns how many objects it removed: 0 above while the holder lived, 1 now that it
    // is dead.
    EXPECT_EQ(host_obj_sweep(nullptr, nullptr), 1u);
    EXPECT_TRUE(root_objects().empty());
}

// Returns 7 because the built-in DosSleep(0) returns 0, so the result tells which of the two ran.
uint16_t sleep_says_7(uint32_t) { return 7; }

TEST(HostTable, entries_are_replaced_by_name_and_restored_together)
{
    void *old = host_service_set("DosSleep", (void *)sleep_says_7);
    EXPECT_NE(old, nullptr);
    EXPECT_EQ(DosSleep(0), 7);
    EXPECT_EQ(host_service_get("DosSleep"), (void *)sleep_says_7);
    EXPECT_EQ(host_service_set("NoSuchService", (void *)sleep_says_7), nullptr);
    // A null name puts the whole table back, so DosSleep(0) gives 0 again.
    host_service_set(nullptr, nullptr);
    EXPECT_EQ(DosSleep(0), 0);
    // Arms the second call only: the three calls below give 0, 95, 0, and all three are counted.
    fault_arm("DosSleep", 2, 95);
    EXPECT_EQ(DosSleep(0), 0);
    EXPECT_EQ(DosSleep(0), 95);
    EXPECT_EQ(DosSleep(0), 0);
    EXPECT_EQ(fault_calls("DosSleep"), 3u);
    // With the last argument true the fault stays on from the first call until the reset, so two
    // calls in a row give 95.
    fault_arm("DosSleep", 1, 95, true);
    EXPECT_EQ(DosSleep(0), 95);
    EXPECT_EQ(DosSleep(0), 95);
    fault_reset();
    EXPECT_EQ(DosSleep(0), 0);
}
} // namespace
