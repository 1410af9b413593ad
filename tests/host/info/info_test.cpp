// The host's information services called directly: the information
// segments, the module name, the environment segment and segment sizes.
#include "frame/host.h"
#include "frame/infoseg.h"
#include "host/core/errors.h"
#include "host/seg/selector.h"
#include "host/info/trace.h"
#include "testenv.h"
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern char **environ;

namespace {
struct infosegs {
    uint16_t gsel = 0, lsel = 0;
    host_ginfo *g = nullptr;
    host_linfo *l = nullptr;
};

// The pointers lead into the host's own segments and are not copies, so a test can write through
// them. EXPECT is used because ASSERT cannot leave a function that returns a value; after a failed
// call a pointer may be null.
infosegs get_infosegs()
{
    infosegs s;
    EXPECT_EQ(DosGetInfoSeg(&s.gsel, &s.lsel), 0);
    void *a = nullptr, *b = nullptr;
    EXPECT_EQ(DosSegAddr(s.gsel, &a), 0);
    EXPECT_EQ(DosSegAddr(s.lsel, &b), 0);
    s.g = (host_ginfo *)a;
    s.l = (host_linfo *)b;
    return s;
}

// readlink writes no terminating zero, so the string is built from the returned length.
std::string exe_path()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

struct tm local_now()
{
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    return tm;
}
} // namespace

TEST(HostInfo, global_segment_holds_the_local_date_and_a_valid_time)
{
    // The clock is read on both sides of the call because midnight may fall between them. With
    // 23:59:59 before and 00:00:00 after, the segment may hold either day, but all four date
    // fields must agree with the same one. tm_mon counts from 0 and tm_year from 1900, hence the
    // additions.
    struct tm before = local_now();
    infosegs s = get_infosegs();
    struct tm after = local_now();
    host_seg seg;
    ASSERT_TRUE(host_sel_get(s.gsel, &seg));
    EXPECT_EQ(seg.kind, HOST_SEG_INFO);
    EXPECT_EQ(seg.size, sizeof(host_ginfo));
    bool day_before = s.g->day == before.tm_mday && s.g->month == before.tm_mon + 1
                      && s.g->year == before.tm_year + 1900 && s.g->weekday == before.tm_wday;
    bool day_after = s.g->day == after.tm_mday && s.g->month == after.tm_mon + 1
                     && s.g->year == after.tm_year + 1900 && s.g->weekday == after.tm_wday;
    EXPECT_TRUE(day_before || day_after);
    EXPECT_LT(s.g->hour, 24);
    EXPECT_LT(s.g->minutes, 60);
    // A leap second makes 60 a valid value.
    EXPECT_LT(s.g->seconds, 61);
    EXPECT_LT(s.g->hundredths, 100);
}

TEST(HostInfo, each_request_fills_the_segments_afresh_under_the_same_selectors)
{
    infosegs s = get_infosegs();
    // Values that no correct fill can produce: if the second request left the old contents in
    // place, the checks below would find them.
    s.g->hour = 99;
    s.g->weekday = 9;
    s.l->pid = 0;
    infosegs t = get_infosegs();
    EXPECT_EQ(t.gsel, s.gsel);
    EXPECT_EQ(t.lsel, s.lsel);
    EXPECT_LT(t.g->hour, 24);
    EXPECT_LT(t.g->weekday, 7);
    host_pidinfo pi;
    ASSERT_EQ(DosGetPID(&pi), 0);
    EXPECT_EQ(t.l->pid, pi.pid);
    EXPECT_EQ(t.l->hmod, HOST_HMOD_PROGRAM);
}

TEST(HostInfo, local_segment_of_a_child_names_the_child)
{
    host_pidinfo parent;
    ASSERT_EQ(DosGetPID(&parent), 0);
    get_infosegs();                      // selectors made before the fork
    // The fork copies the parent's filled segment, so the child must see its own pid after a new
    // request. Result 1 means a call failed, 2 that the ids are wrong.
    pid_t c = spawn([&] {
        infosegs s = get_infosegs();
        host_pidinfo me;
        if (DosGetPID(&me) != 0 || s.l == nullptr)
            return 1;
        return s.l->pid == me.pid && s.l->pid != parent.pid && s.l->ppid == parent.pid ? 0 : 2;
    });
    EXPECT_EQ(reap(c), 0);
}

TEST(HostInfo, trace_flags_set_by_another_process_show_in_the_global_segment)
{
    infosegs s = get_infosegs();
    for (uint8_t f : s.g->trace)
        EXPECT_EQ(f, 0);
    pid_t c = spawn([] {
        uint8_t flags[HOST_TRACE_FLAGS] = {};
        // Two separate bytes are set and byte 0 stays zero, so the check covers the position of
        // each flag as well as its value.
        flags[3] = 0x81;
        flags[31] = 1;
        return host_trace_set(flags);
    });
    ASSERT_EQ(reap(c), 0);
    s = get_infosegs();
    EXPECT_EQ(s.g->trace[3], 0x81);
    EXPECT_EQ(s.g->trace[31], 1);
    EXPECT_EQ(s.g->trace[0], 0);
    // Setting replaces the whole array, so an all-zero one clears what the child set. The segment
    // shows it after the next request.
    uint8_t none[HOST_TRACE_FLAGS] = {};
    ASSERT_EQ(host_trace_set(none), 0);
    s = get_infosegs();
    EXPECT_EQ(s.g->trace[3], 0);
}

TEST(HostInfo, module_name_is_the_program_path_when_it_fits)
{
    std::string exe = exe_path();
    ASSERT_FALSE(exe.empty());
    char buf[PATH_MAX];
    ASSERT_EQ(DosGetModName(HOST_HMOD_PROGRAM, sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf), exe);
    // The length must include the terminating zero: a path of 20 characters needs 21 bytes, and 20
    // are refused.
    uint16_t exact = (uint16_t)(exe.size() + 1);
    // Filling with '#' proves that the zero found after the path was written by the call.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(DosGetModName(HOST_HMOD_PROGRAM, exact, buf), 0);
    EXPECT_EQ(buf[exe.size()], 0);
    EXPECT_EQ(DosGetModName(HOST_HMOD_PROGRAM, exact - 1, buf), HERR_BUFFER_OVERFLOW);
    EXPECT_EQ(DosGetModName(HOST_HMOD_PROGRAM + 1, sizeof buf, buf), HERR_INVALID_HANDLE);
    EXPECT_EQ(DosGetModName(0, sizeof buf, buf), HERR_INVALID_HANDLE);
}

TEST(HostInfo, environment_segment_is_the_variables_then_path_then_command_line)
{
    uint16_t sel, cmdoff;
    ASSERT_EQ(DosGetEnv(&sel, &cmdoff), 0);
    host_seg seg;
    ASSERT_TRUE(host_sel_get(sel, &seg));
    EXPECT_EQ(seg.kind, HOST_SEG_ENV);
    // The expected bytes: each variable with its zero, one more zero to end the list, the program
    // path with its zero, then the command line. With variables A=1 and B=2 and the path /t, that
    // is 4 + 4 + 1 + 3, so the command line starts at offset 12.
    std::string want;
    for (char **e = environ; *e; e++)
        want.append(*e, strlen(*e) + 1);
    want.push_back(0);
    std::string exe = exe_path();
    want.append(exe.c_str(), exe.size() + 1);
    EXPECT_EQ(cmdoff, want.size());
    want += read_file("/proc/self/cmdline");
    EXPECT_EQ(std::string((const char *)seg.base, seg.size), want);
    uint16_t again, off2;
    ASSERT_EQ(DosGetEnv(&again, &off2), 0);
    EXPECT_EQ(again, sel);               // built once per process
    EXPECT_EQ(off2, cmdoff);
}

TEST(HostInfo, environment_larger_than_a_segment_is_cut_after_a_whole_variable)
{
    pid_t c = spawn([] {
        // Each variable takes 1,013 or 1,014 bytes with its name, equals sign and zero, so a
        // hundred of them exceed 65,536. They are set in a child to keep this process's
        // environment as it was.
        std::string big(1000, 'v');
        for (int i = 0; i < 100; i++)
            setenv(("RODORA_BIG" + std::to_string(i)).c_str(), big.c_str(), 1);
        uint16_t sel, cmdoff;
        host_seg seg;
        if (DosGetEnv(&sel, &cmdoff) != 0 || !host_sel_get(sel, &seg))
            return 1;
        // Cutting at a variable should lose little more than one of these entries, so a far
        // smaller segment means too much was dropped.
        if (seg.size > 65536 || seg.size < 60000)
            return 2;
        const char *b = (const char *)seg.base;
        size_t at = 0;
        char **e = environ;
        for (; *e && b[at]; e++) {       // a prefix of the variables, each whole
            if (strcmp(b + at, *e) != 0)
                return 3;
            at += strlen(*e) + 1;
        }
        // Reaching the end of environ would mean that nothing was cut, and then the test would
        // prove nothing.
        if (!*e || b[at] != 0)
            return 4;                    // something was cut, at a variable's end
        std::string exe = exe_path();
        // The path follows the zero that ends the list. With the list ending at 64000 and a path
        // of 20 characters, the command line offset is 64000 + 1 + 21 = 64022.
        return strcmp(b + at + 1, exe.c_str()) == 0 && cmdoff == at + 2 + exe.size() ? 0 : 5;
    });
    EXPECT_EQ(reap(c), 0);
}

TEST(HostInfo, segment_size_counts_to_the_end_of_a_host_segment)
{
    uint16_t sel, cmdoff;
    ASSERT_EQ(DosGetEnv(&sel, &cmdoff), 0);
    host_seg seg;
    ASSERT_TRUE(host_sel_get(sel, &seg));
    uint32_t n = 0;
    ASSERT_EQ(DosSegSize(seg.base, &n), 0);
    EXPECT_EQ(n, seg.size);
    // The count runs from the given address to the segment's end, so the last byte has a size of
    // 1.
    ASSERT_EQ(DosSegSize((const char *)seg.base + seg.size - 1, &n), 0);
    EXPECT_EQ(n, 1u);
}

TEST(HostInfo, segment_size_of_mappings_never_joins_them_and_stops_at_64k)
{
    long pg = sysconf(_SC_PAGESIZE);
    // The 40 pages become four stretches with different access: page 0 read and write, page 1
    // none, page 2 read only, pages 3 to 39 read and write. Neighbours touch in memory, yet a size
    // must stop at each border.
    auto *m = (char *)mmap(nullptr, (size_t)pg * 40, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    ASSERT_EQ(mprotect(m + pg, (size_t)pg, PROT_NONE), 0);
    ASSERT_EQ(mprotect(m + 2 * pg, (size_t)pg, PROT_READ), 0);
    // A nonzero start value shows that the call writes the size; the failing calls further down
    // must set it to 0.
    uint32_t n = 7;
    EXPECT_EQ(DosSegSize(m, &n), 0);
    EXPECT_EQ(n, (uint32_t)pg);
    EXPECT_EQ(DosSegSize(m + pg - 1, &n), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_NE(DosSegSize(m + pg, &n), 0);            // no access at all
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(DosSegSize(m + 2 * pg, &n), 0);        // read-only, its own mapping
    EXPECT_EQ(n, (uint32_t)pg);
    // With 4,096-byte pages the rest is 151,552 bytes, well over the 65,536 limit.
    EXPECT_EQ(DosSegSize(m + 3 * pg, &n), 0);        // 37 pages left: capped
    EXPECT_EQ(n, 65536u);
    EXPECT_NE(DosSegSize(nullptr, &n), 0);
    EXPECT_EQ(n, 0u);
    munmap(m, (size_t)pg * 40);
    EXPECT_NE(DosSegSize(m + 5, &n), 0);             // unmapped
    EXPECT_EQ(n, 0u);
}
