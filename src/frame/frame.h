// The library's per-process data and the helpers every subsystem shares:
// the storage policy of object records, host object names, the formatters.
#pragma once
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
// False, with the area left as an empty string, when it would not fit.
bool frame_name(char *area, const char *prefix, const char *name, const char *suffix);

// Storage policy: the caller's record (owned 0) or one from the heap,
// allocated inside the host critical section (owned 1). Null when the
// allocation fails.
void *frame_record(void *given, size_t size, uint8_t *owned_out);
void frame_release(void *record, uint8_t owned);
