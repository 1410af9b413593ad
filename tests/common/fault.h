// Fault injection through the host's service table, for this process only:
// fail the Nth call of a service with a chosen code, once or from then on,
// or only count its calls.
#pragma once
#include <cstdint>

// Arms service name: its nth call from now (1 = the next) returns code
// without reaching the host; with persist, every later call fails too.
void fault_arm(const char *name, unsigned nth, uint16_t code, bool persist = false);
// Counts the calls of service name from now on and fails none.
void fault_count(const char *name);
unsigned fault_calls(const char *name);  // calls counted since it was armed or counted
bool fault_fired(const char *name);      // the armed failure happened
void fault_reset(void);                  // every service back to its default

// A fault loop in the style of "fail call 1, then call 2, ...": scenario()
// runs with the nth call of name failing; the loop stops at the first n at
// which the fault did not fire. Returns how many runs fired.
unsigned fault_loop(const char *name, uint16_t code, void (*scenario)(unsigned n, void *), void *arg);
