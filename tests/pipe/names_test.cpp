// Caller names never reach outside the root and never overrun a field: a
// name too long for the 200-character area makes new fail; names with "..",
// "/" or control characters are hashed (or refused), never used as paths.
#include "pipe_support.h"
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace {
// Takes each name in a table through a server end and a client end, both built in records with
// guard bytes behind them, then searches the root and the directories around it for stray entries.
// Where the server end is made, a child connects by the same name and sends five bytes, so both
// processes must reach the same object. A last test connects two spellings that differ only in
// case.
struct guarded {                         // a record with a tripwire behind it
    ipcpipe rec;
    unsigned char guard[64];
};

struct name_case {
    const char *label;
    std::string name;
    bool fits;                           // the library accepts it
    bool host_takes;                     // the host makes a pipe of it
};

// 185 and 186 characters sit on either side of the length limit. The last three names show why
// there are two flags: the client's new accepts them, yet the server's new returns null.
const name_case name_cases[] = {
    {"185 characters", std::string(185, 'n'), true, true},
    {"186 characters", std::string(186, 'n'), false, false},
    {"400 characters", std::string(400, '.'), false, false},
    {"dot-dot", "..\\..\\..\\escape_zq", true, true},
    {"slashes", "../../escape_zq/../x", true, true},
    {"absolute", "/tmp/escape_zq", true, true},
    {"control byte", std::string("esc\001ape_zq"), true, false},
    {"newline", "escape_zq\n", true, false},
    {"delete", "escape_zq\x7f", true, false},
};

bool looks_hashed(const std::string &f)
{
    // 34 is the two characters of "p-" plus 32 lower-case hex digits.
    if (f.size() != 34 || f[0] != 'p' || f[1] != '-')
        return false;
    for (size_t i = 2; i < f.size(); i++)
        if (!isxdigit((unsigned char)f[i]) || isupper((unsigned char)f[i]))
            return false;
    return true;
}

// Entries whose name contains the marker, in the places a broken encoding
// would have put them.
std::vector<std::string> escapes()
{
    // For a root of /a/b the parent is /a. A directory that can't be opened is skipped, not
    // reported.
    std::string root = test_root(), parent = root.substr(0, root.rfind('/'));
    char cwd[4096] = ".";
    (void)!getcwd(cwd, sizeof cwd);
    std::vector<std::string> hits;
    for (const std::string &dir : {root, parent, std::string(cwd), std::string("/tmp"), std::string("/")}) {
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (strstr(e->d_name, "escape_zq"))
                    hits.push_back(dir + "/" + e->d_name);
            closedir(d);
        }
    }
    return hits;
}

class Names : public PipeTest {};

TEST_F(Names, names_stay_inside_the_root_and_inside_the_record)
{
    for (const name_case &c : name_cases) {
        SCOPED_TRACE(c.label);
        guarded g;
        // No byte of the fill is zero, so the strnlen check below passes only if new wrote a
        // terminator, even for a name it refused.
        memset(&g, 0xEE, sizeof g);
        ipcpipe *srv = _ipcpipe_new(&g.rec, c.name.c_str(), 1, 0, nullptr, 0);
        for (unsigned char b : g.guard)
            ASSERT_EQ(b, 0xEE) << "the record was overrun";
        EXPECT_LT(strnlen(g.rec.name, sizeof g.rec.name), sizeof g.rec.name);
        EXPECT_EQ(srv != nullptr, c.host_takes);
        guarded cg;
        memset(&cg, 0xEE, sizeof cg);
        ipcpipe *cli = _ipcpipe_new(&cg.rec, c.name.c_str(), 0, 1, nullptr, 0);
        EXPECT_EQ(cli != nullptr, c.fits);
        for (unsigned char b : cg.guard)
            ASSERT_EQ(b, 0xEE);
        for (const std::string &f : root_objects())
            EXPECT_TRUE(looks_hashed(f)) << f;
        EXPECT_TRUE(escapes().empty()) << escapes().front();
        // A client's new succeeds without a pipe to connect to; the missing server shows only
        // here, as a low byte of 0 from open.
        if (cli && !srv) {
            EXPECT_EQ(_ipcpipe_open(cli) & 0xFF, 0);
        }
        if (srv) {
            std::string n = c.name;
            pid_t k = spawn([n] {
                ipcpipe *p = _ipcpipe_new(nullptr, n.c_str(), 0, 1, nullptr, 0);
                if (!(_ipcpipe_open(p) & 0xFF))
                    return 1;
                _ipcpipe_io(p, 5, (void *)"hello");
                _ipcpipe_close(p);
                _ipcpipe_destroy(p);
                return 0;
            });
            ASSERT_EQ(_ipcpipe_open(srv) & 0xFF, 1);
            char buf[8];
            // Asks for 8 and gets 5: the child's close ends the stream, so the read returns what
            // it has.
            EXPECT_EQ(_ipcpipe_io(srv, sizeof buf, buf), 5u);
            EXPECT_EQ(std::string(buf, 5), "hello");
            _ipcpipe_close(srv);
            _ipcpipe_destroy(srv);
            EXPECT_EQ(reap(k), 0);
        }
        if (cli)
            _ipcpipe_destroy(cli);
    }
}

// The child must connect although no letter's case matches, so both spellings have to lead to one
// pipe.
TEST_F(Names, names_ignore_case)
{
    ipcpipe *srv = _ipcpipe_new(nullptr, "MiXeD\\Case", 1, 0, nullptr, 0);
    ASSERT_NE(srv, nullptr);
    pid_t k = spawn([] {
        ipcpipe *p = _ipcpipe_new(nullptr, "mixed\\CASE", 0, 1, nullptr, 0);
        if (!(_ipcpipe_open(p) & 0xFF))
            return 1;
        _ipcpipe_close(p);
        _ipcpipe_destroy(p);
        return 0;
    });
    EXPECT_EQ(_ipcpipe_open(srv) & 0xFF, 1);
    EXPECT_EQ(reap(k), 0);
    _ipcpipe_close(srv);
    _ipcpipe_destroy(srv);
}
} // namespace
