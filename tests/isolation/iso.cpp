// Isolation test support: see iso.h.
#include "iso.h"
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

// Lets a test child change to another user and lets tests inspect files. The tree listing descends
// from a directory and collects modes by relative path; unreadable entries are skipped without an
// error.
bool iso_become_other(void)
{
    // Groups and gid change first, since a process that has given up uid 0 may no longer change
    // them.
    return setgroups(0, nullptr) == 0 && setresgid(ISO_OTHER, ISO_OTHER, ISO_OTHER) == 0 &&
           setresuid(ISO_OTHER, ISO_OTHER, ISO_OTHER) == 0 && geteuid() == ISO_OTHER;
}

namespace {
void walk(const std::string &dir, const std::string &rel, std::map<std::string, unsigned> &out)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        struct stat st;
        std::string p = dir + "/" + n;
        // lstat records a symbolic link as itself, so the walk never follows one out of the tree
        // or round a loop.
        if (lstat(p.c_str(), &st) != 0)
            continue;
        out[rel + n] = st.st_mode;
        if (S_ISDIR(st.st_mode))
            walk(p, rel + n + "/", out);
    }
    closedir(d);
}
} // namespace

std::map<std::string, unsigned> iso_tree(const std::string &dir)
{
    std::map<std::string, unsigned> out;
    walk(dir, "", out);
    return out;
}

std::string iso_file(const std::string &path)
{
    std::string s;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return s;
    char b[65536];
    ssize_t n;
    while ((n = read(fd, b, sizeof b)) > 0)
        s.append(b, (size_t)n);
    close(fd);
    return s;
}
