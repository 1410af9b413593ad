// The program's environment segment (DosGetEnv) and its module name
// (DosGetModName). The segment is built once per process in private memory:
// each environment string with its zero byte, an empty string, the program's
// path with its zero byte, then the command line as /proc/self/cmdline gives
// it (each argument with its zero byte); the command-line offset names its
// first byte. The selector's size is exactly those bytes.
#include "host/services.h"
#include "host/core/core.h"
#include "host/seg/selector.h"
#include "frame/host.h"
#include "frame/infoseg.h"
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

extern char **environ;

namespace {
constexpr uint32_t ENV_MAX = 65536;      // a segment can be no larger

std::mutex mu;
char *envseg;                            // the segment, malloc'ed
uint16_t envsel;                         // 0 until built in this process
uint16_t cmdoff;

// Up to cap bytes of /proc/self/cmdline, cut after the last whole argument
// when there is more. Returns the bytes kept.
size_t read_cmdline(char *buf, size_t cap)
{
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t n = 0;
    bool more = false;
    for (;;) {
        char extra;
        ssize_t r = n < cap ? read(fd, buf + n, cap - n) : read(fd, &extra, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        if (n == cap) {
            more = true;
            break;
        }
        n += (size_t)r;
    }
    close(fd);
    while (more && n > 0 && buf[n - 1] != 0)
        n--;
    return n;
}

// Lays the segment out in seg (ENV_MAX bytes). When everything would not
// fit in 64 KiB the environment is cut after the last whole variable that
// does; the program path and the command line are always kept.
uint32_t build(char *seg, uint16_t *off)
{
    char path[PATH_MAX];
    ssize_t pl = readlink("/proc/self/exe", path, sizeof path - 1);
    path[pl > 0 ? pl : 0] = 0;
    size_t plen = strlen(path) + 1;
    size_t cap = ENV_MAX - 1 - plen;
    size_t clen = read_cmdline(seg + ENV_MAX - cap, cap);
    char *cmd = seg + ENV_MAX - clen;    // parked at the end while the rest is laid out
    memmove(cmd, seg + ENV_MAX - cap, clen);
    size_t tail = plen + clen;
    size_t used = 0;
    for (char **e = environ; e && *e; e++) {
        size_t n = strlen(*e) + 1;
        if (used + n + 1 + tail > ENV_MAX)
            break;
        memcpy(seg + used, *e, n);
        used += n;
    }
    seg[used++] = 0;
    memcpy(seg + used, path, plen);
    memmove(seg + used + plen, cmd, clen);
    *off = (uint16_t)(used + plen);
    return (uint32_t)(used + tail);
}

uint16_t env_make(void)
{
    free(envseg);                        // a parent's copy, in a forked child
    envseg = (char *)malloc(ENV_MAX);
    if (!envseg)
        return HERR_NO_MEMORY;
    uint32_t n = build(envseg, &cmdoff);
    if (char *fit = (char *)realloc(envseg, n))
        envseg = fit;
    uint16_t rc = host_sel_new(envseg, n, HOST_SEG_ENV, &envsel);
    if (rc) {
        free(envseg);
        envseg = nullptr;
    }
    return rc;
}
} // namespace

// A forked child has the parent's copy of the memory but not its selector;
// it builds its own at its first request and frees the copy then.
void host_env_forget(void)
{
    envsel = 0;
    new (&mu) std::mutex();
}

uint16_t host_DosGetEnv(uint16_t *sel, uint16_t *off)
{
    host_guard<std::mutex> g(mu);
    uint16_t rc = envsel ? HERR_OK : env_make();
    if (rc)
        return rc;
    *sel = envsel;
    *off = cmdoff;
    return HERR_OK;
}

// The program's path as Linux knows it, zero-ended. HERR_INVALID_HANDLE for
// any module but the program, HERR_BUFFER_OVERFLOW when it does not fit.
uint16_t host_DosGetModName(uint16_t hmod, uint16_t len, char *buf)
{
    if (hmod != HOST_HMOD_PROGRAM)
        return HERR_INVALID_HANDLE;
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    if (n < 0)
        return host_errno(errno);
    if ((size_t)n >= sizeof path || (size_t)n + 1 > len)
        return HERR_BUFFER_OVERFLOW;
    memcpy(buf, path, (size_t)n);
    buf[n] = 0;
    return HERR_OK;
}
