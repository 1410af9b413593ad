// The system information records end to end: a client process writes them
// on a real channel, a server process reads them back with the readers.
#include "rodora32.h"
#include "sysinfo_parse.h"
#include "testenv.h"
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {
constexpr uint16_t CHAN = 777;

struct got {
    uint32_t type;
    std::string payload;
};

// Reads every record until the client has closed; payloads whole.
std::vector<got> read_all(ipcpipe *s)
{
    std::vector<got> out;
    svc_hdr h;
    while (_svc_rdhdr(s, &h) & 0xFF) {
        std::string b(h.len - 8, '\0');
        if (_svc_rddata(s, b.data(), &h, (uint32_t)b.size()) != b.size())
            break;
        out.push_back({h.type, b});
    }
    return out;
}

// The server's checks; a nonzero result names the first that failed.
int check(const std::vector<got> &r, pid_t client)
{
    const uint32_t want[] = {SVC_DATE, SVC_TIME, SVC_MODNAME, SVC_PID, SVC_ENVIRON, SVC_PROCSTATUS};
    if (r.size() != 6)
        return 10 + (int)r.size();
    for (int i = 0; i < 6; i++)
        if (r[i].type != want[i])
            return 20 + i;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = 0;
    if (r[2].payload != std::string(exe, strlen(exe) + 1))
        return 30;
    std::string env;                     // the client is this process's parent: same variables
    for (char **e = environ; *e; e++)
        env.append(*e, strlen(*e) + 1);
    if (r[4].payload.compare(0, env.size() + 1, env + '\0') != 0)
        return 31;
    std::vector<ps_process> v;
    size_t used = 0;
    const auto *d = (const unsigned char *)r[5].payload.data();
    if (!parse_procstatus(d, r[5].payload.size(), &v, &used) || used != r[5].payload.size())
        return 32;
    for (const ps_process &p : v)
        if (p.lpid == (uint32_t)client && p.counts[0] >= 1)
            return 0;                    // the client, holding the channel's pipe
    return 33;
}
} // namespace

TEST(SysStream, system_records_reach_a_server_process_intact)
{
    ready_pipe ready;
    pid_t me = getpid();
    pid_t srv = spawn([&] {
        ipcpipe s{};
        if (!(_svc_new(&s, 0, 0, CHAN, nullptr, 0) & 0xFF))
            return 1;
        ready.signal();
        if (!(_svc_open(&s) & 0xFF))
            return 2;
        int rc = check(read_all(&s), me);
        _svc_close(&s);
        _ipcpipe_destroy(&s);
        return rc;
    });
    ASSERT_TRUE(ready.wait());
    ipcpipe c{};
    ASSERT_EQ(_svc_new(&c, 1, 0, CHAN, nullptr, 0) & 0xFF, 1);
    ASSERT_EQ(_svc_open(&c) & 0xFF, 1);
    EXPECT_EQ(_svc_wrsysinfo(&c), 0);
    EXPECT_EQ(_svc_wrsysbuf(&c, SVC_ENVIRON), 0);
    EXPECT_EQ(_svc_wrsysbuf(&c, SVC_PROCSTATUS), 0);
    _svc_close(&c);
    _ipcpipe_destroy(&c);
    EXPECT_EQ(reap(srv), 0);
}
