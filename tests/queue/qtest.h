// Helpers of the queue tests: message bodies that say where they came from,
// the caller's host pid, and what is left under the root.
#pragma once
#include "frame/host.h"
#include "host/seg/arena.h"
#include "host/core/core.h"
#include "rodora32.h"
#include "testenv.h"
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Byte k of message i from writer w.
inline uint8_t body_byte(unsigned w, unsigned i, unsigned k)
{
    return (uint8_t)(w * 131u + i * 7u + k * 13u + (k >> 8));
}

// Writer and sequence number in the first 8 bytes (when they fit), pattern after.
inline void body_fill(uint8_t *p, unsigned n, unsigned w, unsigned i)
{
    for (unsigned k = 0; k < n; k++)
        p[k] = body_byte(w, i, k);
    if (n >= 8) {
        memcpy(p, &w, 4);
        memcpy(p + 4, &i, 4);
    }
}

inline bool body_check(const uint8_t *p, unsigned n, unsigned w, unsigned i)
{
    for (unsigned k = n >= 8 ? 8 : 0; k < n; k++)
        if (p[k] != body_byte(w, i, k))
            return false;
    return true;
}

inline uint16_t self_pid()
{
    host_pidinfo pi = {};
    DosGetPID(&pi);
    return pi.pid;
}

// Object files under the root whose kind letter is kind (0: all).
inline std::vector<std::string> objects_of(char kind = 0)
{
    std::vector<std::string> out;
    for (const std::string &f : root_objects())
        if (!kind || f[0] == kind)
            out.push_back(f);
    return out;
}

// Object files under the root, sorted: compare with a snapshot taken at the
// start of a test, so that what earlier tests of this process hold counts.
inline std::vector<std::string> root_now()
{
    std::vector<std::string> v = root_objects();
    std::sort(v.begin(), v.end());
    return v;
}

inline std::string arena_file()
{
    char f[40];
    host_arena_file(f);
    return f;
}
