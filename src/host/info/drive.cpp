// Drive paths: "C:\DIR\FILE" is the file drives/C/DIR/FILE under the root.
// The path is walked one component at a time from the root, opening each
// directory without following links, so no text a caller writes can reach
// a file outside drives/<letter>. The result is a plain POSIX descriptor.
#include "host/services.h"
#include "host/admin.h"
#include "host/core/core.h"
#include "frame/host.h"
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
int open_at(int dir, const char *name, int flags)
{
    int fd;
    do
        fd = openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Copies the component at *p (up to the next backslash or the end) and steps
// past it. Refuses empty, ".", "..", over-long components and any '/'.
bool next_component(const char **p, char comp[NAME_MAX + 1], bool *last)
{
    const char *s = *p;
    size_t n = 0;
    for (; s[n] && s[n] != '\\'; n++)
        if (s[n] == '/' || n >= NAME_MAX)
            return false;
    if (n == 0 || (n == 1 && s[0] == '.') || (n == 2 && s[0] == '.' && s[1] == '.'))
        return false;
    memcpy(comp, s, n);
    comp[n] = 0;
    *last = s[n] == 0;
    *p = s + n + (*last ? 0 : 1);
    return true;
}

// "X:\" and well-formed components, before anything is opened.
bool path_ok(const char *path)
{
    char c = path[0], comp[NAME_MAX + 1];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) || path[1] != ':' || path[2] != '\\')
        return false;
    const char *p = path + 3;
    bool last = false;
    while (!last)
        if (!next_component(&p, comp, &last))
            return false;
    return true;
}

// The descriptor of drives/<letter> for a checked path, or -1 with a host code.
int open_drive(const char *path, uint16_t *rc)
{
    int root;
    if ((*rc = host_root(&root)))
        return -1;
    int drives = open_at(root, "drives", O_RDONLY | O_DIRECTORY);
    if (drives < 0) {
        *rc = HERR_PATH_NOT_FOUND;
        return -1;
    }
    char letter[2] = {char(path[0] & ~0x20), 0};
    int fd = open_at(drives, letter, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        *rc = HERR_PATH_NOT_FOUND;
    close(drives);
    return fd;
}

// Opens the last component for reading. O_NONBLOCK keeps a FIFO from
// stalling the caller; only a regular file is accepted.
int open_file(int dir, const char *name, uint16_t *rc)
{
    int fd = open_at(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *rc = host_errno(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)
        || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        *rc = HERR_ACCESS_DENIED;
        close(fd);
        return -1;
    }
    return fd;
}
} // namespace

// Opens drive path "X:\DIR\...\FILE" read-only; *fd is the caller's to close.
// HERR_INVALID_NAME for a malformed path, HERR_PATH_NOT_FOUND for a missing
// directory, HERR_FILE_NOT_FOUND for a missing file, HERR_ACCESS_DENIED for
// anything but a regular file.
uint16_t host_DosOpenRaw(const char *path, int *fd)
{
    uint16_t rc = HERR_OK;
    if (!path || !path_ok(path))
        return HERR_INVALID_NAME;
    int dir = open_drive(path, &rc);
    if (dir < 0)
        return rc;
    const char *p = path + 3;
    char comp[NAME_MAX + 1];
    bool last = false;
    while (next_component(&p, comp, &last) && !last) {
        int sub = open_at(dir, comp, O_RDONLY | O_DIRECTORY);
        if (sub < 0) {
            rc = errno == ENOENT || errno == ENOTDIR ? HERR_PATH_NOT_FOUND : host_errno(errno);
            goto out;
        }
        close(dir);
        dir = sub;
    }
    if (int f = open_file(dir, comp, &rc); f >= 0)
        *fd = f;
out:
    close(dir);
    return rc;
}
