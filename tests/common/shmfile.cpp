// Test support (see shmfile.h).
#include "shmfile.h"
#include "testenv.h"
#include "host/core/core.h"
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {
// False when the file cannot be opened or when host_shm_header rejects it. The descriptor is
// closed on both outcomes, so the caller keeps only the header copied into h.
bool header(const std::string &file, host_filehdr *h)
{
    int fd = open((test_root() + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = host_shm_header(fd, h);
    close(fd);
    return ok;
}
} // namespace

void *attach_named(const std::string &file, size_t *size)
{
    host_filehdr h;
    void *m = nullptr;
    // The attach depends on the header: || skips it when the header could not be read, as h is
    // then not filled in.
    if (!header(file, &h) || host_shm_attach(&h, false, &m) != HERR_OK)
        return nullptr;
    if (size)
        *size = (size_t)h.size;
    return m;
}

std::string smaps_name(const std::string &file)
{
    host_filehdr h;
    if (!header(file, &h))
        return "";
    char name[32];
    // The key is padded to eight hex digits, as the kernel prints it: key 0x1234 gives
    // /SYSV00001234.
    snprintf(name, sizeof name, "/SYSV%08x", (unsigned)h.key);
    return name;
}

unsigned segments_made_by(pid_t pid)
{
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line);              // the column names
    unsigned n = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        long key, id, perms, size, cpid;
        if (f >> key >> id >> perms >> size >> cpid && cpid == pid)
            n++;
    }
    return n;
}
