// What a test sees of the host: the caller's host pid and the objects left
// under the root, for the tests of the host and of the channels on it.
#pragma once
#include "frame/host.h"
#include "host/seg/arena.h"
#include "testenv.h"
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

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
