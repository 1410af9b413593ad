// The collector under a service manager's unit: its state sent as the
// manager asks ($NOTIFY_SOCKET: READY=1 once the pipe exists, STATUS= lines,
// STOPPING=1), and its error lines marked with their priority when stderr
// is the journal's stream ($JOURNAL_STREAM). Without either variable
// nothing here does anything.
#include "collect/collect.h"
#include "common/tool.h"
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

void collect_unit_stderr(void)
{
    // "DEV:INODE" of the stream the manager gave stdout or stderr; fd 2 is
    // the journal's only when it is that very stream.
    const char *js = getenv("JOURNAL_STREAM");
    unsigned long long dev, ino;
    char end;
    struct stat st;
    if (!js || sscanf(js, "%llu:%llu%c", &dev, &ino, &end) != 2 || fstat(2, &st) != 0)
        return;
    if ((unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino)
        tool_err_prefix = "<3>";         // the journal takes the line at priority err
}

namespace {
std::atomic<bool> notify_said;           // a failed notification was said once

// The manager's socket from $NOTIFY_SOCKET: a path, or after '@' an
// abstract name. Its address length, or 0 when there is none or it is too long.
socklen_t notify_address(sockaddr_un *a)
{
    const char *s = getenv("NOTIFY_SOCKET");
    size_t n = s ? strlen(s) : 0;
    if (n < 2 || (s[0] != '/' && s[0] != '@') || n >= sizeof a->sun_path)
        return 0;
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    memcpy(a->sun_path, s, n);
    if (s[0] == '@') {
        a->sun_path[0] = 0;              // abstract: the name's bytes, no ending zero
        return (socklen_t)(offsetof(sockaddr_un, sun_path) + n);
    }
    return (socklen_t)(offsetof(sockaddr_un, sun_path) + n + 1);
}
} // namespace

void collect_notify(const char *fmt, ...)
{
    if (!getenv("NOTIFY_SOCKET"))
        return;
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    sockaddr_un a;
    socklen_t alen = notify_address(&a);
    int e = EINVAL;
    if (alen && len > 0 && (size_t)len < sizeof msg) {
        // One datagram each time: the stop thread sends too, and they are few.
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        e = fd < 0 ? errno : 0;
        if (fd >= 0) {
            ssize_t w = sendto(fd, msg, (size_t)len, MSG_NOSIGNAL, (const sockaddr *)&a, alen);
            e = w < 0 ? errno : w != len ? EIO : 0;
            close(fd);
        }
    }
    if (e && !notify_said.exchange(true))
        tool_error("NOTIFY_SOCKET=%s: cannot tell the service manager: %s", getenv("NOTIFY_SOCKET"),
                   tool_errno_text(e).c_str());
}
