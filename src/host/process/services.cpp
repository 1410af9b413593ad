// Process services: ids, the critical section, sleeping, and the limits a
// caller puts on this thread's and this process's waits.
#include "host/services.h"
#include "host/admin.h"
#include "host/process/process.h"
#include "frame/host.h"
#include <cerrno>
#include <ctime>
#include <mutex>

namespace {
// The host suspended the other threads of the process; a process-wide
// recursive lock gives the library the same guarantee for what it guards.
std::recursive_mutex crit;
} // namespace

void host_crit_forget(void) { new (&crit) std::recursive_mutex(); }

// Through pthreads, which report (std::recursive_mutex would throw, and no
// exception may cross the C interface): a nesting too deep is no memory.
uint16_t host_DosEnterCritSec(void)
{
    return pthread_mutex_lock(crit.native_handle()) == 0 ? HERR_OK : HERR_NO_MEMORY;
}

uint16_t host_DosExitCritSec(void)
{
    return pthread_mutex_unlock(crit.native_handle()) == 0 ? HERR_OK : HERR_ACCESS_DENIED;
}

uint16_t host_DosGetPID(host_pidinfo *pi)
{
    uint16_t rc = host_attach();
    if (rc)
        return rc;
    pi->pid = host_self_pid();
    pi->tid = host_self_tid();
    const host_proc *p = host_proc_slot(pi->pid);
    pi->ppid = p ? p->ppid : 0;
    return HERR_OK;
}

// A pause of a loop that waits for something: it ends that wait, with the
// code, once the thread's limit passed or the process's waits are interrupted.
uint16_t host_DosSleep(uint32_t ms)
{
    if (uint16_t rc = host_wait_over())
        return rc;
    if (host_pipe_sleep(ms))
        return HERR_OK;
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return HERR_OK;
}

uint16_t host_DosWaitLimit(uint32_t ms)
{
    host_wait_limit(ms);
    return HERR_OK;
}

uint16_t host_DosWaitStop(uint16_t on)
{
    host_wait_stop(on != 0);
    return HERR_OK;
}
