// The table in its shared segment, as processes meet it: filled from the
// file by the first, attached by the rest, read again only after every
// holder has ended; the one-shot rule across processes and threads; attach
// failures. Every _pct_override call runs in a child process, so each starts
// with no table of its own, as a freshly started program does.
#include "pct_test.h"
#include "fault.h"
#include "frame/host.h"
#include "rodora32.h"
#include "testenv.h"
#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {
uint32_t item(uint32_t flags)
{
    return _pct_override("APP", "MOD", "ITEM", flags);
}

// Fills up so that what is appended lands at a known text offset: after pad(..., 71) a "/f 0"
// starts at text byte 71, while the 27th row has only bytes 0 to 70 inside the segment.
std::string pad(std::string s, size_t n)
{
    s.resize(n, 'x');
    return s;
}

// Places last at byte 26 * 76 = 1,976. The rows before it hold the key with "/f 0" but are set
// aside, so a lookup that ignored the status would show as a cleared bit 0.
std::vector<trow> behind_26(const std::string &last)
{
    std::vector<trow> rows(26, trow{'x', "APP.MOD.ITEM /f 0"});
    rows.push_back(live(last));
    return rows;
}

struct file_case {
    const char *what;
    bool present;
    std::string bytes;
    uint32_t in, out;
};

// In the longer file the first 27 rows take 2,052 bytes, so the row after them starts past the cut
// at 2,048. Were it read, its more specific key would win over "*.*.*" and 0x3F would come back as
// 0x3C (bit 0 by /f 0, bit 1 by the absent /s) instead of 0x2F.
const file_case file_cases[] = {
    {"no file: an empty table", false, "", 0x3F, 0x3F},
    {"an empty file", true, "", 0x3F, 0x3F},
    {"a short file is read whole", true, table_image({live("APP.MOD.ITEM /f 0 /s 9")}), 0x3F, 0x3E},
    {"a short file without an end row ends where it ends", true,
     table_image({live("APP.MOD.ITEM /f 0 /s 9")}, false), 0x3F, 0x3E},
    {"only the first 2,048 bytes of a longer file count", true,
     table_image(behind_26("*.*.* /m 0 /s 9"), false) + table_image({live("APP.MOD.ITEM /f 0")}), 0x3F, 0x2F},
    {"the 27th row is cut by the segment's end", true,
     table_image(behind_26(pad("APP.MOD.ITEM /y 0 /s 9", 71) + "/f 0"), false), 0x3F, 0x3B},
    {"a row without a terminating zero", true,
     table_image({live(pad("APP.MOD.ITEM /n 0 /s 9", 73) + "/y"), live("0ZZ.A.B")}), 0x3F, 0x37},
    {"a switch at the very end of a row's text", true,
     table_image({live(std::string("APP.MOD.ITEM /n 0 /s 9 /y\0" "0", 27))}), 0x3F, 0x37},
};
} // namespace

TEST(PctStore, the_file_as_the_segment_holds_it)
{
    for (const file_case &c : file_cases) {
        SCOPED_TRACE(c.what);
        if (c.present)
            write_table(c.bytes);
        else
            remove_table();
        // Each child is the table's only holder: the next one reads the file anew.
        std::vector<uint32_t> r = in_child([&] {
            uint32_t out = item(c.in);
            pct_table *t = pct_attached();
            // None of the rows has a "/s 1", so the item call above changes no byte and the
            // segment can be compared with the file, cut or zero-filled to PCT_SIZE.
            std::string want = c.bytes.substr(0, PCT_SIZE);
            want.resize(PCT_SIZE, '\0');
            return std::vector<uint32_t>{out, t && memcmp(t->bytes, want.data(), PCT_SIZE) == 0};
        });
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0], c.out);
        EXPECT_EQ(r[1], 1u) << "the segment is not the file's first 2,048 bytes, zero-filled";
    }
}

TEST(PctStore, second_process_sees_the_one_shot_already_fired)
{
    write_table(table_image({live("APP.MOD.ITEM /s 1")}));
    ready_pipe ready;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t first = spawn([&] {
        ready.signal(item(0x1) == 0x2 ? 'F' : 'x');
        return wait_byte(go[0]) ? 0 : 1;          // holds the segment until told
    });
    ASSERT_TRUE(ready.wait());
    EXPECT_EQ(ready.last, 'F');
    // The first process still holds the segment here. The value is read before the item calls,
    // since it must show the '2' the other process wrote; then '2' clears bit 0 and leaves bit 1:
    // 0x1 gives 0x0, 0x3 gives 0x2.
    std::vector<uint32_t> r = in_child([] {
        pct_table *t = pct_attached();
        pct_entry *row = t ? pct_row(t, 0) : nullptr;
        char s = row ? pct_get_switch(row, pct_room(t, row), "/s") : 0;
        return std::vector<uint32_t>{(uint32_t)s, item(0x1), item(0x3)};
    });
    EXPECT_EQ(r, (std::vector<uint32_t>{'2', 0x0, 0x2}));
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(reap(first), 0);
    EXPECT_EQ(read_file(table_path()), table_image({live("APP.MOD.ITEM /s 1")}));   // never written back
    close(go[0]);
    close(go[1]);
}

TEST(PctStore, changed_file_is_read_again_after_every_holder_has_ended)
{
    write_table(table_image({live("APP.MOD.ITEM /s 1")}));
    ready_pipe ready;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    auto holder = [&] {
        item(0x1);                                // the first fires, the second finds '2'
        ready.signal();
        return wait_byte(go[0], 20000) ? 0 : 1;
    };
    pid_t a = spawn(holder);
    ASSERT_TRUE(ready.wait());
    pid_t b = spawn(holder);
    ASSERT_TRUE(ready.wait());
    write_table(table_image({live("APP.MOD.ITEM /y 0 /s 1")}));
    // Input 0x5 tells the tables apart: the old row, at '2', clears bit 0 and gives 0x4; the new
    // one would clear bit 2 by /y 0, then fire on bit 0 and give 0x2.
    EXPECT_EQ(in_child([] { return std::vector<uint32_t>{item(0x5)}; }), std::vector<uint32_t>{0x4})
        << "while holders live, the table is the old one, fired";
    // SIGKILL gives the process no chance to let go of the segment itself, so its hold has to end
    // with the process.
    kill(a, SIGKILL);
    EXPECT_EQ(reap(a), 128 + SIGKILL);
    EXPECT_EQ(in_child([] { return std::vector<uint32_t>{item(0x5)}; }), std::vector<uint32_t>{0x4})
        << "one holder still lives";
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(reap(b), 0);
    EXPECT_EQ(in_child([] { return std::vector<uint32_t>{item(0x5), item(0x5)}; }),
              (std::vector<uint32_t>{0x2, 0x0}))
        << "the new file, with its one-shot row at '1' again";
    close(go[0]);
    close(go[1]);
}

TEST(PctStore, missing_file_stays_missing_while_the_segment_lives)
{
    remove_table();
    ready_pipe ready;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t a = spawn([&] {
        ready.signal(item(0x3F) == 0x3F ? 'E' : 'x');
        return wait_byte(go[0]) ? 0 : 1;
    });
    ASSERT_TRUE(ready.wait());
    EXPECT_EQ(ready.last, 'E');
    write_table(table_image({live("APP.MOD.ITEM /f 0 /s 9")}));
    // The file now exists, yet a keeps the empty table alive and the child attaches to that one.
    // After a has ended, the next child is the first holder again and fills the segment from the
    // file, giving 0x3E.
    EXPECT_EQ(in_child([] { return std::vector<uint32_t>{item(0x3F)}; }), std::vector<uint32_t>{0x3F});
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(reap(a), 0);
    EXPECT_EQ(in_child([] { return std::vector<uint32_t>{item(0x3F)}; }), std::vector<uint32_t>{0x3E});
    close(go[0]);
    close(go[1]);
}

TEST(PctStore, one_shot_fires_once_among_racing_processes)
{
    constexpr int P = 6;
    write_table(table_image({live("APP.MOD.ITEM /s 1")}));
    ready_pipe ready;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t kids[P];
    for (pid_t &k : kids)
        k = spawn([&] {
            item(0x0);                            // attached; bit 0 clear: nothing fires
            ready.signal();
            if (!wait_byte(go[0]))
                return 1;
            uint32_t r = item(0x1);
            // The exit code carries the result: 10 fired, 20 found the one-shot already used, 2
            // got other flags, 1 was not released. The sums below thus fail if even one child
            // strays.
            return r == 0x2 ? 10 : r == 0x0 ? 20 : 2;
        });
    // Each child must be attached before the first byte is written. Otherwise one could fire and
    // end as the last holder, and a later one would fill a new segment from the file, with '1' in
    // it, and fire again.
    for (int i = 0; i < P; i++)
        ASSERT_TRUE(ready.wait());
    ASSERT_EQ(write(go[1], "gggggg", P), P);
    int fired = 0, found = 0;
    for (pid_t k : kids) {
        int rc = reap(k);
        fired += rc == 10;
        found += rc == 20;
    }
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(found, P - 1);
    close(go[0]);
    close(go[1]);
}

TEST(PctStore, one_shot_fires_once_among_racing_threads)
{
    constexpr int T = 8, ROUNDS = 200;
    write_table(table_image({live("APP.MOD.ITEM /s 1")}));
    std::vector<uint32_t> fired = in_child([] {
        std::vector<uint32_t> out;
        pct_table *t = pct_attached();
        if (!t)
            return out;
        pct_entry *row = pct_row(t, 0);
        for (int round = 0; round < ROUNDS; round++) {
            // Swaps '2' for '1' only where '2' stands, so round 0 leaves the file's '1' alone. No
            // thread of the round before is still running, as each was joined.
            pct_put_switch(row, pct_room(t, row), "/s", '2', '1');   // a fresh one-shot
            std::atomic<bool> start{false};
            std::atomic<uint32_t> n{0};
            std::vector<std::thread> th;
            for (int i = 0; i < T; i++)
                th.emplace_back([&] {
                    start.wait(false);   // asleep: spinners would starve the starter on a crowded CPU
                    n += item(0x1) == 0x2;
                });
            // The value is set before the notify: a thread that reaches wait later sees true and
            // goes straight on, while one already asleep is woken.
            start = true;
            start.notify_all();
            for (auto &x : th)
                x.join();
            out.push_back(n);
        }
        return out;
    });
    ASSERT_EQ(fired.size(), (size_t)ROUNDS);
    for (int r = 0; r < ROUNDS; r++)
        EXPECT_EQ(fired[r], 1u) << "round " << r;
}

TEST(PctAttach, failed_attach_leaves_flags_and_the_next_call_retries)
{
    write_table(table_image({live("APP.MOD.ITEM /f 0 /s 9")}));
    std::vector<uint32_t> r = in_child([] {
        fault_arm("DosAllocShrSeg", 1, 8);
        fault_arm("DosGetShrSeg", 1, 8);
        uint32_t failed = item(0x3F);
        // Taken between the calls, so it counts the first call's requests alone: one allocation
        // and, when that failed, one get.
        uint32_t tried = fault_calls("DosAllocShrSeg") + fault_calls("DosGetShrSeg");
        uint32_t retried = item(0x3F);
        uint32_t again = item(0x3F);
        return std::vector<uint32_t>{failed, tried, retried, again, fault_calls("DosAllocShrSeg"),
                                     fault_calls("DosGetShrSeg")};
    });
    // alloc and get failed; then alloc succeeded; then nothing more was asked
    EXPECT_EQ(r, (std::vector<uint32_t>{0x3F, 2, 0x3E, 0x3E, 2, 1}));
}

TEST(PctAttach, attach_failing_every_time_is_tried_on_every_call)
{
    write_table(table_image({live("APP.MOD.ITEM /f 0 /s 9")}));
    std::vector<uint32_t> r = in_child([] {
        fault_arm("DosAllocShrSeg", 1, 8, true);
        fault_arm("DosGetShrSeg", 1, 2, true);
        uint32_t a = item(0x3F), b = item(0x3F), c = item(0x3F);
        return std::vector<uint32_t>{a, b, c, fault_calls("DosAllocShrSeg"), fault_calls("DosGetShrSeg")};
    });
    EXPECT_EQ(r, (std::vector<uint32_t>{0x3F, 0x3F, 0x3F, 3, 3}));
}

TEST(PctAttach, the_attached_path_asks_the_host_for_nothing)
{
    write_table(table_image({live("APP.MOD.ITEM /f 0 /s 9")}));
    const char *services[] = {"DosEnterCritSec", "DosExitCritSec", "DosAllocShrSeg",
                              "DosGetShrSeg", "DosSegAddr", "DosOpenRaw"};
    std::vector<uint32_t> r = in_child([&] {
        // Attaches before the counting starts; its 0x3E also shows that the row applies, so the
        // 1,000 calls below are answered from the table without a single request.
        uint32_t first = item(0x3F);
        for (const char *s : services)
            fault_count(s);
        uint32_t calls = 0;
        for (int i = 0; i < 1000; i++)
            item(0x3F);
        for (const char *s : services)
            calls += fault_calls(s);
        return std::vector<uint32_t>{first, calls};
    });
    EXPECT_EQ(r, (std::vector<uint32_t>{0x3E, 0}));
}

TEST(PctOverride, a_missing_piece_gives_the_flags_back_as_they_came)
{
    write_table(table_image({live("*.*.* /f 0 /p 0")}));
    std::vector<uint32_t> r = in_child([] {
        // The fourth call shows that the row does match when no piece is null: 0x3F becomes 0x3E
        // by /f 0, 0x103E by /p 0, and 0x103C because the absent /s clears bit 1. A null second
        // piece is not the same as an empty one, which selects the two-piece form.
        return std::vector<uint32_t>{_pct_override(nullptr, "MOD", "ITEM", 0x3F),
                                     _pct_override("APP", nullptr, "ITEM", 0x3F),
                                     _pct_override("APP", "MOD", nullptr, 0x3F),
                                     _pct_override("APP", "MOD", "ITEM", 0x3F)};
    });
    EXPECT_EQ(r, (std::vector<uint32_t>{0x3F, 0x3F, 0x3F, 0x103C}));
}
