// Every object the host creates is its creator's alone (0600, the root
// 0700), whatever the creator's umask.
#include "frame/host.h"
#include "iso.h"
#include "rodora32.h"
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

// Creates a pipe, a queue with a message and a shared segment in a child, then checks the mode of
// every entry under the root. The parent checks the root directory itself, which the listing
// leaves out.
TEST(Isolation, objects_of_every_kind_are_created_mode_0600)
{
    pid_t k = spawn([] {
        // With no umask, the modes found are those the host asked for.
        umask(0);
        ipcpipe *p = _ipcpipe_new(nullptr, "MODE", 1, 0, nullptr, 0);
        ipcqueue q;
        uint16_t sel;
        if (!p || !_ipcqueue_new(&q, "MODE", 1) || !_ipcqueue_enqueue(&q, 0, 1, 4, "data") ||
            DosAllocShrSeg(64, "\\SHAREMEM\\MODE", &sel))
            return 100;
        std::set<char> kinds;
        int bad = 0;
        for (auto &[rel, mode] : iso_tree(test_root())) {
            unsigned want = S_ISDIR(mode) ? 0700 : 0600;
            if ((mode & 07777) != want) {
                fprintf(stderr, "%s: mode %o\n", rel.c_str(), mode & 07777);
                bad = 1;
            }
            kinds.insert(rel[0]);
        }
        // Without this, a kind that was never created would pass unnoticed.
        for (char c : {'p', 'q', 's', 'g', 'm', '.'})
            if (!kinds.count(c)) {
                fprintf(stderr, "no object of kind %c\n", c);
                bad |= 2;
            }
        // 1 is a wrong mode, 2 a missing kind, 3 both.
        return bad;
    });
    EXPECT_EQ(reap(k), 0);
    struct stat st;
    ASSERT_EQ(stat(test_root().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}
