// One counting wrapper per service, generated from the service list.
#include "fault.h"
#include "frame/host.h"
#include <atomic>
#include <cstring>

namespace {
// The enum, the wrappers and the wraps table all expand from HOST_SERVICES, so one index means the
// same service in each of them and in arms.
enum {
#define FAULT_IDX(name, params, args) IDX_##name,
    HOST_SERVICES(FAULT_IDX)
#undef FAULT_IDX
    IDX_COUNT
};

struct armed {
    std::atomic<unsigned> calls;
    unsigned nth;
    uint16_t code;
    bool persist;
    std::atomic<bool> fired;
    bool on;
};
armed arms[IDX_COUNT];
host_services saved;                     // the entries in force when armed

// Counts the call and decides whether it fails. With nth 3, calls 1 and 2 pass and only call 3
// fails; with persist, call 3 and those after it fail.
bool hit(int i, uint16_t *code)
{
    armed &a = arms[i];
    unsigned n = ++a.calls;
    if (n == a.nth || (a.persist && n > a.nth)) {
        a.fired = true;
        *code = a.code;
        return true;
    }
    return false;
}

// A call that is not failed goes on through saved, not the live table, where the wrapper would
// find itself.
#define FAULT_WRAP(name, params, args)                                          \
    uint16_t fault_##name params                                                \
    {                                                                           \
        uint16_t code;                                                          \
        if (hit(IDX_##name, &code))                                             \
            return code;                                                        \
        return saved.name args;                                                 \
    }
HOST_SERVICES(FAULT_WRAP)
#undef FAULT_WRAP

struct wrap {
    const char *name;
    void *fn;
};
const wrap wraps[] = {
#define FAULT_ENT(name, params, args) {#name, (void *)fault_##name},
    HOST_SERVICES(FAULT_ENT)
#undef FAULT_ENT
};

int index_of(const char *name)
{
    for (int i = 0; i < IDX_COUNT; i++)
        if (strcmp(wraps[i].name, name) == 0)
            return i;
    return -1;
}
} // namespace

void fault_arm(const char *name, unsigned nth, uint16_t code, bool persist)
{
    int i = index_of(name);
    if (i < 0)
        return;
    armed &a = arms[i];
    // Arming again must not save again: the live entry is by then the wrapper, which would end up
    // calling itself.
    if (!a.on) {
        void *cur = host_service_get(name);
        // Treats host_services as an array of pointers in list order, so slot i must belong to
        // service i.
        memcpy((char *)&saved + (size_t)i * sizeof(void *), &cur, sizeof cur);
        host_service_set(name, wraps[i].fn);
    }
    a.calls = 0;
    a.nth = nth;
    a.code = code;
    a.persist = persist;
    a.fired = false;
    a.on = true;
}

// nth 0 matches no call: the wrapper only counts.
void fault_count(const char *name) { fault_arm(name, 0, 0); }

unsigned fault_calls(const char *name)
{
    int i = index_of(name);
    return i < 0 ? 0 : arms[i].calls.load();
}

bool fault_fired(const char *name)
{
    int i = index_of(name);
    return i >= 0 && arms[i].fired.load();
}

void fault_reset(void)
{
    // Entries go back before the flags are cleared, since on tells which slots of saved were
    // filled.
    for (int i = 0; i < IDX_COUNT; i++)
        if (arms[i].on)
            host_service_set(wraps[i].name, *(void **)((char *)&saved + (size_t)i * sizeof(void *)));
    for (auto &a : arms) {
        a.on = false;
        a.nth = 0;
        a.calls = 0;
        a.fired = false;
    }
}

// Fails call 1, then call 2, and so on, until a run ends with no failure. A scenario making 3
// calls however they fare runs 4 times and gives 3.
unsigned fault_loop(const char *name, uint16_t code, void (*scenario)(unsigned, void *), void *arg)
{
    unsigned fired = 0;
    for (unsigned n = 1;; n++) {
        fault_arm(name, n, code);
        scenario(n, arg);
        // Read before the reset, which clears it.
        bool f = fault_fired(name);
        fault_reset();
        if (!f)
            return fired;
        fired++;
    }
}
