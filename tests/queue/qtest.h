// Helpers of the queue tests: message bodies that say where they came from;
// the caller's host pid and what is left under the root (hostview.h).
#pragma once
#include "frame/host.h"
#include "host/seg/arena.h"
#include "host/core/core.h"
#include "hostview.h"
#include "rodora32.h"
#include "testenv.h"
#include <cstdint>
#include <cstring>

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
