// The system information writers and PTRLEN16. The writers run on a client
// end with a buffer of its own, large enough that nothing is flushed: the
// records are then read back from the endpoint's buffer as the stream bytes.
#include "fault.h"
#include "frame/frame.h"
#include "frame/host.h"
#include "frame/infoseg.h"
#include "host/core/errors.h"
#include "host/seg/selector.h"
#include "host/info/trace.h"
#include "rodora32.h"
#include "sysinfo_parse.h"
#include "testenv.h"
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

extern char **environ;

namespace {
struct rec {
    uint32_t type;
    std::string payload;
};

// Low byte first. The top byte is cast before the shift because a value of 0x80 or more would not
// fit a signed int.
uint32_t get32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// A client end that is never opened: records stay in its buffer.
struct client : testing::Test {
    ipcpipe p{};
    // 0xFFFF is the largest size the 16-bit parameter can pass.
    std::vector<unsigned char> area = std::vector<unsigned char>(0xFFFF);
    void SetUp() override { ASSERT_EQ(_svc_new(&p, 1, 0, 4242, area.data(), 0xFFFF) & 0xFF, 1); }
    // Tests arm faults and replace services without undoing it themselves, so it is done here,
    // also after a failed assertion.
    void TearDown() override { fault_reset(); host_service_set(nullptr, nullptr); }

    // The buffered bytes as records; fails the test when they are not framed.
    std::vector<rec> records()
    {
        std::vector<rec> out;
        size_t at = 0;
        // The length word counts its own 8-byte header: a 9-byte payload makes a record of 17, and
        // the next one starts 17 bytes on. A length below 8 would make len - 8 wrap around, so the
        // loop stops there.
        while (at + 8 <= p.bufcnt) {
            uint32_t len = get32(p.buf + at);
            EXPECT_GE(len, 8u);
            EXPECT_LE(at + len, p.bufcnt);
            if (len < 8 || at + len > p.bufcnt)
                break;
            out.push_back({get32(p.buf + at + 4), std::string((const char *)p.buf + at + 8, len - 8)});
            at += len;
        }
        // A remainder too short for a header ends the loop quietly and is caught here.
        EXPECT_EQ(at, p.bufcnt);
        return out;
    }
};

// The text with its zero byte, as the payloads carry it; the explicit length keeps that byte in
// the string.
std::string z(const char *s) { return std::string(s, strlen(s) + 1); }

std::string exe_path()
{
    char buf[PATH_MAX];
    // readlink adds no zero byte, so the string is built from the returned count.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

struct clock_point {
    std::string date;                    // YYYYMMDD
    long hund;                           // hundredths since midnight
};

// Local time, to compare with the date and time records. 01:02:03.45 gives ((1 * 60 + 2) * 60 + 3)
// * 100 + 45 = 372345 hundredths.
clock_point clock_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char d[40];
    snprintf(d, sizeof d, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return {d, ((tm.tm_hour * 60L + tm.tm_min) * 60 + tm.tm_sec) * 100 + ts.tv_nsec / 10000000};
}

host_ginfo *global_segment(uint16_t gsel)
{
    void *a = nullptr;
    EXPECT_EQ(DosSegAddr(gsel, &a), 0);
    return (host_ginfo *)a;
}

// DosGetInfoSeg as the host gives it, except that the first answer comes
// from the day before, as if midnight passed during the first pass.
using infoseg_fn = uint16_t (*)(uint16_t *, uint16_t *);
infoseg_fn real_infoseg;
unsigned infoseg_calls;
bool infoseg_yesterday;

uint16_t infoseg_subst(uint16_t *gs, uint16_t *ls)
{
    uint16_t rc = real_infoseg(gs, ls);
    // The real service has already filled the segment, so the old date is written over its answer.
    // Adding 6 modulo 7 steps the weekday back by one, 0 becoming 6, and that makes the weekday
    // differ between the first answer and the next. Later calls pass through unchanged.
    if (++infoseg_calls == 1 && infoseg_yesterday && rc == 0) {
        host_ginfo *g = global_segment(*gs);
        g->weekday = (uint8_t)((g->weekday + 6) % 7);
        g->year = 1991;
        g->month = 12;
        g->day = 31;
        g->hour = 23;
    }
    return rc;
}

// DosQProcStatus answering with a chosen number of data bytes.
size_t ps_len, ps_marker_tail;
uint16_t procstatus_subst(void *buf, uint16_t)
{
    auto *b = (unsigned char *)buf;
    // Letters first, then ps_marker_tail bytes of 0xFA: length 6 with tail 3 gives "abc" and three
    // markers. Bytes from ps_len on are left as the caller had them, and no length is reported, so
    // the writer has to find the end itself.
    for (size_t i = 0; i < ps_len; i++)
        b[i] = i + ps_marker_tail >= ps_len ? 0xFA : (unsigned char)('a' + i % 26);
    return 0;
}

// DosGetTrace answering with a header whose length word is chosen.
uint16_t trace_word;
uint16_t trace_subst(void *buf, uint16_t len)
{
    auto *b = (unsigned char *)buf;
    // The whole room is filled, so the length word at offsets 10 and 11, low byte first, is what
    // decides how much gets sent.
    memset(b, 0x33, len);
    b[10] = (unsigned char)trace_word;
    b[11] = (unsigned char)(trace_word >> 8);
    return 0;
}

// Sets the last flag byte and zeroes the others, so a nonzero v also shows that the writer looks
// as far as the end of the flags.
void trace_flags(uint8_t v)
{
    uint8_t f[HOST_TRACE_FLAGS] = {};
    f[HOST_TRACE_FLAGS - 1] = v;
    ASSERT_EQ(host_trace_set(f), 0);
}

// One case of the fault loop: the service made to fail, the record type that calls it, the code
// expected back and the endpoint written to.
struct sysbuf_fault {
    const char *svc;
    uint32_t type;
    uint16_t code;
    ipcpipe *p;
};

// One run of the fault loop: the writer with the nth call of svc failing,
// on an empty buffer. The run past the last call writes its record.
void sysbuf_with_a_failure(unsigned, void *arg)
{
    sysbuf_fault &c = *(sysbuf_fault *)arg;
    // Runs share one endpoint, and a run without a fault leaves a record behind, so the buffer is
    // emptied first.
    c.p->bufcnt = c.p->bufpos = 0;
    uint16_t rc = _svc_wrsysbuf(c.p, c.type);
    if (!fault_fired(c.svc))
        return;
    EXPECT_EQ(rc, c.code) << c.svc;
    EXPECT_EQ(c.p->bufcnt, 0) << c.svc;
}
} // namespace

using SysInfo = client;
using SysBuf = client;

TEST_F(SysInfo, writes_date_time_program_and_pid_in_that_order)
{
    // The clock is read on both sides of the call. Either date is accepted, and the time is
    // bracketed only when no midnight fell between the two readings.
    clock_point before = clock_now();
    ASSERT_EQ(_svc_wrsysinfo(&p), 0);
    clock_point after = clock_now();
    auto r = records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].type, SVC_DATE);
    EXPECT_EQ(r[1].type, SVC_TIME);
    EXPECT_EQ(r[2].type, SVC_MODNAME);
    EXPECT_EQ(r[3].type, SVC_PID);
    ASSERT_EQ(r[0].payload.size(), 9u);
    ASSERT_EQ(r[1].payload.size(), 9u);
    EXPECT_TRUE(r[0].payload == z(before.date.c_str()) || r[0].payload == z(after.date.c_str()));
    const std::string &t = r[1].payload;
    // Eight digits, then the zero byte as the first other character at index 8.
    ASSERT_EQ(t.find_first_not_of("0123456789"), 8u);
    // The digits are HHMMSShh, turned into the unit of clock_point: "01020345" becomes 372345.
    long hund = ((std::stol(t.substr(0, 2)) * 60 + std::stol(t.substr(2, 2))) * 60
                 + std::stol(t.substr(4, 2))) * 100 + std::stol(t.substr(6, 2));
    if (before.date == after.date) {
        EXPECT_LE(before.hund, hund);
        EXPECT_LE(hund, after.hund);
    }
    EXPECT_EQ(r[2].payload, z(exe_path().c_str()));
    char want[16];
    // The pid is text as well: eight upper-case hex digits, padded with zeros, 9 bytes with the
    // zero byte.
    snprintf(want, sizeof want, "%08X", (unsigned)_svc_getpid());
    EXPECT_EQ(r[3].payload, z(want));
}

TEST_F(SysInfo, a_pass_during_which_the_weekday_changes_is_made_again)
{
    real_infoseg = (infoseg_fn)host_service_set("DosGetInfoSeg", (void *)infoseg_subst);
    infoseg_calls = 0;
    infoseg_yesterday = false;
    ASSERT_EQ(_svc_wrsysinfo(&p), 0);
    // The calls of an undisturbed run are measured, not assumed; the run that sees the weekday
    // change must make exactly one more.
    unsigned one_pass = infoseg_calls;
    p.bufcnt = p.bufpos = 0;
    infoseg_calls = 0;
    infoseg_yesterday = true;
    clock_point before = clock_now();
    ASSERT_EQ(_svc_wrsysinfo(&p), 0);
    clock_point after = clock_now();
    EXPECT_EQ(infoseg_calls, one_pass + 1);
    auto r = records();
    ASSERT_EQ(r.size(), 4u);
    // The date of the abandoned pass must not reach the buffer. The four records above show that
    // the pass left no extra ones either.
    EXPECT_NE(r[0].payload, z("19911231"));
    EXPECT_TRUE(r[0].payload == z(before.date.c_str()) || r[0].payload == z(after.date.c_str()));
}

TEST_F(SysInfo, a_failing_module_name_still_writes_four_records_and_returns_the_code)
{
    fault_arm("DosGetModName", 1, HERR_BUFFER_OVERFLOW);
    // The code comes back although the records are written, so a nonzero result does not mean an
    // empty buffer, and a reader still finds the usual four in order.
    EXPECT_EQ(_svc_wrsysinfo(&p), HERR_BUFFER_OVERFLOW);
    auto r = records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[2].type, SVC_MODNAME);
    EXPECT_EQ(r[2].payload, std::string(1, '\0'));   // record length 9
    EXPECT_EQ(r[0].payload.size(), 9u);
    EXPECT_EQ(r[3].payload.size(), 9u);
}

TEST_F(SysInfo, without_information_segments_nothing_is_written)
{
    fault_arm("DosGetInfoSeg", 1, HERR_NO_MEMORY);
    EXPECT_EQ(_svc_wrsysinfo(&p), HERR_NO_MEMORY);
    EXPECT_EQ(p.bufcnt, 0);
}

TEST_F(SysBuf, environment_record_carries_every_variable_with_its_zero_byte)
{
    ASSERT_EQ(_svc_wrsysbuf(&p, SVC_ENVIRON), 0);
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, SVC_ENVIRON);
    uint16_t sel, cmdoff;
    host_seg seg;
    ASSERT_EQ(DosGetEnv(&sel, &cmdoff), 0);
    ASSERT_TRUE(host_sel_get(sel, &seg));
    // The record is the whole segment, including what follows the variables.
    EXPECT_EQ(r[0].payload, std::string((const char *)seg.base, seg.size));
    // The variables are walked in the order of environ. With "A=1" and "B=2" they start at 0 and
    // 4, the extra zero byte that ends the list is at 8, and the program's path starts at 9.
    size_t at = 0;
    for (char **e = environ; *e; e++) {
        ASSERT_EQ(r[0].payload.compare(at, strlen(*e) + 1, z(*e)), 0) << *e;
        at += strlen(*e) + 1;
    }
    EXPECT_EQ(r[0].payload[at], 0);
    EXPECT_EQ(r[0].payload.substr(at + 1, exe_path().size() + 1), z(exe_path().c_str()));
}

TEST_F(SysBuf, an_environment_that_cannot_be_measured_gives_an_empty_record)
{
    // Just the size query fails here. The writer still returns 0 and sends a record that is all
    // header, unlike a failing DosGetEnv, which the next test expects to be returned.
    fault_arm("DosSegSize", 1, HERR_ACCESS_DENIED);
    ASSERT_EQ(_svc_wrsysbuf(&p, SVC_ENVIRON), 0);
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].payload, "");
}

TEST_F(SysBuf, host_errors_are_returned_and_nothing_is_written)
{
    sysbuf_fault cases[] = {
        {"DosGetEnv", SVC_ENVIRON, HERR_ACCESS_DENIED, &p},
        {"DosQProcStatus", SVC_PROCSTATUS, HERR_ACCESS_DENIED, &p},
        {"DosGetInfoSeg", SVC_TRACE, HERR_ACCESS_DENIED, &p},
        {"DosGetTrace", SVC_TRACE, HERR_NO_MEMORY, &p},
    };
    // A flag must be set, or the SVC_TRACE cases would never get as far as DosGetTrace.
    trace_flags(1);
    for (auto &c : cases)
        EXPECT_GE(fault_loop(c.svc, c.code, sysbuf_with_a_failure, &c), 1u) << c.svc;
}

TEST_F(SysBuf, other_types_write_nothing_ask_nothing_and_return_0)
{
    const char *svcs[] = {"DosGetEnv", "DosQProcStatus", "DosGetInfoSeg", "DosGetTrace"};
    // With tracing on, a count of zero for DosGetTrace is due to the record type and not to the
    // flags.
    trace_flags(1);
    for (const char *s : svcs)
        fault_count(s);
    for (uint32_t type : {0x10501u, 0x10601u, 0x10602u, 0x500u, 0x603u, 0u, 0x101u}) {
        EXPECT_EQ(_svc_wrsysbuf(&p, type), 0) << type;
        EXPECT_EQ(p.bufcnt, 0) << type;
    }
    for (const char *s : svcs)
        EXPECT_EQ(fault_calls(s), 0u) << s;
}

TEST_F(SysBuf, process_status_record_is_the_hosts_data_whole)
{
    ASSERT_EQ(_svc_wrsysbuf(&p, SVC_PROCSTATUS), 0);
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, SVC_PROCSTATUS);
    std::vector<ps_process> v;
    size_t used = 0;
    ASSERT_TRUE(parse_procstatus((const unsigned char *)r[0].payload.data(), r[0].payload.size(), &v, &used));
    // Nothing may follow the end record inside the payload.
    EXPECT_EQ(used, r[0].payload.size());
    // The data holds pids in 16 bits, so the search value is cut to match; lpid carries the full
    // 32-bit process id.
    const ps_process *me = find_process(v, (uint16_t)_svc_getpid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(me->lpid, (uint32_t)getpid());
}

TEST_F(SysBuf, process_status_is_sent_without_trailing_markers_and_not_at_all_when_too_long)
{
    // Columns: bytes the service fills, how many of those at the end are 0xFA, and the payload
    // size expected, -1 for no record. Trailing 0xFA data cannot be told from the marker run, so
    // {64256, 10} sends 64256 - 10 = 64246 bytes. When everything is markers, one byte remains.
    struct { size_t len, fa_tail; long sent; } cases[] = {
        {6, 3, 3},                       // data ending in 0xFA: sent without it
        {64256, 0, 64256},               // ends just before the marker run
        {64256, 10, 64246},
        {64257, 0, -1},                  // reaches offset 64256: not sent
        {65280, 0, -1},
        {0, 0, 1},                       // nothing but markers: one byte
        {5, 5, 1},
    };
    host_service_set("DosQProcStatus", (void *)procstatus_subst);
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << " bytes, " << c.fa_tail << " of them 0xFA");
        ps_len = c.len;
        ps_marker_tail = c.fa_tail;
        p.bufcnt = p.bufpos = 0;
        // The result is 0 for data that is too long as well, so the buffer is what tells the cases
        // apart.
        EXPECT_EQ(_svc_wrsysbuf(&p, SVC_PROCSTATUS), 0);
        auto r = records();
        if (c.sent < 0) {
            EXPECT_TRUE(r.empty());
            continue;
        }
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].payload.size(), (size_t)c.sent);
        EXPECT_EQ(r[0].payload, std::string((const char *)sysbuf, (size_t)c.sent));
    }
}

TEST_F(SysBuf, with_every_trace_flag_0_the_trace_service_is_not_asked)
{
    trace_flags(0);
    // Counting starts after the flags are cleared and before the writer runs.
    fault_count("DosGetTrace");
    EXPECT_EQ(_svc_wrsysbuf(&p, SVC_TRACE), 0);
    EXPECT_EQ(fault_calls("DosGetTrace"), 0u);
    EXPECT_EQ(p.bufcnt, 0);
}

TEST_F(SysBuf, with_flags_set_the_trace_record_holds_the_calls_made)
{
    // Any nonzero flag will do; this one has a bit other than the lowest.
    trace_flags(0x40);
    // Made after tracing is switched on, so this call is itself the first entry expected below.
    uint32_t me = _svc_getpid();
    DosSleep(0);
    ASSERT_EQ(_svc_wrsysbuf(&p, SVC_TRACE), 0);
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, SVC_TRACE);
    tr_data t;
    ASSERT_TRUE(parse_trace((const unsigned char *)r[0].payload.data(), r[0].payload.size(), &t));
    EXPECT_EQ(r[0].payload.size(), t.lenword + 1u);
    std::vector<std::string> seen;
    // The trace can hold calls of other processes, so entries are picked by pid.
    for (const tr_record &x : t.records)
        if (x.pid == me)
            seen.push_back(x.name);
    // The first two calls are the test's own, the rest come from the writer reading the flags. The
    // DosGetTrace call that fetched the data is not in it.
    EXPECT_EQ(seen, (std::vector<std::string>{"DosGetPID", "DosSleep", "DosGetInfoSeg", "DosSegAddr",
                                              "DosSegAddr"}));
}

TEST_F(SysBuf, a_trace_length_word_beyond_the_room_given_writes_nothing)
{
    trace_flags(1);
    host_service_set("DosGetTrace", (void *)trace_subst);
    // The word is the offset of the last byte, so 65216 stands for 65217 bytes, one more than the
    // room.
    trace_word = 65216;
    EXPECT_EQ(_svc_wrsysbuf(&p, SVC_TRACE), HERR_BUFFER_OVERFLOW);
    EXPECT_EQ(p.bufcnt, 0);
    // Adding 1 to this word in 16 bits would wrap to 0 and look like an empty trace, so it gets
    // its own case.
    trace_word = 0xFFFF;
    EXPECT_EQ(_svc_wrsysbuf(&p, SVC_TRACE), HERR_BUFFER_OVERFLOW);
    EXPECT_EQ(p.bufcnt, 0);
    trace_word = 65215;                  // the whole room: sent
    EXPECT_EQ(_svc_wrsysbuf(&p, SVC_TRACE), 0);
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].payload.size(), 65216u);
}

TEST(Ptrlen16, measures_to_the_end_of_a_segment_and_never_past_it)
{
    long pg = sysconf(_SC_PAGESIZE);
    auto *m = (char *)mmap(nullptr, (size_t)pg * 2, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    // The second page is made unreadable, so a measurement that touched memory past the limit
    // would crash the test.
    ASSERT_EQ(mprotect(m + pg, (size_t)pg, PROT_NONE), 0);
    EXPECT_EQ(PTRLEN16(m + pg - 1), 1u);          // offset at the limit
    EXPECT_EQ(PTRLEN16(m + pg), 0u);              // one past: an unreadable page
    EXPECT_EQ(PTRLEN16(m), (uint32_t)pg);
    EXPECT_EQ(PTRLEN16(nullptr), 0u);
    munmap(m, (size_t)pg * 2);
    EXPECT_EQ(PTRLEN16(m), 0u);                   // nothing mapped there now

    uint16_t sel, cmdoff;
    host_seg seg;
    ASSERT_EQ(DosGetEnv(&sel, &cmdoff), 0);
    ASSERT_TRUE(host_sel_get(sel, &seg));
    EXPECT_EQ(PTRLEN16(seg.base), seg.size);
    EXPECT_EQ(PTRLEN16((const char *)seg.base + seg.size - 1), 1u);
    // The length runs from the pointer to the end of the segment, not from its base: at cmdoff the
    // bytes before it no longer count.
    EXPECT_EQ(PTRLEN16((const char *)seg.base + cmdoff), seg.size - cmdoff);
    EXPECT_EQ(PTRLEN16((const char *)seg.base + seg.size), 0u);   // one past its end
}

// A private and a given segment measure to their own end, and one past it
// is past the limit even where the next block of the arena follows.
TEST(Ptrlen16, one_past_a_private_or_given_segment_is_zero)
{
    // Flags 0 makes a private segment, 1 a given one. Size 0 stands for 65536 bytes, which 16 bits
    // cannot express, and n below is set to match.
    struct { uint16_t flags; uint16_t size; } cases[] = {{0, 100}, {0, 0}, {1, 64}, {1, 4096}, {1, 0}};
    for (auto c : cases) {
        uint16_t sel = 0;
        void *base = nullptr;
        ASSERT_EQ(DosAllocSeg(c.size, &sel, c.flags), 0);
        ASSERT_EQ(DosSegAddr(sel, &base), 0);
        uint32_t n = c.size ? c.size : 65536;
        auto *b = (const char *)base;
        EXPECT_EQ(PTRLEN16(b), n) << c.flags << " " << c.size;
        // The last byte and the address after it pin the limit from both sides: for size 100,
        // offset 99 gives 1 and offset 100 gives 0.
        EXPECT_EQ(PTRLEN16(b + n - 1), 1u) << c.flags << " " << c.size;
        EXPECT_EQ(PTRLEN16(b + n), 0u) << c.flags << " " << c.size;
        EXPECT_EQ(DosFreeSeg(sel), 0);
        // The base is used purely as an address now. That it measures 0 after the free is checked
        // for given segments and left open for private ones.
        if (c.flags) {
            EXPECT_EQ(PTRLEN16(b), 0u) << "a freed block is no longer ours";
        }
    }
}
