// The host's process-status data and its trace facility, called directly.
#include "fault.h"
#include "frame/host.h"
#include "host/core/errors.h"
#include "host/core/core.h"
#include "host/info/trace.h"
#include "sysinfo_parse.h"
#include "testenv.h"
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {
// One area shared by the tests and overwritten by each request. Its size must stay below 65,536,
// because the call takes the length as 16 bits.
std::vector<unsigned char> status_buf(65280);

// The parser gets the whole area and finds the end of the data itself; that length is handed back
// through used when the caller asks for it.
std::vector<ps_process> status(size_t *used = nullptr)
{
    std::vector<ps_process> v;
    size_t n = 0;
    EXPECT_EQ(DosQProcStatus(status_buf.data(), (uint16_t)status_buf.size()), 0);
    EXPECT_TRUE(parse_procstatus(status_buf.data(), status_buf.size(), &v, &n));
    if (used)
        *used = n;
    return v;
}

uint16_t self_pid()
{
    host_pidinfo pi{};
    EXPECT_EQ(DosGetPID(&pi), 0);
    return pi.pid;
}

// Searches by the system's process id, not the host's. The result points into v, so it is valid
// only until v is changed or assigned again.
const ps_process *child_of(const std::vector<ps_process> &v, pid_t lpid)
{
    for (const ps_process &p : v)
        if (p.lpid == (uint32_t)lpid)
            return &p;
    return nullptr;
}

// One nonzero flag byte is enough to start recording, whichever it is. Each call replaces all
// flags.
void trace_on(bool on)
{
    uint8_t flags[HOST_TRACE_FLAGS] = {};
    flags[7] = on ? 0x20 : 0;
    ASSERT_EQ(host_trace_set(flags), 0);
}

// With a 16-byte header and 40-byte records, the default length holds exactly 1,630 records. The
// request is itself a recorded call: it is missing from its own data but appears in the next trace
// if recording is on.
tr_data trace(uint16_t len = 65216)
{
    static unsigned char buf[65535];
    tr_data t{};
    EXPECT_EQ(DosGetTrace(buf, len), 0);
    EXPECT_TRUE(parse_trace(buf, len, &t));
    return t;
}

// Filtering by pid keeps calls of other processes out of the comparison; the order of the records
// is kept.
std::vector<std::string> names(const tr_data &t, uint16_t pid)
{
    std::vector<std::string> out;
    for (const tr_record &r : t.records)
        if (r.pid == pid)
            out.push_back(r.name);
    return out;
}

// A child holding a semaphore object (twice) until told to go.
struct holder {
    ready_pipe ready, go;
    pid_t pid = -1;
    // When a failed ASSERT leaves the test early, this still releases the child and collects it.
    ~holder()
    {
        if (pid > 0) {
            go.signal();
            reap(pid);
        }
    }
    int end()
    {
        go.signal();
        int rc = reap(pid);
        // Marks the child as collected, so the destructor does not signal and reap it a second
        // time.
        pid = -1;
        return rc;
    }
    void start()
    {
        pid = spawn([this] {
            host_obj o, o2;
            host_pidinfo pi;
            DosGetPID(&pi);              // a host process, not just a user of the root
            // The names lock is held over both the create and the open, and released before the
            // parent is told to look.
            host_nslock_take();
            uint16_t rc = host_obj_create(HOST_KIND_SEM, 1, "\\SEM\\STATUS.TEST", 4096, nullptr,
                                          nullptr, &o);
            if (!rc)
                rc = host_obj_open(HOST_KIND_SEM, 1, "\\SEM\\STATUS.TEST", &o2);
            host_nslock_release();
            ready.signal(rc ? 'F' : 'R');
            // The child must stay alive with both holds while the parent reads the status.
            go.wait();
            return (int)rc;
        });
    }
};
} // namespace

TEST(HostStatus, lists_this_process_with_its_ids_module_and_threads)
{
    uint16_t me = self_pid();
    // The second thread makes one host call and has ended before the status is read, yet two
    // threads are expected below.
    std::thread([] { host_pidinfo pi; DosGetPID(&pi); }).join();
    auto v = status();
    const ps_process *p = find_process(v, me);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->lpid, (uint32_t)getpid());
    EXPECT_EQ(p->ppid, 0);
    EXPECT_EQ(p->nthreads, 2u);
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    // The listed name is cut to 103 characters, so a longer program path is compared by its
    // beginning only.
    EXPECT_EQ(p->modname, std::string(exe).substr(0, 103));
    EXPECT_GT(p->started, 0u);
    EXPECT_EQ(p->counts[5], p->objects.size());
}

TEST(HostStatus, a_child_is_listed_with_the_objects_it_holds_until_it_ends)
{
    uint16_t me = self_pid();
    holder h;
    h.start();
    ASSERT_TRUE(h.ready.wait());
    ASSERT_EQ(h.ready.last, 'R');
    auto v = status();
    const ps_process *c = child_of(v, h.pid);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ppid, me);
    EXPECT_EQ(c->counts[2], 1);          // one semaphore, held twice: listed once
    EXPECT_EQ(c->counts[0] + c->counts[1] + c->counts[3] + c->counts[4], 0);
    ASSERT_EQ(c->objects.size(), 1u);
    EXPECT_EQ(c->objects[0].kind, 's');
    EXPECT_EQ(c->objects[0].name, "\\SEM\\STATUS.TEST");
    EXPECT_EQ(find_process(v, me)->objects.size(), 0u);
    // end() resets h.pid, so the id is saved for the search afterwards.
    pid_t lpid = h.pid;
    ASSERT_EQ(h.end(), 0);
    v = status();
    EXPECT_EQ(child_of(v, lpid), nullptr);
    EXPECT_NE(find_process(v, me), nullptr);
}

TEST(HostStatus, data_that_does_not_fit_the_length_is_refused)
{
    holder h;
    h.start();
    ASSERT_TRUE(h.ready.wait());
    size_t used = 0;
    status(&used);
    ASSERT_GT(used, 40u);
    // The exact length is accepted and one byte less is refused: data that does not fit gives an
    // error, not a shortened list.
    EXPECT_EQ(DosQProcStatus(status_buf.data(), (uint16_t)used), 0);
    EXPECT_EQ(DosQProcStatus(status_buf.data(), (uint16_t)(used - 1)), HERR_BUFFER_OVERFLOW);
    EXPECT_EQ(DosQProcStatus(status_buf.data(), 3), HERR_BUFFER_OVERFLOW);
    EXPECT_EQ(h.end(), 0);
}

TEST(HostTrace, nothing_is_recorded_while_every_flag_is_zero)
{
    self_pid();
    host_pidinfo pi;
    for (int i = 0; i < 5; i++)
        DosGetPID(&pi);
    tr_data t = trace();
    EXPECT_EQ(t.count, 0);
    // The length word is the offset of the last byte, so a bare 16-byte header gives 15.
    EXPECT_EQ(t.lenword, 15);
}

TEST(HostTrace, calls_made_while_a_flag_is_set_are_recorded_in_order_with_their_results)
{
    // Asked before recording starts, since self_pid() is a host call too and would add a fourth
    // record.
    uint16_t me = self_pid();
    trace_on(true);
    host_pidinfo pi;
    DosGetPID(&pi);
    DosSleep(0);
    // Makes the next DosSleep fail, to show that the record carries the result the caller got.
    fault_arm("DosSleep", 1, HERR_NOT_SUPPORTED);
    EXPECT_EQ(DosSleep(0), HERR_NOT_SUPPORTED);
    fault_reset();
    tr_data t = trace();
    EXPECT_EQ(t.version, 1);
    EXPECT_EQ(names(t, me), (std::vector<std::string>{"DosGetPID", "DosSleep", "DosSleep"}));
    ASSERT_EQ(t.records.size(), 3u);
    EXPECT_EQ(t.records[0].svc, HOST_SVC_DosGetPID);
    EXPECT_EQ(t.records[0].tid, 1);
    EXPECT_EQ(t.records[1].rc, 0);
    EXPECT_EQ(t.records[2].rc, HERR_NOT_SUPPORTED);
    EXPECT_LT(t.records[0].seq, t.records[2].seq);
    trace_on(false);
    DosSleep(0);
    // Switching the flags off keeps what was recorded: the three calls and the earlier
    // DosGetTrace, but not the last DosSleep.
    EXPECT_EQ(trace().records.size(), 4u);   // the DosGetTrace itself, nothing after
}

// The data as bytes, read without the parser: numbers low byte first, the
// name byte by byte and zero-padded, whatever the processor's byte order.
TEST(HostTrace, the_data_is_the_same_bytes_on_every_processor)
{
    uint16_t me = self_pid();
    trace_on(true);
    host_pidinfo pi;
    DosGetPID(&pi);                      // 9 letters: the name ends inside a word
    unsigned char buf[TRACE_HDRLEN + 4 * TRACE_RECLEN];
    ASSERT_EQ(DosGetTrace(buf, sizeof buf), 0);
    trace_on(false);
    const unsigned char hdr[6] = {1, 0, TRACE_HDRLEN, 0, TRACE_RECLEN, 0};   // version, lengths
    EXPECT_EQ(memcmp(buf, hdr, sizeof hdr), 0);
    ASSERT_GE(buf[TRH_COUNT], 1);
    const unsigned char *r = buf + TRACE_HDRLEN;
    unsigned char want[8] = {(unsigned char)me, (unsigned char)(me >> 8), 1, 0,   // pid, tid 1
                             (unsigned char)HOST_SVC_DosGetPID, (unsigned char)(HOST_SVC_DosGetPID >> 8),
                             0, 0};                                          // service, result
    EXPECT_EQ(memcmp(r + TRR_PID, want, sizeof want), 0);
    // The initializer fills the rest of the array with zeros, so the comparison covers the padding
    // as well as the letters.
    char name[TRACE_NAMELEN] = "DosGetPID";
    EXPECT_EQ(std::string((const char *)r + TRR_NAME, TRACE_NAMELEN), std::string(name, TRACE_NAMELEN));
}

TEST(HostTrace, calls_of_other_processes_are_recorded_too)
{
    trace_on(true);
    ready_pipe ready;
    uint16_t child = 0;
    pid_t c = spawn([&] {
        host_pidinfo pi;
        DosGetPID(&pi);
        ready.signal((char)1);
        return 0;
    });
    ASSERT_TRUE(ready.wait());
    ASSERT_EQ(reap(c), 0);
    // Only the child has called DosGetPID since recording began, so the match is its record. This
    // process asks for its own pid only afterwards.
    for (const tr_record &r : trace().records)
        if (r.name == "DosGetPID")
            child = r.pid;
    EXPECT_NE(child, 0);
    EXPECT_NE(child, self_pid());
}

TEST(HostTrace, a_short_area_gets_the_newest_records_and_a_new_trace_starts_empty)
{
    uint16_t me = self_pid();
    trace_on(true);
    host_pidinfo pi;
    for (int i = 0; i < 3000; i++)
        DosGetPID(&pi);
    DosSleep(0);
    tr_data all = trace();
    EXPECT_EQ(all.count, TRACE_SLOTS);
    // The trace keeps the newest TRACE_SLOTS of 3,001 calls. If there were 1,000 slots, 2,001
    // records would count as dropped.
    EXPECT_EQ(all.dropped, 3001u - TRACE_SLOTS);
    EXPECT_EQ(all.records.back().name, "DosSleep");
    // These 135 bytes hold the header and two records; the 39 left over are one short of a third.
    // The length word is then 16 + 80 - 1 = 95.
    tr_data few = trace(16 + 2 * 40 + 39);
    ASSERT_EQ(few.count, 2);
    EXPECT_EQ(few.lenword, 16 + 80 - 1);
    EXPECT_EQ(few.records[1].name, "DosGetTrace");    // the request before this one
    EXPECT_EQ(few.records[0].name, "DosSleep");
    // One byte less than the header, so not even an empty trace fits.
    unsigned char small[15];
    EXPECT_EQ(DosGetTrace(small, sizeof small), HERR_BUFFER_OVERFLOW);
    // Going from all flags zero to one set begins a new trace, so the thousands of earlier records
    // are gone.
    trace_on(false);
    trace_on(true);
    DosSleep(0);
    EXPECT_EQ(names(trace(), me), std::vector<std::string>{"DosSleep"});
}
