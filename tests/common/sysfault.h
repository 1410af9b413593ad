// Fault injection at the host's own Linux calls (host/core/syscall.h), for
// this process only: the nth call of the chosen entries fails once with a
// chosen errno, the others reach the kernel; and what a failure may leave
// behind (files under the root, System V segments, descriptors).
#pragma once
#include <functional>
#include <string>
#include <vector>

// names: entries separated by commas ("openat,fstat"), or null for all;
// spare: entries left out of all (null: none). Calls of the chosen entries
// are counted from now; the nth (1 = the next) fails with err.
void sysfault_arm(const char *names, unsigned nth, int err, const char *spare = nullptr);
unsigned sysfault_calls(void);           // calls of the chosen entries since armed
const char *sysfault_fired(void);        // the entry that failed; null while none did
void sysfault_reset(void);               // the entries in force before arming again

// Fails call 1 of the chosen entries, then call 2, ...: scenario runs once
// for each n and asks sysfault_fired() what failed; the walk ends after the
// first run in which nothing did. Returns how many runs failed a call.
unsigned sysfault_loop(const char *names, int err, const std::function<void(unsigned n)> &scenario,
                       const char *spare = nullptr);

// What the process has left: object files under its root, System V
// segments it made that still exist, open descriptors.
struct leftovers {
    std::vector<std::string> files;
    unsigned segments;
    unsigned fds;
    bool operator==(const leftovers &) const = default;
};
leftovers left_now(void);
std::string describe(const leftovers &l);
