// The library's per-process data and the helpers every subsystem shares:
// the storage policy of object records, host object names, the formatters.
#pragma once
#include "frame/host.h"
#include <cstddef>
#include <cstdint>

constexpr uint16_t FRAME_BUFSIZE = 0xFF00;      // pipebuf and sysbuf: 65,280 bytes
constexpr size_t FRAME_NAMESIZE = 200;          // name areas of the records

extern unsigned char pipebuf[FRAME_BUFSIZE];    // default transfer buffer
extern unsigned char sysbuf[FRAME_BUFSIZE];     // scratch of the system records
extern const char digits[37];                   // "0-9A-Z"

// Writes exactly width digits of value in radix, least significant last, no
// terminator. Null (buffer untouched) for a radix outside 2..36.
char *FMTNUM16(uint16_t value, char *buffer, int16_t radix, int16_t width);
char *FMTNUM32(uint32_t value, char *buffer, int16_t radix, int16_t width);

// prefix + name + suffix into a 200-character area, zero-terminated.
// False, with the area left as an empty string, when it would not fit
// (rodora32_lasterror: 206) or there is no name (87).
bool frame_name(char *area, const char *prefix, const char *name, const char *suffix);

// Storage policy: the caller's record (owned 0) or one from the heap,
// allocated inside the host critical section (owned 1). Null when the
// allocation fails.
void *frame_record(void *given, size_t size, uint8_t *owned_out);
void frame_release(void *record, uint8_t owned);

// What a caller set or may ask of its own thread (caller.cpp): the time
// limit on its waits, 0 for none, and the writer of the element it last
// dequeued. Each wait of an export starts the host's clock with the limit.
extern constinit thread_local uint32_t frame_waitms;
extern constinit thread_local uint16_t frame_sender;
inline void frame_wait_begin(void)
{
    if (frame_waitms) [[unlikely]]
        DosWaitLimit(frame_waitms);
}
// A call refused before any host call: its code for rodora32_lasterror, and
// r, the export's failure result.
template <class T> T frame_refuse(T r, uint16_t code = HERR_INVALID_PARAMETER)
{
    frame_lasterr = code;
    return r;
}
inline void frame_refused(uint16_t code = HERR_INVALID_PARAMETER)
{
    frame_lasterr = code;
}
