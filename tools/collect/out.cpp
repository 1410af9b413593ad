// The --out directory of the collector: made with its parents and proved
// writable before anything is served, the directory a killed collector left
// kept and said, and the numbering that goes on after what is there.
#include "collect/collect.h"
#include "common/tool.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
std::vector<std::string> made;           // what the prepare made, parents first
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
