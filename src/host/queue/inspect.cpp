// Host queues as the operator tools see them: the elements waiting, the
// owner and whether it closed the queue, for a look at the root. Only reads
// the shared layout: a look takes no hold and moves no position.
#include "host/admin.h"
#include "host/process/process.h"
#include "host/queue/queue.h"

void host_que_look(const host_filehdr *h, const void *base, host_objinfo *o)
{
    if (h->version != QUE_VERSION || h->size < sizeof(que_hdr))
        return;                          // another layout: its counters mean nothing here
    auto *q = (const que_hdr *)base;
    uint32_t deq = __atomic_load_n(&q->deq, __ATOMIC_RELAXED);
    o->queue_waiting = host_que_tail(q) - deq;
    o->queue_owner = host_proc_alive(q->owner) ? host_token_pid(q->owner) : 0;
    o->queue_closed = q->closed.load() != 0;
}
