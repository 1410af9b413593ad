// The service table: src/host's defaults, the entries in force, and the
// by-name replacement that tests use to inject faults or substitute answers.
#include "host/services.h"
#include "frame/host.h"
#include <cstddef>
#include <cstring>

// Expanded from the same HOST_SERVICES list as host_table, so one offset finds a service in both;
// being const, it stays the source that host_service_set restores from.
const host_services host_defaults = {
#define HOST_DEF(name, params, args) host_##name,
    HOST_SERVICES(HOST_DEF)
#undef HOST_DEF
};

host_services host_table = {
#define HOST_DEF(name, params, args) host_##name,
    HOST_SERVICES(HOST_DEF)
#undef HOST_DEF
};

namespace {
struct entry {
    const char *name;
    size_t offset;
};
const entry entries[] = {
#define HOST_ENT(name, params, args) {#name, offsetof(host_services, name)},
    HOST_SERVICES(HOST_ENT)
#undef HOST_ENT
};

// The offset must come from entries: it is counted in bytes, and the slot found there is handled
// as a plain pointer.
void **field(host_services *t, size_t off)
{
    return (void **)((char *)t + off);
}
} // namespace

void *host_service_get(const char *name)
{
    for (const entry &e : entries)
        if (name && strcmp(e.name, name) == 0)
            return *field(&host_table, e.offset);
    return nullptr;
}

// Returns the entry replaced, so a caller can put it back later. A null fn restores that service's
// default, a null name restores them all; an unknown name changes nothing and gives nullptr.
void *host_service_set(const char *name, void *fn)
{
    if (!name) {
        host_table = host_defaults;
        return nullptr;
    }
    for (const entry &e : entries) {
        if (strcmp(e.name, name) != 0)
            continue;
        void **slot = field(&host_table, e.offset);
        void *old = *slot;
        *slot = fn ? fn : *field(const_cast<host_services *>(&host_defaults), e.offset);
        return old;
    }
    return nullptr;
}
