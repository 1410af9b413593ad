// The --out directory of the collector: made with its parents and proved
// writable before anything is served, held by one collector at a time (a
// lock file inside it), the directory a killed collector left kept and said,
// and the numbering that goes on after what is there.
#include "collect/collect.h"
#include "common/tool.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
std::vector<std::string> made;           // what the prepare made, parents first
int lock_fd = -1;                        // DIR/.rodora-collect.lock, held for life
std::string lock_path;

// "PID CHANNEL" of the holder. It writes them just after it takes the lock,
// so a reader that comes in between waits for them a little.
bool lock_holder(int fd, long *pid, unsigned *chan)
{
    for (int tries = 0; tries < 100; tries++) {
        char buf[64] = "";
        ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
        if (n > 0 && sscanf(buf, "%ld %u", pid, chan) == 2)
            return true;
        usleep(10000);
    }
    return false;
}
} // namespace

int collect_out_lock(const char *dir, uint16_t channel)
{
    lock_path = std::string(dir) + "/" + COLLECT_LOCK_FILE;
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        int e = errno;
        collect_out_abandon();
        tool_error("--out %s: cannot open %s: %s", dir, lock_path.c_str(), tool_errno_text(e).c_str());
        return e == EACCES || e == EPERM ? TOOL_DENIED : TOOL_FAILED;
    }
    int r;
    while ((r = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        int e = errno;
        long pid = 0;
        unsigned chan = 0;
        if (e != EWOULDBLOCK)
            tool_error("--out %s: cannot lock %s: %s", dir, lock_path.c_str(), tool_errno_text(e).c_str());
        else if (lock_holder(fd, &pid, &chan))
            tool_error("%s is in use by rodora-collect pid %ld (channel %u)", dir, pid, chan);
        else
            tool_error("%s is in use by another rodora-collect", dir);
        close(fd);
        return TOOL_FAILED;
    }
    char line[64];
    int n = snprintf(line, sizeof line, "%ld %u\n", (long)getpid(), channel);
    // Written over what a killed collector left, then cut: a reader never
    // finds the file empty in between.
    if (pwrite(fd, line, (size_t)n, 0) != n || ftruncate(fd, n) != 0) {
        int e = errno;
        close(fd);
        collect_out_abandon();
        tool_error("--out %s: cannot write %s: %s", dir, lock_path.c_str(), tool_errno_text(e).c_str());
        return TOOL_FAILED;
    }
    lock_fd = fd;
    return 0;
}

int collect_out_prepare(const char *dir)
{
    std::string path(dir);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    made.clear();
    int e = 0;
    std::string at;
    for (size_t i = 1; i <= path.size() && !e; i++) {
        if (i < path.size() && path[i] != '/')
            continue;
        at = path.substr(0, i);
        struct stat st;
        if (mkdir(at.c_str(), 0700) == 0)
            made.push_back(at);
        else if (errno != EEXIST)
            e = errno;
        else if (stat(at.c_str(), &st) != 0)
            e = errno;
        else if (!S_ISDIR(st.st_mode))
            e = ENOTDIR;
    }
    std::string what = "cannot create " + at;
    if (!e) {
        std::string probe = path + "/.rodora-collect-probe-XXXXXX";
        int fd = mkstemp(probe.data());
        if (fd < 0) {
            e = errno;
            what = "cannot write in " + path;
        } else {
            close(fd);
            unlink(probe.c_str());
        }
    }
    if (!e)
        return 0;
    collect_out_abandon();
    tool_error("--out %s: %s: %s", dir, what.c_str(), tool_errno_text(e).c_str());
    return e == EACCES || e == EPERM ? TOOL_DENIED : TOOL_FAILED;
}

void collect_out_abandon(void)
{
    if (!made.empty() && !lock_path.empty())   // the directory is ours: so is its lock
        unlink(lock_path.c_str());
    for (size_t i = made.size(); i-- > 0;)
        rmdir(made[i].c_str());
    made.clear();
}

void collect_out_recover(const char *out)
{
    DIR *d = opendir(out);
    if (!d)
        return;
    std::vector<unsigned> left;
    while (dirent *e = readdir(d)) {
        unsigned v = 0;
        char tail[16] = "";
        if (sscanf(e->d_name, ".%u-%15s", &v, tail) == 2 && strcmp(tail, "incoming") == 0)
            left.push_back(v);
    }
    closedir(d);
    for (unsigned v : left) {
        std::string from = std::string(out) + "/." + std::to_string(v) + "-incoming";
        std::string to = std::string(out) + "/" + std::to_string(v) + "-unfinished";
        int fd = open((from + "/records.jsonl").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            static const char end[] = "{\"end\":\"unfinished\"}\n";
            (void)!write(fd, end, sizeof end - 1);
            close(fd);
        }
        if (rename(from.c_str(), to.c_str()) == 0)
            fprintf(stderr, "%s: connection %u was left unfinished by a collector that ended without "
                            "closing it; kept as %s\n", tool_name, v, to.c_str());
        else
            tool_error("%s: left by an earlier collector, cannot be renamed: %s", from.c_str(),
                       tool_errno_text(errno).c_str());
    }
}

unsigned collect_last_kept(const char *out)
{
    unsigned last = 0;
    if (DIR *d = opendir(out)) {
        while (dirent *e = readdir(d)) {
            const char *f = e->d_name + (e->d_name[0] == '.');
            unsigned v = 0;
            if (sscanf(f, "%u-", &v) == 1 && v > last)
                last = v;
        }
        closedir(d);
    }
    return last;
}
