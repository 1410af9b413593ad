// The process's handle table: small numbers for pipes, queues, semaphores and
// files. Lookups take no lock (a handle is used by one thread at a time, and
// slots are published with release stores); allocation and release do.
#include "host/core/core.h"
#include <mutex>

namespace {
struct slot {
    std::atomic<uint8_t> kind;
    std::atomic<void *> obj;
};
slot table[HOST_MAX_HANDLES];
std::mutex mu;
unsigned hint = 1;
} // namespace

void host_handle_drop(uint8_t kind, void (*drop)(void *obj))
{
    for (auto &s : table)
        if (s.kind.load(std::memory_order_relaxed) == kind) {
            drop(s.obj.load(std::memory_order_relaxed));
            s.kind.store(HOST_H_FREE, std::memory_order_relaxed);
            s.obj.store(nullptr, std::memory_order_relaxed);
        }
}

void host_handle_forget(void)
{
    // A forked child inherits no handle; the objects stay with the parent,
    // and the child holds none of them.
    for (auto &s : table) {
        s.kind.store(HOST_H_FREE, std::memory_order_relaxed);
        s.obj.store(nullptr, std::memory_order_relaxed);
    }
    new (&mu) std::mutex();
    hint = 1;
}

uint16_t host_handle_new(uint8_t kind, void *obj, uint16_t *h)
{
    host_guard<std::mutex> g(mu);
    for (unsigned k = 0; k < HOST_MAX_HANDLES - 1; k++) {
        unsigned i = 1 + (hint - 1 + k) % (HOST_MAX_HANDLES - 1);
        if (table[i].kind.load(std::memory_order_relaxed) == HOST_H_FREE) {
            table[i].obj.store(obj, std::memory_order_relaxed);
            table[i].kind.store(kind, std::memory_order_release);
            hint = i + 1;
            *h = (uint16_t)i;
            return HERR_OK;
        }
    }
    return HERR_TOO_MANY_OPEN;
}

void *host_handle_obj(uint16_t h, uint8_t kind)
{
    if (h == 0 || h >= HOST_MAX_HANDLES)
        return nullptr;
    if (table[h].kind.load(std::memory_order_acquire) != kind)
        return nullptr;
    return table[h].obj.load(std::memory_order_relaxed);
}

void host_handle_free(uint16_t h)
{
    if (h == 0 || h >= HOST_MAX_HANDLES)
        return;
    host_guard<std::mutex> g(mu);
    table[h].kind.store(HOST_H_FREE, std::memory_order_release);
    table[h].obj.store(nullptr, std::memory_order_relaxed);
}
