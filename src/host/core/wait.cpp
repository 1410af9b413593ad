// The parts of the wait toolkit (wait.h) that are not inline: the processor
// we run on, and the crowded-processor counting.
#include "host/core/wait.h"
#include <sched.h>

uint32_t host_cpu_mine(void)
{
    return (uint32_t)(sched_getcpu() + 1);   // -1 (unknown) becomes 0
}

void host_cpu_note(std::atomic<uint32_t> *word, uint32_t mine)
{
    if (word->load(std::memory_order_relaxed) != mine)
        word->store(mine, std::memory_order_relaxed);
}

bool host_crowd_late(host_crowd *c, bool ready)
{
    return !ready || ++c->late >= HOST_LATE_RUN;
}

void host_crowd_paid(host_crowd *c, bool late)
{
    c->calm = late ? 0 : c->calm + 1;
    if (c->calm >= HOST_CALM_RUN)
        c->late = 0;
}

void host_crowd_init(host_crowd *c)
{
    c->late = 0;
    c->calm = 0;
}
