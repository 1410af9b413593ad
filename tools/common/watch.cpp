// The last failing host code, for error lines: each entry of the service
// table is replaced by a pass-through that notes a nonzero result.
#include "tool.h"
#include "frame/host.h"
#include <atomic>

namespace {
std::atomic<uint16_t> last;

#define WATCH_DEF(name, params, args)                                           \
    uint16_t(*orig_##name) params;                                              \
    uint16_t watch_##name params                                                \
    {                                                                           \
        uint16_t rc = orig_##name args;                                         \
        if (rc)                                                                 \
            last.store(rc, std::memory_order_relaxed);                          \
        return rc;                                                              \
    }
HOST_SERVICES(WATCH_DEF)
#undef WATCH_DEF
} // namespace

void tool_watch(void)
{
#define WATCH_SET(name, params, args)                                           \
    orig_##name = (decltype(orig_##name))host_service_get(#name);               \
    host_service_set(#name, (void *)watch_##name);
    HOST_SERVICES(WATCH_SET)
#undef WATCH_SET
}

void tool_code_reset(void) { last.store(0, std::memory_order_relaxed); }
uint16_t tool_last_code(void) { return last.load(std::memory_order_relaxed); }
