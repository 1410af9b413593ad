// Queue records: creating or opening a named queue with its companion
// semaphore, and ending the connection. A name that would not fit the
// record's 200 characters (more than 183) is refused: new fails.
#include "queue/queue.h"
#include "frame/frame.h"
#include "frame/host.h"

namespace {
const char QUE_PREFIX[] = "\\QUEUES\\VOK\\";
const char QUE_SUFFIX[] = ".QUE";
const char SEM_PREFIX[] = "\\SEM\\VOK\\";
const char SEM_SUFFIX[] = ".SEM";

// The creating side: queue, then the semaphore, made or (left behind by
// another process) opened. False with nothing held on failure.
bool create_queue(ipcqueue *q, const char *sem)
{
    if (DosCreateQueue(&q->hqueue, 0, q->name))
        return false;
    if (DosCreateSem(1, &q->hsem, sem) && DosOpenSem(&q->hsem, sem))
        goto fail_queue;
    host_pidinfo pi;
    if (DosGetPID(&pi))
        goto fail_sem;
    q->pid = pi.pid;
    q->owner = 1;
    return true;
fail_sem:
    DosCloseSem(q->hsem);
fail_queue:
    DosCloseQueue(q->hqueue);
    return false;
}

bool open_queue(ipcqueue *q, const char *sem)
{
    if (DosOpenQueue(&q->pid, &q->hqueue, q->name))
        return false;
    if (DosOpenSem(&q->hsem, sem)) {
        DosCloseQueue(q->hqueue);
        return false;
    }
    return true;
}
} // namespace

ipcqueue *_ipcqueue_new(ipcqueue *q, const char *name, uint16_t create_it)
{
    uint8_t owned;
    auto *r = (ipcqueue *)frame_record(q, sizeof(ipcqueue), &owned);
    if (!r)
        return nullptr;
    r->owned = owned;
    char sem[FRAME_NAMESIZE];
    if (!frame_name(r->name, QUE_PREFIX, name, QUE_SUFFIX)
        || !frame_name(sem, SEM_PREFIX, name, SEM_SUFFIX))
        goto fail;
    if (create_it ? create_queue(r, sem) : open_queue(r, sem))
        return r;
fail:
    frame_release(r, r->owned);
    return nullptr;
}

void _ipcqueue_destroy(ipcqueue *q)
{
    if (!q)
        return frame_refused();
    DosCloseQueue(q->hqueue);
    DosCloseSem(q->hsem);
    frame_release(q, q->owned);
}
