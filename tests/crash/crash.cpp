// The crash matrix's runner: service hooks that stop the victim inside a
// host service, the kill, the survivor's return time and the root check.
#include "crash.h"
#include "shmfile.h"
#include "frame/host.h"
#include "host/admin.h"
#include "host/core/core.h"
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {
constexpr int SETUP_MS = 10000;      // a process reaches its moment within this
constexpr int SURVIVOR_MS = 10000;   // reap bound; a hang is counted from 5 s
constexpr uint64_t HANG_MS = 5000;

// The victim's hook (one per process: the victim is a forked child).
void *hook_orig;
// The hook compares for equality with hook_nth, so it acts on one call only. A process has one
// hook_orig, so one service at a time can be hooked in it.
unsigned hook_calls, hook_nth;
bool hook_after, hook_locked;
ready_pipe *hook_armed, *hook_created;

// Calls before the nth return, and the service runs normally. The nth never returns, so what
// follows it in the wrapper is not reached.
void hook_hit()
{
    if (++hook_calls != hook_nth)
        return;
    // Everything the victim must hold or announce comes before armed is signalled, because the
    // kill may land any time after that.
    if (hook_locked)
        host_nslock_take();
    // crash_run waits for created before it starts the second process, so here that process starts
    // only once the victim has reached its stop.
    if (hook_created)
        hook_created->signal();
    hook_armed->signal('S');
    for (;;)
        pause();                     // the kill lands here, inside the service
}

// Defines one wrapper per host service, with that service's own signature. hook_after picks the
// side of the real call on which hook_hit runs; CRASH_LOCKED leaves it false, so the lock is held
// and the host has not yet acted.
#define CRASH_HOOK(name, params, args)                                          \
    uint16_t hook_##name params                                                 \
    {                                                                           \
        using fn_t = uint16_t(*) params;                                        \
        if (!hook_after)                                                        \
            hook_hit();                                                         \
        uint16_t rc = ((fn_t)hook_orig) args;                                   \
        if (hook_after)                                                         \
            hook_hit();                                                         \
        return rc;                                                              \
    }
HOST_SERVICES(CRASH_HOOK)
#undef CRASH_HOOK

struct hook_entry {
    const char *name;
    void *fn;
};
const hook_entry hooks[] = {
#define CRASH_ENTRY(name, params, args) {#name, (void *)hook_##name},
    HOST_SERVICES(CRASH_ENTRY)
#undef CRASH_ENTRY
};

void victim_setup(crash_ctx &x)
{
    const crash_case &c = *x.c;
    // Relies on the enum order: CRASH_DELAY and CRASH_OPS need no hook, as crash_tick signals
    // their moment.
    if (c.when < CRASH_BEFORE)
        return;
    for (const hook_entry &e : hooks)
        if (!strcmp(e.name, c.svc)) {
            hook_nth = c.nth;
            hook_after = c.when == CRASH_AFTER;
            hook_locked = c.when == CRASH_LOCKED;
            hook_armed = x.armed;
            hook_created = c.hook_creates ? x.created : nullptr;
            // Installed last, when the fields hook_hit reads are set. If no name matches c.svc,
            // nothing is hooked, armed stays silent and crash_run counts an error when its wait
            // runs out.
            hook_orig = host_service_set(e.name, e.fn);
        }
}

unsigned victim_ticks;

const char *when_name(crash_when w)
{
    // Indexed by crash_when, so the order must follow the enum.
    static const char *const n[] = {"delay", "ops", "before", "after", "locked"};
    return n[w];
}
} // namespace

void crash_tally::print(const char *what) const
{
    printf("crash matrix, %s: scenarios %u, hangs %u, corruptions %u, errors %u, leaks %u;"
           " slowest survivor return %llu ms after the kill\n",
           what, scenarios, hangs, corruptions, errors, leaks, (unsigned long long)max_ms);
}

void crash_tally::expect_clean(const char *what, unsigned count) const
{
    print(what);
    EXPECT_EQ(scenarios, count);
    EXPECT_EQ(hangs, 0u);
    EXPECT_EQ(corruptions, 0u);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(leaks, 0u);
}

void crash_tick(crash_ctx &x)
{
    // Equality makes the signal go out once per process. The caller is not stopped here; it works
    // on until the kill arrives.
    if (x.c->when <= CRASH_OPS && ++victim_ticks == x.c->nth)
        x.armed->signal('T');
}

crash_case crash_draw(unsigned index, uint64_t seed, const char *const *svcs, unsigned nsvcs,
                      unsigned max_nth, unsigned max_delay_us)
{
    // The draws below share one generator, so adding or reordering one changes the scenarios that
    // existing seeds give. max_nth must not be 0. hook_creates stays false for the caller to set.
    std::mt19937_64 rng(seed);
    crash_case c = {};
    c.index = index;
    c.seed = seed;
    // Without services only the first two moments, delay and ops, can be drawn.
    c.when = (crash_when)(rng() % (nsvcs ? 5 : 2));
    c.svc = nsvcs ? svcs[rng() % nsvcs] : "";
    c.nth = 1 + (unsigned)(rng() % max_nth);
    c.delay_us = (unsigned)(rng() % (max_delay_us + 1));
    c.victim_first = rng() & 1;
    c.variant = (unsigned)rng();
    if (c.when == CRASH_DELAY)
        c.nth = 1 + c.nth % 4;       // start the clock early
    return c;
}

void crash_run(crash_tally &t, const crash_case &c, crash_fn first, crash_fn second)
{
    ready_pipe created, armed, gone;
    crash_ctx x = {&c, &created, &armed, &gone};
    auto victim = [&](crash_fn &fn) {
        return [&] {
            victim_ticks = 0;
            victim_setup(x);
            return fn(x);
        };
    };
    auto plain = [&](crash_fn &fn) { return [&] { return fn(x); }; };
    t.scenarios++;
    pid_t p1 = c.victim_first ? spawn(victim(first)) : spawn(plain(first));
    bool up = created.wait(SETUP_MS);
    // If created never comes, the second process is not started and its pid stays -1.
    pid_t p2 = up ? (c.victim_first ? spawn(plain(second)) : spawn(victim(second))) : -1;
    pid_t vic = c.victim_first ? p1 : p2, sur = c.victim_first ? p2 : p1;
    bool moment = up && armed.wait(SETUP_MS);
    if (moment && c.when == CRASH_DELAY)
        usleep(c.delay_us);
    // The test matters: kill with pid -1 would signal every process this one is allowed to signal.
    if (vic > 0)
        kill(vic, SIGKILL);
    uint64_t t0 = now_ms();
    // A victim that was never started gets the status of a killed one, 137, so the error comes
    // from the missed moment alone.
    int vrc = vic > 0 ? reap(vic, SETUP_MS) : 128 + SIGKILL;
    // Sent after the reap, so a survivor that sees it no longer shares anything with a running
    // victim.
    gone.signal();
    // -2 marks a survivor that never started. It must differ from -1, which is counted as a hang
    // below.
    int rc = sur > 0 ? reap(sur, SURVIVOR_MS) : -2;
    uint64_t ms = now_ms() - t0;
    if (ms > t.max_ms)
        t.max_ms = ms;
    host_obj_sweep(nullptr, nullptr);
    std::vector<std::string> left = root_objects();
    // Segments end with their last user; the kernel may finish a killed
    // process's detach a moment after it is reaped.
    unsigned segs = 0;
    // Polls every millisecond for up to 2 s and stops at zero; segs keeps the last count.
    for (uint64_t s0 = now_ms(); now_ms() - s0 < 2000; usleep(1000))
        if ((segs = (vic > 0 ? segments_made_by(vic) : 0) + (sur > 0 ? segments_made_by(sur) : 0)) == 0)
            break;
    if (segs)
        left.push_back(std::to_string(segs) + " segment(s)");
    // A survivor that returns 0 after 6000 ms is still a hang.
    bool hang = rc == -1 || ms > HANG_MS;
    t.hangs += hang;
    t.corruptions += rc == CRASH_CORRUPT;
    t.leaks += rc == CRASH_LEFT || !left.empty();
    // Errors are what the other counts do not cover: exit code 5 counts here, CRASH_LEFT only as a
    // leak, a hang only as a hang.
    bool bad = !moment || vrc != 128 + SIGKILL || (rc != 0 && rc != CRASH_CORRUPT && rc != CRASH_LEFT && !hang);
    t.errors += bad;
    if (bad || hang || rc || !left.empty())
        ADD_FAILURE() << "scenario " << c.index << " seed " << std::hex << c.seed << std::dec
                      << ": kill " << when_name(c.when) << " " << c.svc << " #" << c.nth
                      << (c.victim_first ? ", victim created" : ", victim joined")
                      << " variant " << c.variant << "; setup " << (moment ? "ok" : "never got there")
                      << ", victim status " << vrc << ", survivor status " << rc << " after " << ms
                      << " ms, " << left.size() << " object(s) left";
    // Leftovers are removed so that they are not counted again in the next scenario.
    for (const std::string &f : left)
        unlink((test_root() + "/" + f).c_str());
}

void crash_fill(uint64_t seed, uint64_t from, unsigned char *p, size_t n)
{
    // Bytes depend on the stream position, not on the piece: 300 bytes from 0 equal 100 from 0
    // followed by 200 from 100.
    for (size_t k = 0; k < n; k++)
        p[k] = crash_byte(seed, from + k);
}

size_t crash_check(uint64_t seed, uint64_t from, const unsigned char *p, size_t n)
{
    for (size_t k = 0; k < n; k++)
        if (p[k] != crash_byte(seed, from + k))
            return k;
    // Callers compare the result with n, so an empty piece passes.
    return n;
}
