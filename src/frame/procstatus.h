// The layouts of the two areas the host fills and the library passes on
// unread: the process-status data (DosQProcStatus) and the trace data
// (DosGetTrace). The host writes them; the library, the tools and the tests
// read them (docs/formats.md). Numbers are
// little-endian at the byte offsets given (frame/wire.h); records follow one
// another with no padding.
#pragma once
#include "frame/wire.h"
#include <cstdint>

// ---- process-status data ----
// Records, each opening with its type and its length (the whole record):
// per live process one process record and an object record per object it
// holds; then the end record.
constexpr uint16_t PS_TYPE = 0;          // 16: record type
constexpr uint16_t PS_LEN = 2;           // 16: record length
constexpr uint16_t PS_HDRLEN = 4;        // type and length; all of the end record
constexpr uint16_t PS_PROCESS = 1;
constexpr uint16_t PS_OBJECT = 2;
constexpr uint16_t PS_END = 0xFFFF;

// Process record: the fixed part, then the module name, zero-ended.
constexpr uint16_t PSP_PID = 4;          // 16: host process id
constexpr uint16_t PSP_PPID = 6;         // 16: parent's host process id, 0: none
constexpr uint16_t PSP_LPID = 8;         // 32: Linux process id
constexpr uint16_t PSP_THREADS = 12;     // 32: threads that asked for a thread id
constexpr uint16_t PSP_STARTED = 16;     // 64: joined the host, CLOCK_REALTIME ns
constexpr uint16_t PSP_HELD = 24;        // 16 each: objects held per kind, then their sum
constexpr unsigned PS_KINDS = 5;         // pipes, queues, semaphores, shared segments, other
constexpr uint16_t PS_PROCLEN = 36;      // the fixed part; the module name's offset

// Object record: the fixed part, then the object's host name, zero-ended.
constexpr uint16_t PSO_PID = 4;          // 16: the holder, the process record before
constexpr uint16_t PSO_KIND = 6;         // 8: the kind's letter (HOST_KIND_*), then 0
constexpr uint16_t PS_OBJLEN = 8;        // the fixed part; the name's offset

// ---- trace data ----
// A header, then records of the calls, oldest first.
constexpr uint16_t TRACE_HDRLEN = 16;
constexpr uint16_t TRACE_RECLEN = 40;
constexpr uint16_t TRH_VERSION = 0;      // 16: layout version
constexpr uint16_t TRH_HDRLEN = 2;       // 16: TRACE_HDRLEN
constexpr uint16_t TRH_RECLEN = 4;       // 16: TRACE_RECLEN
constexpr uint16_t TRH_COUNT = 6;        // 16: records that follow
constexpr uint16_t TRH_LAST = 10;        // 16: data length - 1, header included
constexpr uint16_t TRH_MISSED = 12;      // 32: calls of the trace not in the data
constexpr uint16_t TRR_SEQ = 0;          // 32: sequence number
constexpr uint16_t TRR_PID = 4;          // 16: host process id
constexpr uint16_t TRR_TID = 6;          // 16: thread id
constexpr uint16_t TRR_SVC = 8;          // 16: service number
constexpr uint16_t TRR_RC = 10;          // 16: its result
constexpr uint16_t TRR_MS = 12;          // 32: ms since the trace was switched on
constexpr uint16_t TRR_NAME = 16;        // the service's name, zero-padded
constexpr uint16_t TRACE_NAMELEN = 24;
// The room a reader gives DosGetTrace: the header and every record the root
// keeps fit in it, and it fits the library's scratch buffer.
constexpr uint16_t TRACE_LEN = 65216;
