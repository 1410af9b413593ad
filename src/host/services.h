// Every host service's default entry, by room, with the file that defines it:
// the service table (table.cpp) takes them all, and each defining file sees
// its own, so a definition that drifts from the list in frame/host.h fails
// to compile (the table's entry) or to declare (-Wmissing-declarations).
#pragma once
#include "frame/host.h"
#include <cstdint>

// ---- process/: the calling process, its thread and its waits ----
uint16_t host_DosEnterCritSec(void);                                  // process/services.cpp
uint16_t host_DosExitCritSec(void);                                   // process/services.cpp
uint16_t host_DosGetPID(host_pidinfo *pi);                            // process/services.cpp
uint16_t host_DosSleep(uint32_t ms);                                  // process/services.cpp
uint16_t host_DosWaitLimit(uint32_t ms);                              // process/services.cpp
uint16_t host_DosWaitStop(uint16_t on);                               // process/services.cpp

// ---- pipe/: named pipes ----
uint16_t host_DosMakeNmPipe(const char *name, uint16_t *h, uint16_t omode, uint16_t pmode,
                            uint16_t outsize, uint16_t insize, uint32_t timeout); // pipe/server.cpp
uint16_t host_DosConnectNmPipe(uint16_t h);                           // pipe/server.cpp
uint16_t host_DosDisConnectNmPipe(uint16_t h);                        // pipe/server.cpp
uint16_t host_DosPeerNmPipe(uint16_t h, uint16_t *pid, char *mod, uint16_t len); // pipe/server.cpp
uint16_t host_DosOpen(const char *name, uint16_t *h, uint16_t *action, uint32_t size,
                      uint16_t attr, uint16_t flag, uint16_t mode, uint32_t reserved); // pipe/client.cpp
uint16_t host_DosWaitNmPipe(const char *name, uint32_t timeout);      // pipe/client.cpp
uint16_t host_DosClose(uint16_t h);                                   // pipe/ends.cpp
uint16_t host_DosWrite(uint16_t h, const void *buf, uint16_t count, uint16_t *done); // pipe/write.cpp
uint16_t host_DosRead(uint16_t h, void *buf, uint16_t count, uint16_t *done);        // pipe/read.cpp
uint16_t host_DosPeekNmPipe(uint16_t h, void *buf, uint16_t count, uint16_t *done,
                            host_avail *avail, uint16_t *state);      // pipe/read.cpp

// ---- queue/: host queues and system semaphores ----
uint16_t host_DosCreateQueue(uint16_t *h, uint16_t order, const char *name);        // queue/services.cpp
uint16_t host_DosOpenQueue(uint16_t *owner_pid, uint16_t *h, const char *name);     // queue/services.cpp
uint16_t host_DosCloseQueue(uint16_t h);                              // queue/services.cpp
uint16_t host_DosWriteQueue(uint16_t h, uint16_t request, uint16_t length, uint32_t value,
                            uint16_t priority);                       // queue/services.cpp
uint16_t host_DosReadQueue(uint16_t h, host_qresult *r, uint16_t *length, uint32_t *value,
                           uint16_t element, uint8_t nowait, uint8_t *priority,
                           uint32_t hsem);                            // queue/services.cpp
uint16_t host_DosPeekQueue(uint16_t h, host_qresult *r, uint16_t *length, uint32_t *value,
                           uint16_t *element, uint8_t nowait, uint8_t *priority,
                           uint32_t hsem);                            // queue/services.cpp
uint16_t host_DosCreateSem(uint16_t noexcl, uint32_t *hsem, const char *name);      // queue/sem.cpp
uint16_t host_DosOpenSem(uint32_t *hsem, const char *name);           // queue/sem.cpp
uint16_t host_DosCloseSem(uint32_t hsem);                             // queue/sem.cpp

// ---- seg/: selectors and segments ----
uint16_t host_DosSegAddr(uint16_t sel, void **addr);                  // seg/selector.cpp
uint16_t host_DosAllocSeg(uint16_t size, uint16_t *sel, uint16_t flags);            // seg/services.cpp
uint16_t host_DosGiveSeg(uint16_t sel, uint16_t pid, uint16_t *recipient_sel);      // seg/services.cpp
uint16_t host_DosFreeSeg(uint16_t sel);                               // seg/services.cpp
uint16_t host_DosAllocShrSeg(uint16_t size, const char *name, uint16_t *sel);       // seg/shared.cpp
uint16_t host_DosGetShrSeg(const char *name, uint16_t *sel);          // seg/shared.cpp
uint16_t host_DosSegSize(const void *p, uint32_t *bytes);             // seg/size.cpp

// ---- info/: what the host tells about itself and its processes ----
uint16_t host_DosGetInfoSeg(uint16_t *gsel, uint16_t *lsel);          // info/infoseg.cpp
uint16_t host_DosGetEnv(uint16_t *envsel, uint16_t *cmdoff);          // info/env.cpp
uint16_t host_DosGetModName(uint16_t hmod, uint16_t len, char *buf);  // info/env.cpp
uint16_t host_DosQProcStatus(void *buf, uint16_t len);                // info/procstatus.cpp
uint16_t host_DosGetTrace(void *buf, uint16_t len);                   // info/trace.cpp
uint16_t host_DosOpenRaw(const char *path, int *fd);                  // info/drive.cpp
