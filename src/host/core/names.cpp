// Host names: checked, case-folded, and turned into file names by hashing, so
// that no caller text is ever part of a path under the root.
#include "host/core/core.h"
#include <cstdio>
#include <cstring>

namespace {
char upper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

uint64_t fnv1a(const char *s, uint64_t h)
{
    for (; *s; s++) {
        h ^= (unsigned char)*s;
        h *= 0x100000001b3ull;
    }
    return h;
}

uint64_t mix(uint64_t x)                 // splitmix64 finaliser
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}
} // namespace

uint16_t host_name_norm(const char *name, const char *prefix, char norm[HOST_NAMELEN])
{
    if (!name)
        return HERR_INVALID_NAME;
    size_t n = strlen(name), np = strlen(prefix);
    // A name no longer than its prefix has no last part and is refused; after a six-character
    // prefix a name needs 7 to 255 bytes, which leaves norm room for the zero.
    if (n >= HOST_NAMELEN || n <= np)
        return HERR_INVALID_NAME;
    for (size_t i = 0; i < n; i++) {
        // Unsigned, so that where char is signed, bytes from 0x80 up are not negative and refused
        // as control bytes.
        unsigned char c = (unsigned char)name[i];
        if (c < 0x20 || c == 0x7f)
            return HERR_INVALID_NAME;
        norm[i] = upper((char)c);
    }
    norm[n] = 0;
    for (size_t i = 0; i < np; i++)
        if (norm[i] != upper(prefix[i]))
            return HERR_FILE_NOT_FOUND;
    return HERR_OK;
}

void host_name_file(char kind, const char *norm, char file[HOST_FILE_MAX])
{
    uint64_t a = mix(fnv1a(norm, 0xcbf29ce484222325ull));
    uint64_t b = mix(fnv1a(norm, 0x84222325cbf29ce4ull) ^ 0x9e3779b97f4a7c15ull);
    // Zero padding keeps the length at 1 + 1 + 32 = 34, the HOST_FILE_LEN by which host_obj_scan
    // recognises object files.
    snprintf(file, HOST_FILE_MAX, "%c-%016llx%016llx", kind,
             (unsigned long long)a, (unsigned long long)b);
}
