// Record-channel scenarios (see svc_env.h).
#include "svc_env.h"
#include "testenv.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {
// Assertion failures recorded in a child stay in that process, so they reach the parent as exit
// status 1.
int child_result()
{
    return testing::Test::HasFailure() ? 1 : 0;
}
} // namespace

pid_t svc_server(uint16_t chan, svc_body body, svc_end end, int connections)
{
    ready_pipe ready;
    pid_t pid = spawn([&] {
        ipcpipe p{};
        // Both outcomes send a letter, so a failed creation ends the parent's wait at once instead
        // of using up SVC_WAIT_MS.
        if (!_svc_new(&p, 0, 0, chan, end.buf, end.size)) {
            ready.signal('F');
            return 3;
        }
        ready.signal('R');
        for (int i = 0; i < connections; i++) {
            if (!_svc_open(&p)) {
                ADD_FAILURE() << "server open " << i << " failed";
                break;
            }
            body(&p);
            EXPECT_EQ(_svc_close(&p) & 0xFF, 1);
        }
        _ipcpipe_destroy(&p);
        return child_result();
    });
    // The caller gets no pid on this path, so the child has to be reaped here.
    if (!ready.wait(SVC_WAIT_MS) || ready.last != 'R') {
        reap(pid, SVC_WAIT_MS);
        return -1;
    }
    return pid;
}

pid_t svc_client(uint16_t chan, svc_body body, svc_end end)
{
    return spawn([=] {
        ipcpipe p{};
        if (!_svc_new(&p, 1, 0, chan, end.buf, end.size) || !_svc_open(&p)) {
            ADD_FAILURE() << "client could not open channel " << chan;
            return 3;
        }
        body(&p);
        _svc_close(&p);
        _ipcpipe_destroy(&p);
        return child_result();
    });
}

bool svc_run(uint16_t chan, svc_body client, svc_body server, svc_end cend, svc_end send)
{
    // The server goes first and svc_server returns once its pipe exists, so the client has
    // something to open.
    pid_t s = svc_server(chan, server, send);
    if (s < 0)
        return false;
    pid_t c = svc_client(chan, client, cend);
    int rc = reap(c, SVC_WAIT_MS);
    int rs = reap(s, SVC_WAIT_MS);
    EXPECT_EQ(rc, 0) << "client";
    EXPECT_EQ(rs, 0) << "server";
    return rc == 0 && rs == 0;
}

uint64_t svc_rand(uint64_t *state)
{
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::string svc_bytes(uint64_t seed, size_t n)
{
    std::string s(n, '\0');
    uint64_t st = seed;
    // A draw supplies eight bytes, lowest first: n = 10 takes two draws and uses two bytes of the
    // second. A shorter n therefore gives a prefix of a longer one.
    for (size_t i = 0; i < n; i += 8) {
        uint64_t r = svc_rand(&st);
        for (size_t k = 0; k < 8 && i + k < n; k++)
            s[i + k] = (char)(r >> (8 * k));
    }
    return s;
}

int svc_tempfile(void)
{
    // mkstemp replaces the X's in place. After the unlink the storage lasts until the last
    // descriptor is closed.
    std::string path = "/tmp/rodora-svcfile-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd >= 0)
        unlink(path.c_str());
    return fd;
}

std::string svc_filedata(int fd)
{
    std::string out;
    char buf[65536];
    off_t at = 0;
    // pread leaves the descriptor's own offset alone. A read error ends the loop like the end of
    // the file, with the bytes so far returned.
    for (ssize_t r; (r = pread(fd, buf, sizeof buf, at)) > 0; at += r)
        out.append(buf, (size_t)r);
    return out;
}
