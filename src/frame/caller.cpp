// What a caller needs beyond the family's calls: why a call failed, a time
// limit on this thread's waits, a clean stop of every wait of the process,
// and who is on the other end of a pipe or wrote the last element dequeued.
// A program that never calls these sees the library exactly as before.
#include "rodora32.h"
#include "frame/frame.h"

static_assert(RODORA32_TIMEDOUT == HERR_WAIT_TIMEOUT && RODORA32_INTERRUPTED == HERR_WAIT_INTERRUPTED);

constinit thread_local uint16_t frame_lasterr = 0;
constinit thread_local uint32_t frame_waitms = 0;
constinit thread_local uint16_t frame_sender = 0;

uint16_t rodora32_lasterror(void)
{
    return frame_lasterr;
}

void rodora32_clearerror(void)
{
    frame_lasterr = 0;
}

const char *rodora32_strerror(uint16_t code)
{
    return host_strerror(code);
}

void rodora32_timeout(uint32_t ms)
{
    frame_waitms = ms;
    DosWaitLimit(ms);
}

// Straight through the table: the wrapper's trace note is not safe in a
// signal handler, and the switch itself is.
void rodora32_interrupt(void)
{
    host_table.DosWaitStop(1);
}

void rodora32_resume(void)
{
    host_table.DosWaitStop(0);
}

uint16_t rodora32_peer(const ipcpipe *p, uint16_t *pid, char *program, uint32_t size)
{
    if (!p || !pid || (!program && size))
        return frame_refuse<uint16_t>(HERR_INVALID_PARAMETER);
    if (!p->server)
        return frame_refuse<uint16_t>(HERR_INVALID_HANDLE, HERR_INVALID_HANDLE);
    return DosPeerNmPipe(p->hpipe, pid, program, (uint16_t)(size > 0xFFFF ? 0xFFFF : size));
}

uint16_t rodora32_lastsender(void)
{
    return frame_sender;
}
