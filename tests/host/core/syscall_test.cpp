// The host's own Linux calls failing one at a time: every error branch of
// object creation, opening, segment making and the namespace lock gives a
// host code for the errno (the right one) and leaves no file, no segment and
// no descriptor behind.
#include "frame/host.h"
#include "host/admin.h"
#include "host/core/core.h"
#include "host/core/syscall.h"
#include "host/process/process.h"
#include "shmfile.h"
#include "sysfault.h"
#include "testenv.h"
#include <atomic>
#include <cerrno>
#include <linux/futex.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/shm.h>
#include <unistd.h>

namespace {
int refuse_shmget(int, size_t, int)
{
    errno = EACCES;
    return -1;
}

TEST(HostSyscalls, an_entry_is_replaced_by_name_and_a_null_name_puts_all_back)
{
    void *own = host_syscall_get("shmget");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(host_syscall_set("shmget", (void *)refuse_shmget), own);
    EXPECT_EQ(host_sys.shmget(1, 4096, 0), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(host_syscall_set("no such call", (void *)refuse_shmget), nullptr);
    host_syscall_set("shmget", nullptr);
    EXPECT_EQ(host_syscall_get("shmget"), own) << "a null entry is the call's own";
    host_syscall_set("shmget", (void *)refuse_shmget);
    host_syscall_set(nullptr, nullptr);
    EXPECT_EQ(host_syscall_get("shmget"), own);
    unsigned n = 0;
    while (host_syscall_name(n))
        EXPECT_NE(host_syscall_get(host_syscall_name(n++)), nullptr);
    EXPECT_GE(n, 16u);
}

// The errno each walk fails with, and the host code it must come back as.
struct err_case {
    int e;
    uint16_t code;
};
const err_case errs[] = {
    {ENOSPC, HERR_NO_MEMORY},
    {EDQUOT, HERR_NO_MEMORY},
    {ENOMEM, HERR_NO_MEMORY},
    {EACCES, HERR_ACCESS_DENIED},
    {EMFILE, HERR_TOO_MANY_OPEN},
};

// A removal that fails leaves a name no one holds, which the sweep takes
// (a walk of its own below); the segment's removal mark is the call that
// lets a segment end with its users and has no branch of its own.
constexpr const char *SPARED = "unlinkat,shmctl";

struct make_case {
    const char *what;
    uint16_t (*make)(uint32_t *h);
    void (*undo)(uint32_t h);
};
const make_case makes[] = {
    {"semaphore", [](uint32_t *h) { return DosCreateSem(1, h, "\\SEM\\WALK"); },
     [](uint32_t h) { DosCloseSem(h); }},
    {"queue",
     [](uint32_t *h) {
         uint16_t q;
         uint16_t rc = DosCreateQueue(&q, 0, "\\QUEUES\\WALK");
         *h = q;
         return rc;
     },
     [](uint32_t h) { DosCloseQueue((uint16_t)h); }},
    {"pipe",
     [](uint32_t *h) {
         uint16_t p;
         uint16_t rc = DosMakeNmPipe("\\PIPE\\WALK", &p, 0, 1, 4096, 4096, 1000);
         *h = p;
         return rc;
     },
     [](uint32_t h) { DosClose((uint16_t)h); }},
    {"shared segment",
     [](uint32_t *h) {
         uint16_t s;
         uint16_t rc = DosAllocShrSeg(4096, "\\SHAREMEM\\WALK", &s);
         *h = s;
         return rc;
     },
     [](uint32_t h) { DosFreeSeg((uint16_t)h); }},
};

// One run of a walk: the code is the one for the errno, or the failed call
// was one the operation may do without (a look that cannot tell, a retry),
// and either way nothing is left once the object is closed.
struct walk {
    unsigned runs = 0, refused = 0;
};

void check_run(walk *w, const char *what, const err_case &c, unsigned n, uint16_t rc,
               const leftovers &before)
{
    const char *f = sysfault_fired();
    if (!f)
        return;
    w->runs++;
    w->refused += rc == c.code;
    EXPECT_TRUE(rc == c.code || rc == HERR_OK)
        << what << ", errno " << c.e << " at call " << n << " (" << f << "): code " << rc;
    leftovers now = left_now();
    EXPECT_EQ(now, before) << what << ", errno " << c.e << " at call " << n << " (" << f
                           << "): " << describe(now) << " against " << describe(before);
}

TEST(HostSyscallFaults, object_creation_fails_each_call_with_its_code_and_leaves_nothing)
{
    ASSERT_EQ(host_attach(), 0);
    for (const make_case &m : makes) {
        uint32_t h;
        ASSERT_EQ(m.make(&h), 0) << m.what;   // the kind's first use is done before the walk
        m.undo(h);
        const leftovers before = left_now();
        for (const err_case &c : errs) {
            walk w;
            sysfault_loop(nullptr, c.e, [&](unsigned n) {
                uint32_t o = 0;
                uint16_t rc = m.make(&o);
                sysfault_reset();        // closing is not walked here
                if (rc == HERR_OK)
                    m.undo(o);
                check_run(&w, m.what, c, n, rc, before);
            }, SPARED);
            EXPECT_GE(w.runs, 5u) << m.what << ": the walk failed few calls";
            EXPECT_GT(w.refused, 0u) << m.what << ", errno " << c.e << ": no failure came back";
        }
    }
}

struct open_case {
    const char *what;
    uint16_t (*make)(uint32_t *h);
    uint16_t (*open)(uint32_t *h);
    void (*undo)(uint32_t h);
    uint16_t gone;                       // the kind's code for an object that is not there
};
const open_case opens[] = {
    {"semaphore", [](uint32_t *h) { return DosCreateSem(1, h, "\\SEM\\OPEN"); },
     [](uint32_t *h) { return DosOpenSem(h, "\\SEM\\OPEN"); }, [](uint32_t h) { DosCloseSem(h); },
     HERR_SEM_NOT_FOUND},
    {"shared segment",
     [](uint32_t *h) {
         uint16_t s;
         uint16_t rc = DosAllocShrSeg(4096, "\\SHAREMEM\\OPEN", &s);
         *h = s;
         return rc;
     },
     [](uint32_t *h) {
         uint16_t s;
         uint16_t rc = DosGetShrSeg("\\SHAREMEM\\OPEN", &s);
         *h = s;
         return rc;
     },
     [](uint32_t h) { DosFreeSeg((uint16_t)h); }, HERR_FILE_NOT_FOUND},
};

// The segment an object's file names cannot be reached, for any reason but
// room: to the opener the object is gone. A header that cannot be read is
// not one of ours.
bool open_may_say(const open_case &o, const char *failed, int e, uint16_t rc)
{
    bool segment = strcmp(failed, "shmat") == 0 || strcmp(failed, "shmctl") == 0;
    if (segment && e != ENOMEM && e != ENOSPC && e != EDQUOT)
        return rc == o.gone;
    if (strcmp(failed, "pread") == 0)
        return rc == HERR_BAD_FORMAT;
    return false;
}

TEST(HostSyscallFaults, opening_fails_each_call_with_its_code_and_leaves_nothing)
{
    ASSERT_EQ(host_attach(), 0);
    for (const open_case &o : opens) {
        uint32_t made;
        ASSERT_EQ(o.make(&made), 0) << o.what;
        const leftovers before = left_now();
        for (const err_case &c : errs) {
            walk w;
            sysfault_loop(nullptr, c.e, [&](unsigned n) {
                uint32_t h = 0;
                uint16_t rc = o.open(&h);
                sysfault_reset();
                if (rc == HERR_OK)
                    o.undo(h);
                const char *f = sysfault_fired();
                if (f && rc != c.code && rc != HERR_OK) {
                    EXPECT_TRUE(open_may_say(o, f, c.e, rc))
                        << o.what << ", errno " << c.e << " at call " << n << " (" << f
                        << "): code " << rc;
                    rc = HERR_OK;        // checked here; what is left is checked below
                }
                check_run(&w, o.what, c, n, rc, before);
            }, "unlinkat");              // an open marks no segment removed
            EXPECT_GE(w.runs, 3u) << o.what;
            EXPECT_GT(w.refused, 0u) << o.what << ", errno " << c.e;
        }
        o.undo(made);
    }
}

// 0 for none, else 1 + the entry's place in the table.
uint32_t entry_index(const char *name)
{
    for (unsigned i = 0; name && host_syscall_name(i); i++)
        if (strcmp(host_syscall_name(i), name) == 0)
            return i + 1;
    return 0;
}

// "errno E at call N (entry)", for a run whose failed entry a child told.
std::string where(int e, unsigned n, uint32_t entry)
{
    return "errno " + std::to_string(e) + " at call " + std::to_string(n) + " ("
           + (entry ? host_syscall_name(entry - 1) : "none") + ")";
}

// The arena is made once per root by its first user, and held by each
// process that uses it: every run is a fresh child, the root's first user.
// What a child made and did not mark removed outlives it, so its segments
// are counted after it ends.
TEST(HostSyscallFaults, the_arena_is_made_or_refused_with_its_code_leaving_nothing)
{
    ASSERT_EQ(host_attach(), 0);
    const leftovers before = left_now();
    for (const err_case &c : errs) {
        unsigned refused = 0;
        for (unsigned n = 1;; n++) {
            int st;
            std::vector<uint32_t> r = in_child([&] {
                if (host_attach() != 0)  // the child's own slot and lock file first
                    return std::vector<uint32_t>{};
                host_nslock_take();
                host_nslock_release();
                uint8_t flags[HOST_TRACE_FLAGS];
                host_trace_flags(flags); // the trace's file, opened once by any first call
                unsigned fds = left_now().fds;
                sysfault_arm(nullptr, n, c.e, SPARED);
                uint16_t sel;
                uint16_t rc = DosAllocSeg(64, &sel, 1);
                uint32_t fired = entry_index(sysfault_fired());
                sysfault_reset();
                if (rc == HERR_OK)
                    DosFreeSeg(sel);
                else
                    host_arena_forget();     // a retry for the reason may have attached it
                return std::vector<uint32_t>{rc, fired, fds, left_now().fds, (uint32_t)getpid()};
            }, &st);
            ASSERT_EQ(st, 0);
            ASSERT_EQ(r.size(), 5u);
            std::string at = where(c.e, n, r[1]);
            EXPECT_EQ(segments_made_by((pid_t)r[4]), 0u) << at;
            // A made arena stays for its dead maker's hold, complete (a temporary
            // would be a half-made one): the sweep takes it.
            for (const std::string &o : root_objects())
                EXPECT_EQ(o[0], HOST_KIND_ARENA) << at << ": " << o;
            host_obj_sweep(nullptr, nullptr);
            EXPECT_EQ(left_now(), before) << at;
            if (!r[1])
                break;
            // The allocation retries the attach to learn why it failed; when
            // the retry attaches, the allocation says no memory.
            EXPECT_TRUE(r[0] == c.code || r[0] == HERR_NO_MEMORY || r[0] == HERR_OK)
                << at << ": code " << r[0];
            refused += r[0] != HERR_OK;
            if (r[0] != HERR_OK) {
                EXPECT_EQ(r[2], r[3]) << at << ", code " << r[0] << ": descriptor left";
            }
        }
        EXPECT_GT(refused, 0u) << "errno " << c.e;
    }
}

// A process's first call opens the root, takes the namespace lock and makes
// or attaches the root's process table. Each run is a fresh child of a test
// process that never touched the host; a failed first call leaves what a
// later one needs (the root's and the lock's descriptors), so after it a
// call without faults must work and hold what a fault-free child holds.
TEST(HostSyscallFaults, the_first_call_opens_root_lock_and_table_or_says_why_leaving_nothing)
{
    if (access((test_root() + "/.procs").c_str(), F_OK) == 0)
        GTEST_SKIP() << "the root was used before this test: run it alone, as ctest does";
    auto first = [](unsigned n, int e) {
        return in_child([&] {
            if (n)
                sysfault_arm(nullptr, n, e, SPARED);
            uint16_t rc = host_attach();
            uint32_t fired = entry_index(sysfault_fired());
            sysfault_reset();
            uint16_t again = host_attach();
            return std::vector<uint32_t>{rc, fired, again, left_now().fds, (uint32_t)getpid()};
        });
    };
    std::vector<uint32_t> clean = first(0, 0);
    ASSERT_EQ(clean.size(), 5u);
    ASSERT_EQ(clean[0], 0u);
    for (const err_case &c : errs) {
        unsigned refused = 0, n = 1;
        for (;; n++) {
            std::vector<uint32_t> r = first(n, c.e);
            ASSERT_EQ(r.size(), 5u);
            std::string at = where(c.e, n, r[1]);
            EXPECT_EQ(segments_made_by((pid_t)r[4]), 0u) << at;
            EXPECT_EQ(root_objects(), std::vector<std::string>{}) << at;
            if (!r[1])
                break;
            EXPECT_TRUE(r[0] == c.code || r[0] == HERR_OK) << at << ": code " << r[0];
            refused += r[0] == c.code;
            EXPECT_EQ(r[2], 0u) << at << ": no second try";
            EXPECT_EQ(r[3], clean[3]) << at << ": descriptors";
        }
        EXPECT_GT(refused, 0u) << "errno " << c.e;
        EXPECT_GE(n, 10u) << "errno " << c.e << ": the first call made few calls";
    }
}

// A name whose removal failed, at creation or at the last close, is one no
// live process holds: the sweep takes it, and no segment or descriptor stays.
TEST(HostSyscallFaults, a_failed_removal_leaves_only_what_the_sweep_takes)
{
    ASSERT_EQ(host_attach(), 0);
    for (const make_case &m : makes) {
        uint32_t h;
        ASSERT_EQ(m.make(&h), 0) << m.what;
        m.undo(h);
        const leftovers before = left_now();
        unsigned runs = sysfault_loop("unlinkat", EIO, [&](unsigned n) {
            uint32_t o = 0;
            if (m.make(&o) == HERR_OK)
                m.undo(o);
            sysfault_reset();
            host_obj_sweep(nullptr, nullptr);
            leftovers now = left_now();
            EXPECT_EQ(now, before) << m.what << ", removal " << n << " failed: " << describe(now);
        });
        EXPECT_GE(runs, 2u) << m.what << ": a creation and a close remove names";
    }
}
} // namespace

namespace {
std::atomic<unsigned> wakes_dropped;
long (*kernel_futex)(uint32_t *, int, uint32_t, const struct timespec *);

// The writer's wake-ups never reach the kernel; its waits do.
long drop_wakes(uint32_t *word, int op, uint32_t val, const struct timespec *tp)
{
    if ((op & FUTEX_CMD_MASK) == FUTEX_WAKE) {
        wakes_dropped++;
        return 0;
    }
    return kernel_futex(word, op, val, tp);
}
} // namespace

// A wake-up that never comes costs the sleeping owner one of its slices,
// never a message: the writer goes on writing until at least one of its
// wakes of a sleeping owner was lost, and the owner (a child, so that a
// hang is caught) gets every message in order.
TEST(HostSyscallFaults, a_lost_wake_up_costs_the_owner_a_slice_not_a_message)
{
    const char *name = "\\QUEUES\\T\\LOSTWAKE.QUE";
    ready_pipe ready;
    pid_t owner = spawn([&] {
        uint16_t h;
        if (DosCreateQueue(&h, 0, name))
            return 1;
        ready.signal();
        for (uint32_t want = 1;; want++) {
            host_qresult r;
            uint16_t len;
            uint32_t v;
            uint8_t prio;
            if (DosReadQueue(h, &r, &len, &v, 0, 0, &prio, 0))
                return 2;
            if (v == 0)
                return 0;
            if (v != want)
                return 3;
        }
    });
    ASSERT_TRUE(ready.wait());
    uint16_t pid, q;
    ASSERT_EQ(DosOpenQueue(&pid, &q, name), 0);
    kernel_futex = (decltype(kernel_futex))host_syscall_set("futex", (void *)drop_wakes);
    bool written = true;
    for (uint32_t i = 1; i <= 100 && !wakes_dropped.load() && written; i++) {
        usleep(20000);                       // time for the owner to fall asleep
        written = DosWriteQueue(q, 0, 0, i, 0) == 0;
    }
    written = written && DosWriteQueue(q, 0, 0, 0, 0) == 0;   // the end
    host_syscall_set("futex", nullptr);
    EXPECT_TRUE(written);
    EXPECT_GT(wakes_dropped.load(), 0u) << "the owner never slept: nothing was tried";
    EXPECT_EQ(reap(owner), 0) << "1: create, 2: read, 3: out of order, -1: hung";
    EXPECT_EQ(DosCloseQueue(q), 0);
}
