// The numbers the library and the host both speak: host result codes, the
// states DosPeekNmPipe reports, DosAllocSeg's flag word and the pipe's size.
// One table, with its words in words.cpp (the library's callers and the
// tools read them); src/host/core/errors.h adds the errno mapping.
#pragma once
#include <cstdint>

constexpr uint16_t HERR_OK = 0;
constexpr uint16_t HERR_FILE_NOT_FOUND = 2;
constexpr uint16_t HERR_PATH_NOT_FOUND = 3;
constexpr uint16_t HERR_TOO_MANY_OPEN = 4;
constexpr uint16_t HERR_ACCESS_DENIED = 5;
constexpr uint16_t HERR_INVALID_HANDLE = 6;
constexpr uint16_t HERR_NO_MEMORY = 8;
constexpr uint16_t HERR_BAD_FORMAT = 11;           // shared object of another layout
constexpr uint16_t HERR_NOT_SUPPORTED = 50;
constexpr uint16_t HERR_INVALID_PARAMETER = 87;
constexpr uint16_t HERR_TOO_MANY_SEMAPHORES = 100;
constexpr uint16_t HERR_BROKEN_PIPE = 109;
constexpr uint16_t HERR_BUFFER_OVERFLOW = 111;      // the caller's area is too small
constexpr uint16_t HERR_SEM_TIMEOUT = 121;
constexpr uint16_t HERR_INVALID_NAME = 123;
constexpr uint16_t HERR_ALREADY_EXISTS = 183;
constexpr uint16_t HERR_NAME_TOO_LONG = 206;        // the full name does not fit its 200 characters
constexpr uint16_t HERR_SEM_NOT_FOUND = 187;
constexpr uint16_t HERR_BAD_PIPE = 230;
constexpr uint16_t HERR_PIPE_BUSY = 231;
constexpr uint16_t HERR_NO_DATA = 232;
constexpr uint16_t HERR_PIPE_NOT_CONNECTED = 233;
constexpr uint16_t HERR_INVALID_PROCID = 303;
constexpr uint16_t HERR_QUE_PROC_NOT_OWNED = 330;
constexpr uint16_t HERR_QUE_DUPLICATE = 332;
constexpr uint16_t HERR_QUE_ELEMENT_NOT_EXIST = 333;
constexpr uint16_t HERR_QUE_NO_MEMORY = 334;
constexpr uint16_t HERR_QUE_INVALID_HANDLE = 337;
constexpr uint16_t HERR_QUE_EMPTY = 342;
constexpr uint16_t HERR_QUE_NAME_NOT_EXIST = 343;
// This host's own: the process and the root's objects are in different IPC
// namespaces, so no segment of the root can be reached from here.
constexpr uint16_t HERR_OTHER_IPC_NAMESPACE = 3000;
// A caller's own limits on waits (rodora32_timeout, rodora32_interrupt):
// distinct from 121, which a pipe's default wait answers and the client's
// open waits through.
constexpr uint16_t HERR_WAIT_TIMEOUT = 640;         // the thread's time limit passed
constexpr uint16_t HERR_WAIT_INTERRUPTED = 641;     // the process's waits were interrupted

// The code in words; "host error" for a number no service returns.
const char *host_strerror(uint16_t code);

// Pipe states reported by DosPeekNmPipe.
enum : uint16_t {
    NP_DISCONNECTED = 1,
    NP_LISTENING = 2,
    NP_CONNECTED = 3,
    NP_CLOSING = 4,
};

// DosAllocSeg's flags: the segment may be given to, or got by, another process.
constexpr uint16_t SEG_GIVEABLE = 1;
constexpr uint16_t SEG_GETTABLE = 2;

// 61,440 bytes: what a pipe holds, so "full" is exact; the library's
// direct pieces and the sizes it asks DosMakeNmPipe for.
constexpr uint16_t PIPE_FULL = 0xF000;
