// Named host queues ("\QUEUES\..."): one shared object per name, holding the
// element ring of queue.h. The creating process owns the queue and alone
// reads and peeks it; a queue whose owner has closed it or ended is gone:
// its name is free again and writes to it fail (HERR_QUE_INVALID_HANDLE).
// Writers see an owner's close at once and its death within a few ms (they
// look at the owner's liveness at most every 2 ms by the coarse clock, which
// the kernel keeps in memory every process reads: a write costs no system
// call). A full ring fails the write (HERR_QUE_NO_MEMORY), never blocks.
// Only first-in first-out queues (order 0). The semaphore handle passed to a
// read or peek is accepted and not used: no service sets or waits on one.
#include "host/services.h"
#include "host/admin.h"
#include "host/process/process.h"
#include "host/seg/arena.h"
#include "host/queue/queue.h"
#include "host/core/bias.h"
#include "frame/host.h"
#include <ctime>
#include <new>

static_assert(QUE_CAP > HOST_ARENA_BLOCKS, "a ring must outlast the arena");

namespace {
constexpr uint64_t OWNER_LOOK_NS = 2000000;

struct qhandle {
    host_obj obj = {-1, nullptr, 0, ""};
    que_hdr *q = nullptr;
    uint32_t owner = 0;                  // the owner's token
    uint32_t me = 0;                     // ours (a forked child drops its handles)
    bool mine = false;                   // this process created it: it reads
    std::atomic<uint64_t> looked{0};     // writers: when the owner was last seen alive
    std::atomic<bool> gone{false};       // writers: the owner was seen dead
    std::atomic<uint32_t> next{0};       // writers: where our last put left the tail
    host_bias rd;                        // one reader of this process at a time, almost always the same
    que_wait w = {2000, 1, 0, 0, 0};
};

// A forked child lets go of the inherited hold (our copy of the descriptor).
void drop_in_child(void *obj)
{
    auto *qh = (qhandle *)obj;
    host_obj_close(&qh->obj);
    delete qh;
}
constexpr uint32_t QUE_BROKEN = 2;       // the closed word of a damaged queue

// The segment of an element given to the owner, freed at the owner's close.
void free_given(const que_elem *e)
{
    if (e->given)
        host_arena_free((uint16_t)e->value);
}

// The value names a block the writer gave to the owner (and still holds).
bool carries_given(const qhandle *qh, uint32_t value)
{
    return (value >> 16) == 0 && (value & HOST_SEL_GIVEN) != 0
           && host_arena_shared_with((uint16_t)value, qh->owner);
}

// The clock of the tick, in ns: a few loads of what the kernel keeps up to
// date, no time-stamp counter (which a virtual machine may make slow).
uint64_t coarse_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

bool owner_alive(const que_hdr *q)
{
    return !q->closed.load(std::memory_order_acquire) && host_proc_alive(q->owner);
}

// A writer's cheap look: the closed flag always, the owner's life once the
// coarse clock says OWNER_LOOK_NS has passed.
bool owner_seen(qhandle *qh)
{
    if (qh->q->closed.load(std::memory_order_acquire) || qh->gone.load(std::memory_order_relaxed))
        return false;
    uint64_t now = coarse_ns();
    if (now - qh->looked.load(std::memory_order_relaxed) < OWNER_LOOK_NS)
        return true;
    if (!host_proc_alive(qh->owner)) {
        qh->gone.store(true, std::memory_order_relaxed);
        return false;
    }
    qh->looked.store(now, std::memory_order_relaxed);
    return true;
}

// With the namespace lock: a queue of that name whose owner is gone gives
// up the name. True when the name is free now.
bool drop_ownerless(const char *norm)
{
    host_obj o = {-1, nullptr, 0, ""};
    uint16_t rc = host_obj_open(HOST_KIND_QUEUE, QUE_VERSION, norm, &o);
    if (rc == HERR_FILE_NOT_FOUND)
        return true;
    if (rc)
        return false;
    bool gone = !owner_alive((const que_hdr *)o.base);
    if (gone)
        host_obj_unlink(&o);
    host_obj_close(&o);
    return gone;
}

uint16_t create_locked(const char *norm, uint32_t me, host_obj *o)
{
    uint16_t rc = host_obj_create(HOST_KIND_QUEUE, QUE_VERSION, norm, sizeof(que_hdr), host_que_init, &me, o);
    if (rc == HERR_ALREADY_EXISTS && drop_ownerless(norm))
        rc = host_obj_create(HOST_KIND_QUEUE, QUE_VERSION, norm, sizeof(que_hdr), host_que_init, &me, o);
    return rc == HERR_ALREADY_EXISTS ? HERR_QUE_DUPLICATE : rc;
}

uint16_t open_locked(const char *norm, host_obj *o)
{
    uint16_t rc = host_obj_open(HOST_KIND_QUEUE, QUE_VERSION, norm, o);
    if (rc == HERR_FILE_NOT_FOUND)
        return HERR_QUE_NAME_NOT_EXIST;
    if (rc == HERR_OK && !owner_alive((const que_hdr *)o->base)) {
        host_obj_release(o);
        return HERR_QUE_NAME_NOT_EXIST;
    }
    return rc;
}

qhandle *lookup(uint16_t h)
{
    return (qhandle *)host_handle_obj(h, HOST_H_QUEUE);
}

// Makes a handle for a queue opened or created by make(norm, &obj).
template <class F>
uint16_t new_handle(uint16_t *h, bool mine, F make)
{
    auto *qh = new (std::nothrow) qhandle();
    if (!qh)
        return HERR_NO_MEMORY;
    uint16_t hh, rc = host_handle_new(HOST_H_QUEUE, qh, &hh);
    if (rc)
        goto fail;
    if (!(rc = host_nslock_take()))
        rc = make(&qh->obj);
    host_nslock_release();
    if (rc) {
        host_handle_free(hh);
        goto fail;
    }
    qh->q = (que_hdr *)qh->obj.base;
    qh->owner = qh->q->owner;
    qh->me = host_self_token();
    qh->mine = mine;
    *h = hh;
    return HERR_OK;
fail:
    delete qh;
    return rc;
}
} // namespace

void host_queue_forget(void)
{
    host_handle_drop(HOST_H_QUEUE, drop_in_child);
}

uint16_t host_DosCreateQueue(uint16_t *h, uint16_t order, const char *name)
{
    char norm[HOST_NAMELEN];
    uint16_t rc = host_name_norm(name, "\\QUEUES\\", norm);
    if (rc)
        return rc == HERR_FILE_NOT_FOUND ? HERR_INVALID_NAME : rc;
    if (order != 0)
        return HERR_INVALID_PARAMETER;
    if ((rc = host_arena_attach()))      // the owner is given segments: hold the arena
        return rc;
    uint32_t me = host_self_token();
    return new_handle(h, true, [&](host_obj *o) { return create_locked(norm, me, o); });
}

uint16_t host_DosOpenQueue(uint16_t *owner_pid, uint16_t *h, const char *name)
{
    char norm[HOST_NAMELEN];
    uint16_t rc = host_name_norm(name, "\\QUEUES\\", norm);
    if (rc)
        return rc == HERR_FILE_NOT_FOUND ? HERR_QUE_NAME_NOT_EXIST : rc;
    if ((rc = host_attach()))
        return rc;
    if ((rc = new_handle(h, false, [&](host_obj *o) { return open_locked(norm, o); })))
        return rc;
    *owner_pid = host_token_pid(lookup(*h)->owner);
    return HERR_OK;
}

uint16_t host_DosCloseQueue(uint16_t h)
{
    qhandle *qh = lookup(h);
    if (!qh)
        return HERR_QUE_INVALID_HANDLE;
    host_handle_free(h);
    bool locked = host_nslock_take() == HERR_OK;
    if (qh->mine) {
        uint32_t was = 0;
        qh->q->closed.compare_exchange_strong(was, 1, std::memory_order_seq_cst);
        if (was != QUE_BROKEN)           // a damaged ring names no segment we trust
            host_que_each_unread(qh->q, &qh->w, free_given);
        if (locked)
            host_obj_unlink(&qh->obj);   // the name is free at once
        host_obj_close(&qh->obj);
    } else if (locked) {
        host_obj_release(&qh->obj);
    } else {
        host_obj_close(&qh->obj);        // without the lock the name is not ours to judge
    }
    host_nslock_release();
    delete qh;
    return HERR_OK;
}

uint16_t host_DosWriteQueue(uint16_t h, uint16_t request, uint16_t length, uint32_t value,
                            uint16_t priority)
{
    qhandle *qh = lookup(h);
    if (!qh)
        return HERR_QUE_INVALID_HANDLE;
    bool given = carries_given(qh, value);
    if (!qh->mine && !owner_seen(qh)) {
        if (given)
            host_arena_take_back((uint16_t)value, qh->owner);
        return HERR_QUE_INVALID_HANDLE;
    }
    que_elem e = {value, request, length, 0, 0, (uint8_t)priority, (uint8_t)given};
    uint16_t rc = host_que_put(qh->q, qh->me, &e, &qh->next);
    if (rc == HERR_BAD_FORMAT)
        qh->q->closed.store(QUE_BROKEN, std::memory_order_release);
    if (rc == HERR_QUE_NO_MEMORY && !qh->mine && !owner_alive(qh->q))
        rc = HERR_QUE_INVALID_HANDLE;    // full because nobody reads any more
    if (rc && given)
        host_arena_take_back((uint16_t)value, qh->owner);
    return rc;
}

namespace {
uint16_t take(uint16_t h, host_qresult *r, uint16_t *length, uint32_t *value, uint16_t *element,
              uint8_t nowait, uint8_t *priority, bool remove)
{
    qhandle *qh = lookup(h);
    if (!qh)
        return HERR_QUE_INVALID_HANDLE;
    if (!qh->mine)
        return HERR_QUE_PROC_NOT_OWNED;
    if (qh->q->closed.load(std::memory_order_acquire) == QUE_BROKEN)
        return HERR_BAD_FORMAT;
    que_elem e;
    uint16_t rc;
    bool biased;
    if ((rc = bias_lock(&qh->rd, &biased)))
        return rc;                       // the limit, or an interrupt, while another thread reads
    rc = host_que_get(qh->q, *element, nowait != 0, remove, &qh->w, &e);
    bias_unlock(&qh->rd, biased);
    if (rc == HERR_BAD_FORMAT)
        qh->q->closed.store(QUE_BROKEN, std::memory_order_release);
    if (rc)
        return rc;
    if (r) {
        r->pid = e.pid;
        r->request = e.request;
    }
    if (length)
        *length = e.length;
    if (value)
        *value = e.value;
    if (priority)
        *priority = e.priority;
    *element = e.code;
    return HERR_OK;
}
} // namespace

uint16_t host_DosReadQueue(uint16_t h, host_qresult *r, uint16_t *length, uint32_t *value,
                           uint16_t element, uint8_t nowait, uint8_t *priority, uint32_t)
{
    return take(h, r, length, value, &element, nowait, priority, true);
}

uint16_t host_DosPeekQueue(uint16_t h, host_qresult *r, uint16_t *length, uint32_t *value,
                           uint16_t *element, uint8_t nowait, uint8_t *priority, uint32_t)
{
    if (!element)
        return HERR_INVALID_PARAMETER;
    return take(h, r, length, value, element, nowait, priority, false);
}
