// DosSegSize: how many bytes may be read from an address to the end of its
// segment, without touching them. The host's own segments answer first; any
// other address is looked up in the process's memory map, where a readable
// mapping stands for a segment (capped at 64 KiB, the largest a segment can
// be; neighbouring mappings are not joined). Nothing here allocates.
#include "host/services.h"
#include "host/seg/arena.h"
#include "host/core/core.h"
#include "host/seg/selector.h"
#include "frame/host.h"
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr uint64_t SEG_MAX = 65536;

// Scans /proc/self/maps one character at a time: start-end perms ...\n
struct map_scan {
    uint64_t start, end;
    int field;                           // 0 start, 1 end, 2 perms, 3 rest of line
    bool readable;
};

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Feeds one character; true at the end of a line (the entry is complete).
bool scan_char(map_scan *m, char c)
{
    if (c == '\n') {
        m->field = 0;
        return true;
    }
    if (m->field == 0 && c == '-')
        m->field = 1;
    else if (m->field == 1 && c == ' ')
        m->field = 2;
    else if (m->field == 2) {
        m->readable = c == 'r';
        m->field = 3;
    } else if (m->field < 2 && hexval(c) >= 0) {
        uint64_t *x = m->field ? &m->end : &m->start;
        *x = *x * 16 + (uint64_t)hexval(c);
    }
    return false;
}

// Bytes readable from a to the end of its mapping; 0 when no readable
// mapping holds a or the map cannot be read.
uint64_t map_bytes(uint64_t a)
{
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[4096];
    map_scan m = {};
    uint64_t found = 0;
    bool done = false;
    while (!done) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        for (ssize_t i = 0; i < r && !done; i++) {
            if (!scan_char(&m, buf[i]))
                continue;
            if (a >= m.start && a < m.end) {
                found = m.readable ? m.end - a : 0;
                done = true;
            }
            done = done || m.start > a;  // the map is sorted by address
            m = {};
        }
    }
    close(fd);
    return found;
}
} // namespace

uint16_t host_DosSegSize(const void *p, uint32_t *bytes)
{
    *bytes = 0;
    if (!p)
        return HERR_INVALID_PARAMETER;
    uint16_t sel;
    host_seg s;
    if (host_sel_find(p, &sel, &s)) {
        *bytes = (uint32_t)((const char *)s.base + s.size - (const char *)p);
        return HERR_OK;
    }
    // One past the end of a segment of ours is past its limit, whatever
    // memory happens to follow it; so is a place of the arena not ours.
    if (host_sel_find((const char *)p - 1, &sel, &s) || host_arena_span(p, bytes))
        return HERR_OK;
    uint64_t n = map_bytes((uint64_t)(uintptr_t)p);
    if (n == 0)
        return HERR_ACCESS_DENIED;
    *bytes = (uint32_t)(n < SEG_MAX ? n : SEG_MAX);
    return HERR_OK;
}
