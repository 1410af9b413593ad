// Private to the record channel: the header writer the system-record writers
// share, and the pieces of the readers that the tests look at directly. The
// header's layout and codec: frame/wire.h.
#pragma once
#include "rodora32.h"
#include "frame/wire.h"
#include <cstddef>
#include <cstdint>

constexpr size_t SVC_NUMAREA = 34;      // number text: 32 binary digits, zero, spare
constexpr uint32_t SVC_RDULAREA = 30;   // _svc_rdul reads at most 29 characters

// Hands a header (len = plen + 8, type) to the endpoint as its own 8-byte
// transfer; the caller sends exactly plen payload bytes after it.
// Returns the count taken, 8 when whole.
uint32_t svc_wrhdr(ipcpipe *p, uint32_t type, uint32_t plen);

// Lowercase digits of value in radix 2..36 into area (SVC_NUMAREA bytes),
// zero-terminated. Returns the digit count, or 0 (area untouched) for a
// radix outside that range.
uint32_t svc_numtext(uint32_t value, uint16_t radix, char *area);

// The signed base-16 conversion _svc_rdul applies: blanks, sign, optional
// 0x, hex digits; a magnitude above 7FFFFFFF gives 7FFFFFFF (negated after '-').
int32_t svc_hextol(const char *text);
