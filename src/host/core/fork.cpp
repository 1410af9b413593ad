// What a forked child forgets, in one list. The child shares its parent's
// open descriptions, and so its locks and holds: each kind closes its copies
// and forgets its per-process state, and attaches afresh on its next use.
#include "host/core/core.h"
#include <pthread.h>

namespace {
// Order: the sleepers of the parent's other threads first (their words are
// about to be detached), then the process table and the namespace lock, so that every step
// after them sees a process with no slot and no lock of its parent's. Then
// the kinds that hold objects let go of their holds: pipes walk their own
// list of ends, queues and semaphores find theirs through the handle table,
// which is emptied only after them. Then the information kinds (the
// environment and information segments forget the selectors they were
// given), the selectors themselves, then the critical section, which no
// step takes, and last the biased lock's barrier, registered for afresh.
void forget_all(void)
{
    host_wait_forget();
    host_proc_forget();
    host_nslock_forget();
    host_pipe_forget();
    host_queue_forget();
    host_sem_forget();
    host_shrseg_forget();
    host_arena_forget();
    host_handle_forget();
    host_env_forget();
    host_infoseg_forget();
    host_trace_forget();
    host_sel_forget();
    host_crit_forget();
    host_bias_forget();
}

pthread_once_t armed = PTHREAD_ONCE_INIT;
void arm(void) { pthread_atfork(nullptr, nullptr, forget_all); }

// Armed as the program starts, before any fork it makes.
struct at_start {
    at_start() { host_fork_arm(); }
} at_start_;
} // namespace

void host_fork_arm(void)
{
    pthread_once(&armed, arm);
}
