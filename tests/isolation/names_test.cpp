// Host names are caller text, never paths: thousands of seeded hostile names
// (any bytes, long, "..", slashes, cut short by a zero byte) through every
// service that takes one create nothing outside the root, and nothing inside
// it but files of the generated form.
#include "frame/host.h"
#include "iso.h"
#include "rodora32.h"
#include <dirent.h>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const char *const PIECES[] = {"..", ".", "/", "\\", "etc", "passwd", "tmp", "~", "C:", "%s%n", "proc/self/environ",
                              "\\PIPE\\", "..\\..\\", "../../", "escape", "*", "?", " ", "\x7f"};

std::string hostile_name(std::mt19937 &rng)
{
    std::string s;
    switch (rng() % 4) {
    case 0:                              // any bytes
        for (unsigned n = 1 + rng() % 300; n; n--)
            s += (char)(1 + rng() % 255);
        break;
    case 1:                              // path pieces
        for (unsigned n = 1 + rng() % 12; n; n--)
            s += PIECES[rng() % (sizeof PIECES / sizeof *PIECES)];
        break;
    case 2:                              // long
        s.assign(200 + rng() % 2000, (char)('A' + rng() % 26));
        break;
    default:                             // what follows a zero byte is not seen
        s = "cut";
        s += '\0';
        s += "/../../escape";
        break;
    }
    return s;
}

// Every service that takes a name, once each; whatever it made is closed.
// Returns how many made an object. A drive path opens nothing: no file
// exists under the root's drives, so any file it opens lies elsewhere.
unsigned try_name(const std::string &n, unsigned *opened)
{
    unsigned made = 0;
    const char *c = n.c_str();
    if (ipcpipe *p = _ipcpipe_new(nullptr, c, 1, 0, nullptr, 0))
        made++, _ipcpipe_destroy(p);
    ipcqueue q;
    if (_ipcqueue_new(&q, c, 1))
        made++, _ipcqueue_destroy(&q);
    uint16_t h, action;
    uint32_t hs;
    std::string pipe = "\\PIPE\\" + n, queue = "\\QUEUES\\" + n, sem = "\\SEM\\" + n;
    if (DosMakeNmPipe(pipe.c_str(), &h, 0, 0x0501, 4096, 4096, 0) == 0)
        made++, DosClose(h);
    if (DosOpen(pipe.c_str(), &h, &action, 0, 0, 1, 0x41, 0) == 0)
        DosClose(h);
    if (DosCreateQueue(&h, 0, queue.c_str()) == 0)
        made++, DosCloseQueue(h);
    if (DosCreateSem(1, &hs, sem.c_str()) == 0)
        made++, DosCloseSem(hs);
    std::string seg = "\\SHAREMEM\\" + n;
    uint16_t sel;
    if (DosAllocShrSeg(64, seg.c_str(), &sel) == 0)
        made++, DosFreeSeg(sel);
    DosWaitNmPipe(pipe.c_str(), 1);
    int fd;
    for (const char *drive : {"C:\\", "C:", "Z:\\..\\"})
        if (DosOpenRaw((drive + n).c_str(), &fd) == 0) {
            close(fd);
            ++*opened;
        }
    return made;
}

// Names of the entries of dir.
std::set<std::string> entries(const char *dir)
{
    std::set<std::string> s;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d))
            s.insert(e->d_name);
        closedir(d);
    }
    return s;
}
} // namespace

TEST(Isolation, hostile_names_never_reach_a_file_outside_the_root)
{
    std::string sandbox = test_root() + "/sandbox", root = sandbox + "/a/root";
    ASSERT_EQ(mkdir(sandbox.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((sandbox + "/a").c_str(), 0700), 0);
    auto tmp_before = entries("/tmp"), shm_before = entries("/dev/shm"), cwd_before = entries(".");
    std::set<std::string> pieces;           // what a name could have left behind
    const unsigned COUNT = 3000;
    pid_t k = spawn([&] {
        setenv("RODORA_HOST", root.c_str(), 1);
        std::mt19937 rng(0x15A7E);
        const std::regex form("\\.procs|\\.lock|\\.trace|[a-z]-[0-9a-f]{32}");
        unsigned made = 0, opened = 0;
        for (unsigned i = 0; i < COUNT; i++) {
            made += try_name(hostile_name(rng), &opened);
            if (i % 100 != 99)
                continue;
            for (auto &[rel, mode] : iso_tree(root))
                if (!std::regex_match(rel, form)) {
                    fprintf(stderr, "name %u left %s under the root\n", i, rel.c_str());
                    return 1;
                }
        }
        printf("  %u hostile names, %u objects made under the root\n", COUNT, made);
        fflush(stdout);
        if (opened)
            fprintf(stderr, "%u drive paths opened a file outside the root\n", opened);
        return opened ? 3 : made >= COUNT ? 0 : 2;    // most names are valid ones: the files were really made
    });
    EXPECT_EQ(reap(k, 60000), 0);
    std::mt19937 rng(0x15A7E);
    for (unsigned i = 0; i < COUNT; i++) {
        std::string n = hostile_name(rng).c_str();
        size_t from = 0;
        for (size_t at; (at = n.find_first_of("/\\", from)) != std::string::npos; from = at + 1)
            pieces.insert(n.substr(from, at - from));
        pieces.insert(n.substr(from));
    }
    for (auto &[rel, mode] : iso_tree(sandbox))
        EXPECT_TRUE(rel == "a" || rel.rfind("a/root", 0) == 0) << rel << " appeared beside the root";
    for (auto *list : {&tmp_before, &shm_before, &cwd_before}) {
        const char *dir = list == &tmp_before ? "/tmp" : list == &shm_before ? "/dev/shm" : ".";
        for (const std::string &e : entries(dir))
            EXPECT_FALSE(!list->count(e) && pieces.count(e)) << e << " appeared in " << dir;
    }
}
