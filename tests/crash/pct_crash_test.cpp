// Crash matrix of the override table: a process killed inside its first
// attach (creating or attaching the shared segment, opening the file, in its
// critical section) or between lookups. The other process's lookups give
// the table's answer, or the caller's flags where the table never got
// filled, and never change their mind back; once both are gone the segment
// is gone, and a new process reads the file again.
#include "crash.h"
#include "host/admin.h"
#include "host/core/core.h"
#include "pct/pct.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// What the process that creates the segment calls in its attach, and what
// one that finds it calls.
const char *const CREATOR_SVCS[] = {"DosAllocShrSeg", "DosOpenRaw", "DosSegAddr", "DosEnterCritSec"};
const char *const JOINER_SVCS[] = {"DosAllocShrSeg", "DosGetShrSeg", "DosSegAddr", "DosEnterCritSec"};
constexpr uint32_t FLAGS = 0x3F;
constexpr uint32_t WANT = 0x1038;        // "/f 0 /y 0 /p 0", no "/s"

uint32_t item() { return _pct_override("APP", "MOD", "ITEM", FLAGS); }

void write_table()
{
    std::string dir = test_root();
    for (const char *part : {"drives", "C", "ZAR", "SYSTEM", "VOK"})
        mkdir((dir += std::string("/") + part).c_str(), 0700);
    std::string image(PCT_ROW * 3, '\0');
    const char *rows[] = {" OTHER.MOD.ITEM /f 0", " APP.MOD.ITEM /f 0 /y 0 /p 0"};
    for (int i = 0; i < 2; i++)
        memcpy(&image[i * PCT_ROW], rows[i], strlen(rows[i]));
    int fd = open((dir + "/VOKPCT.VOK").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(write(fd, image.data(), image.size()), (ssize_t)image.size());
    close(fd);
}

int victim_lookups(crash_ctx &x, bool first)
{
    if (first && !x.c->hook_creates)
        x.created->signal();
    for (;;) {
        item();
        crash_tick(x);
    }
}

// Lookups until told the victim is gone, then a hundred more.
int survivor_lookups(crash_ctx &x, bool first)
{
    if (first) {
        if (item() != WANT)
            return 1;
        x.created->signal();
    }
    bool seen = first;
    for (unsigned after = 0; after < 100;) {
        if (x.gone->wait(0) || after)
            after++;
        uint32_t r = item();
        if ((r != WANT && r != FLAGS) || (seen && r != WANT))
            return CRASH_CORRUPT;
        seen |= r == WANT;
        usleep(100);
    }
    return 0;
}

int first_end(crash_ctx &x) { return x.c->victim_first ? victim_lookups(x, true) : survivor_lookups(x, true); }
int second_end(crash_ctx &x) { return x.c->victim_first ? survivor_lookups(x, false) : victim_lookups(x, false); }

TEST(PctCrash, a_process_killed_in_its_attach_leaves_the_others_the_table)
{
    write_table();
    crash_tally t;
    unsigned fresh_wrong = 0;
    const unsigned count = 40;
    for (unsigned i = 0; i < count; i++) {
        crash_case c = crash_draw(i, 0x9C7000 + i * 0x1000193ull, CREATOR_SVCS, 4, 1, 20000);
        if (c.when == CRASH_OPS)
            c.nth = 1 + c.variant % 200;
        // A victim that creates lets the other start only once it is stopped
        // in its attach, so that it is the one that creates.
        c.hook_creates = c.victim_first && c.when >= CRASH_BEFORE;
        if (!c.victim_first)
            c.svc = JOINER_SVCS[c.variant % 4];
        crash_run(t, c, first_end, second_end);
        pid_t k = spawn([] { return item() == WANT ? 0 : 1; });   // the file is read again
        fresh_wrong += reap(k) != 0;
        host_obj_sweep(nullptr, nullptr);
        t.leaks += !root_objects().empty();
    }
    t.expect_clean("override table, attach or lookup killed", count);
    printf("  fresh processes that did not get the table: %u\n", fresh_wrong);
    EXPECT_EQ(fresh_wrong, 0u);
}
} // namespace
