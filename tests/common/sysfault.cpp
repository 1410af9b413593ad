// One wrapper per entry of the host's call table, generated from its list:
// it counts the call and fails the chosen one the way that call fails.
#include "sysfault.h"
#include "host/core/syscall.h"
#include "shmfile.h"
#include "testenv.h"
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace {
// One index per entry, in the order of HOST_SYSCALLS. The same index serves chosen, wraps and
// host_syscall_name, so all of them must follow that one order.
enum {
#define SF_IDX(name, result, params, args, shape) IDX_##name,
    HOST_SYSCALLS(SF_IDX)
#undef SF_IDX
    IDX_COUNT
};
// How an entry reports failure: NEG gives -1 with errno set, RET gives the error number as the
// result itself, and FREE makes the real call first, then fails like NEG. For pointer results,
// failure goes by the result type and not by the shape.
enum shape { NEG, MAP, RET, FREE };

bool chosen[IDX_COUNT];
std::atomic<unsigned> calls;
unsigned nth;
int fail_err;
std::atomic<int> fired{-1};
bool armed;
// The wrappers call through this copy. Going through host_sys would lead them back into themselves
// while they are installed.
host_syscalls saved;                     // the entries in force when armed

// Counts a call of a chosen entry and tells whether it is the one to fail. With nth 3, calls 1 and
// 2 pass, call 3 moves fired from -1 to i, and call 4 passes again but is still counted.
bool hit(int i)
{
    if (!chosen[i])
        return false;
    unsigned n = ++calls;
    int none = -1;
    return n == nth && fired.compare_exchange_strong(none, i);
}

template <class R>
R failure(shape s)
{
    // if constexpr keeps the integer returns out of pointer instantiations, where they would not
    // compile. (R)-1 is the value mmap and shmat fail with.
    if constexpr (std::is_pointer_v<R>) {
        errno = fail_err;
        return (R)-1;
    } else {
        if (s == RET)
            return (R)fail_err;
        errno = fail_err;
        return -1;
    }
}

// A call that lets go (shmdt) lets go in the kernel even when it reports a
// failure: the wrapper lets go too, then fails.
#define SF_WRAP(name, result, params, args, shape)                              \
    result wrap_##name params                                                   \
    {                                                                           \
        if (!hit(IDX_##name))                                                   \
            return saved.name args;                                             \
        if (shape == FREE)                                                      \
            saved.name args;                                                    \
        return failure<result>(shape);                                          \
    }
HOST_SYSCALLS(SF_WRAP)
#undef SF_WRAP

void *const wraps[] = {
#define SF_ENT(name, result, params, args, shape) (void *)wrap_##name,
    HOST_SYSCALLS(SF_ENT)
#undef SF_ENT
};

// Compares whole entries: "open" is not found in "openat,fstat", because the lengths 4 and 6
// differ. A null list holds nothing, and blanks around a comma would count as part of the name.
bool listed(const char *list, const char *name)
{
    size_t n = strlen(name);
    for (const char *p = list; p && *p;) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == n && strncmp(p, name, n) == 0)
            return true;
        p = end ? end + 1 : nullptr;
    }
    return false;
}

unsigned count_fds(void)
{
    unsigned n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
        n--;                             // the one opendir holds
    }
    return n;
}
} // namespace

void sysfault_arm(const char *names, unsigned n, int err, const char *spare)
{
    // Resetting first puts the real entries back when a fault is still armed. Otherwise saved
    // would take in the wrappers, and each would call itself without end.
    sysfault_reset();
    saved = host_sys;
    for (int i = 0; i < IDX_COUNT; i++) {
        const char *name = host_syscall_name((unsigned)i);
        // spare wins over names: an entry in both lists is left alone.
        chosen[i] = (!names || listed(names, name)) && !listed(spare, name);
        if (chosen[i])
            host_syscall_set(name, wraps[i]);
    }
    calls = 0;
    nth = n;
    fail_err = err;
    fired = -1;
    armed = true;
}

unsigned sysfault_calls(void) { return calls.load(); }

const char *sysfault_fired(void)
{
    int i = fired.load();
    return i < 0 ? nullptr : host_syscall_name((unsigned)i);
}

// Leaves calls and fired as they are, so sysfault_calls and sysfault_fired still answer for the
// last arming.
void sysfault_reset(void)
{
    if (armed)
        host_sys = saved;
    armed = false;
    for (bool &c : chosen)
        c = false;
}

// A scenario that makes 5 chosen calls fails in runs 1 to 5; run 6 fires nothing and the result is
// 5. The walk ends only if the scenario's number of chosen calls stays bounded as n grows.
unsigned sysfault_loop(const char *names, int err, const std::function<void(unsigned)> &scenario,
                       const char *spare)
{
    unsigned failed = 0;
    for (unsigned n = 1;; n++) {
        sysfault_arm(names, n, err, spare);
        scenario(n);
        bool f = sysfault_fired() != nullptr;
        sysfault_reset();
        if (!f)
            return failed;
        failed++;
    }
}

leftovers left_now(void)
{
    return {root_objects(), segments_made_by(getpid()), count_fds()};
}

std::string describe(const leftovers &l)
{
    std::string s = "files:";
    for (const std::string &f : l.files)
        s += " " + f;
    return s + "; segments: " + std::to_string(l.segments)
           + "; descriptors: " + std::to_string(l.fds);
}
