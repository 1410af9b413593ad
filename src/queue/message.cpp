// Queue messages: raw elements, and copied ones whose data travels in a
// fresh giveable segment handed to the owner's process. An element's data
// address at the copying level is the owner's selector in the low half and
// 0 in the high half; the data starts at offset 0 of that segment.
#include "queue/queue.h"
#include "frame/frame.h"
#include <cstring>

uint16_t ipcqueue_read(ipcqueue *q, uint16_t *request, uint16_t *length, uint32_t *address)
{
    host_qresult res;
    uint8_t prio;
    frame_wait_begin();
    uint16_t rc = DosReadQueue(q->hqueue, &res, length, address, 0, 0, &prio, q->hsem);
    if (rc == 0) {
        *request = res.request;
        frame_sender = res.pid;
    }
    return rc;
}

uint16_t ipcqueue_peek(ipcqueue *q)
{
    if (!q)
        return frame_refuse(HERR_QUE_INVALID_HANDLE, HERR_QUE_INVALID_HANDLE);
    host_qresult res;
    uint16_t length, element = 0;
    uint32_t address;
    uint8_t prio;
    return DosPeekQueue(q->hqueue, &res, &length, &address, &element, 1, &prio, q->hsem);
}

uint16_t _ipcqueue_enqueue_raw(ipcqueue *q, uint16_t priority, uint16_t request, uint16_t length,
                               uint32_t data)
{
    if (!q)
        return frame_refuse(0);
    return DosWriteQueue(q->hqueue, request, length, data, priority & 0xFF) == 0;
}

// Allocate, fill, give, write, free our own selector. When the segment
// cannot be had or given, nothing is written and what was allocated is
// freed; once given, a failed write leaves the owner's copy with the owner.
// No record, or no data for a nonzero length: 0 before anything is had.
uint16_t _ipcqueue_enqueue(ipcqueue *q, uint16_t priority, uint16_t request, uint16_t length,
                           const void *data)
{
    uint16_t sel, theirs;
    void *seg;
    if (!q || (!data && length))
        return frame_refuse(0);
    if (DosAllocSeg(length, &sel, SEG_GIVEABLE))
        return 0;
    uint16_t ok = 0;
    if (DosSegAddr(sel, &seg) == 0) {
        if (length)
            memcpy(seg, data, length);
        if (DosGiveSeg(sel, q->pid, &theirs) == 0)
            ok = _ipcqueue_enqueue_raw(q, priority, request, length, theirs);
    }
    DosFreeSeg(sel);
    return ok;
}

// Without a record or a place for the length and address nothing is read:
// the element stays in the queue.
uint16_t _ipcqueue_dequeue_raw(ipcqueue *q, uint16_t *length, uint32_t *address)
{
    if (!q || !length || !address)
        return frame_refuse(0);
    uint16_t request;
    return ipcqueue_read(q, &request, length, address) == 0 ? request : 0;
}

// The request word of the element read (0 also when the read failed). An
// element whose segment this process cannot reach (written at the raw level,
// or given to another process) is a failed read: 0, the length 0, nothing
// copied or freed; its data is not there to deliver. Without a record, a length or a buffer nothing is
// read (the length is known only once the element is taken, so a null buffer
// is refused whatever the element holds): 0, the element stays.
uint16_t _ipcqueue_dequeue(ipcqueue *q, uint16_t *length, void *buffer)
{
    if (!q || !length || !buffer)
        return frame_refuse(0);
    uint16_t request;
    uint32_t address;
    if (ipcqueue_read(q, &request, length, &address))
        return 0;
    uint16_t sel = (uint16_t)address;
    void *seg;
    if (DosSegAddr(sel, &seg)) {
        *length = 0;
        return 0;
    }
    if (*length)
        memcpy(buffer, seg, *length);
    DosFreeSeg(sel);
    return request;
}

uint16_t _ipcqueue_empty(ipcqueue *q)
{
    return ipcqueue_peek(q) == HERR_QUE_EMPTY;
}

uint16_t _ipcqueue_reset(ipcqueue *q)
{
    return ipcqueue_peek(q);
}
