// The information segments DosGetInfoSeg names: the global one (time of
// day, date, the root's trace flags) and the local one (this process). The
// host fills both afresh at each DosGetInfoSeg; the library only reads them.
#pragma once
#include <cstdint>

constexpr unsigned HOST_TRACE_FLAGS = 32;      // bytes of the trace-flag table
constexpr uint16_t HOST_HMOD_PROGRAM = 1;      // module handle of the program

struct host_ginfo {                     // global information segment
    uint8_t  hour;                      // 0..23, local time
    uint8_t  minutes;                   // 0..59
    uint8_t  seconds;                   // 0..60
    uint8_t  hundredths;                // 0..99
    uint8_t  day;                       // 1..31
    uint8_t  month;                     // 1..12
    uint16_t year;                      // full year, e.g. 1992
    uint8_t  weekday;                   // 0 Sunday .. 6 Saturday
    uint8_t  pad[3];
    uint8_t  trace[HOST_TRACE_FLAGS];   // the root's trace flags at the request
};
static_assert(sizeof(host_ginfo) == 44);

struct host_linfo {                     // local information segment
    uint16_t pid;                       // host process id
    uint16_t ppid;                      // parent's host process id, 0 if none
    uint16_t hmod;                      // module handle of the program
    uint16_t pad;
};
static_assert(sizeof(host_linfo) == 8);
