// Named pipes: not built yet in this tree.
#include "host/internal.h"
#include "frame/host.h"

// Lets callers of these pipe calls link: each returns HERR_NOT_SUPPORTED at once, keeps no state
// and leaves its out-parameters unwritten.
uint16_t host_DosMakeNmPipe(const char *, uint16_t *, uint16_t, uint16_t, uint16_t, uint16_t, uint32_t) { return HERR_NOT_SUPPORTED; }
uint16_t host_DosConnectNmPipe(uint16_t) { return HERR_NOT_SUPPORTED; }
uint16_t host_DosDisConnectNmPipe(uint16_t) { return HERR_NOT_SUPPORTED; }
uint16_t host_DosOpen(const char *, uint16_t *, uint16_t *, uint32_t, uint16_t, uint16_t, uint16_t, uint32_t) { return HERR_NOT_SUPPORTED; }
uint16_t host_DosClose(uint16_t) { return HERR_NOT_SUPPORTED; }
uint16_t host_DosWaitNmPipe(const char *, uint32_t) { return HERR_NOT_SUPPORTED; }
// The byte count is not zeroed, so a caller must test the result before using it.
uint16_t host_DosRead(uint16_t, void *, uint16_t, uint16_t *) { return HERR_NOT_SUPPORTED; }
uint16_t host_DosWrite(uint16_t, const void *, uint16_t, uint16_t *) { return HERR_NOT_SUPPORTED; }
// The availability and state outputs also keep whatever the caller had in them.
uint16_t host_DosPeekNmPipe(uint16_t, void *, uint16_t, uint16_t *, host_avail *, uint16_t *) { return HERR_NOT_SUPPORTED; }
