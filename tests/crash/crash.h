// The crash matrix: seeded scenarios in which one of two processes is killed
// with SIGKILL at a chosen moment (a delay, a number of operations, or inside
// a host service, possibly holding the namespace lock) while the other goes
// on. The tally counts survivors that hung, saw a stream that is not a prefix
// of what was sent, or left something under the root.
#pragma once
#include "rodora32.h"
#include "testenv.h"
#include <cstdint>
#include <functional>
#include <random>
#include <string>

enum crash_when : uint8_t {
    CRASH_DELAY,        // a random delay after the victim started
    CRASH_OPS,          // right after a random number of operations
    CRASH_BEFORE,       // paused inside a service, before the host acts
    CRASH_AFTER,        // paused inside a service, after the host acted
    CRASH_LOCKED,       // paused inside a service holding the namespace lock
};

struct crash_case {
    unsigned index;             // scenario number within its test
    uint64_t seed;              // everything random in it derives from this
    crash_when when;
    const char *svc;            // the service paused in (CRASH_BEFORE..LOCKED)
    unsigned nth;               // operation or service call at which to stop
    unsigned delay_us;          // CRASH_DELAY
    bool victim_first;          // the victim is the process that creates
    unsigned variant;           // free for the scenario (direction, pace)
    bool hook_creates;          // the victim's hook also signals created
};

// Survivor exit codes besides 0 (a result the library allows).
enum : int { CRASH_CORRUPT = 3, CRASH_LEFT = 4 };

struct crash_tally {
    unsigned scenarios = 0, hangs = 0, corruptions = 0, errors = 0, leaks = 0;
    uint64_t max_ms = 0;        // longest survivor return after a kill
    void print(const char *what) const;
    // Prints the counts and expects count scenarios, every other count 0.
    void expect_clean(const char *what, unsigned count) const;
};

// Shared between parent, victim and survivor of one scenario.
struct crash_ctx {
    const crash_case *c;
    ready_pipe *created;        // the first process made the object
    ready_pipe *armed;          // the victim: kill me now
    ready_pipe *gone;           // the parent: the victim is dead
};
using crash_fn = std::function<int(crash_ctx &)>;

// In the victim: counts one operation; at the nth (CRASH_OPS and
// CRASH_DELAY) tells the parent to kill.
void crash_tick(crash_ctx &x);

// Runs one scenario: first creates (and signals created), second follows;
// the victim is killed at its moment, then the survivor is reaped and the
// root checked. Adds to the tally; a failure is reported with the case.
void crash_run(crash_tally &t, const crash_case &c, crash_fn first, crash_fn second);

// A case drawn from seed: the moment among the given services.
crash_case crash_draw(unsigned index, uint64_t seed, const char *const *svcs, unsigned nsvcs,
                      unsigned max_nth, unsigned max_delay_us);

// Byte i of the stream of seed: what the sender sends and the receiver expects.
inline unsigned char crash_byte(uint64_t seed, uint64_t i)
{
    uint64_t x = (i >> 6) * 0x9E3779B97F4A7C15ull ^ seed;
    x ^= x >> 29;
    return (unsigned char)(x * 0xBF58476D1CE4E5B9ull >> 56) ^ (unsigned char)i;
}
void crash_fill(uint64_t seed, uint64_t from, unsigned char *p, size_t n);
size_t crash_check(uint64_t seed, uint64_t from, const unsigned char *p, size_t n);  // first bad index, n if none
