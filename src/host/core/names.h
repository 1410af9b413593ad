// Object kinds and the lengths of names and object files (names.cpp turns
// a name into a file): what the host's rooms and the operator tools both
// speak of.
#pragma once
#include <cstddef>

enum : char {                            // object kinds; the first letter of the file
    HOST_KIND_PIPE = 'p',
    HOST_KIND_QUEUE = 'q',
    HOST_KIND_SEM = 's',
    HOST_KIND_SHRSEG = 'm',
    HOST_KIND_ARENA = 'g',               // the arena of giveable segments
};
constexpr size_t HOST_NAMELEN = 256;   // normalised name, zero included
constexpr size_t HOST_FILE_LEN = 34;    // object file name: kind, '-', 32 hex digits
constexpr size_t HOST_FILE_MAX = 40;    // room for it, zero included
constexpr size_t HOST_MODLEN = 104;     // a program's path in the process table, zero included
