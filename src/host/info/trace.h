// The root's trace facility, for the host's own use: the 32 trace flags that
// the global information segment shows, and the switch that tools and tests
// use. The records themselves are read with DosGetTrace (layout: README,
// section "Trace data").
#pragma once
#include <cstdint>
#include "frame/infoseg.h"

constexpr uint16_t TRACE_HDRLEN = 16;   // header of the data DosGetTrace returns
constexpr uint16_t TRACE_RECLEN = 40;   // one record of a service call
constexpr unsigned TRACE_SLOTS = 1024;  // records the root keeps, the newest: one request takes all

// Sets the root's trace flags (all zero: tracing off). Switching from all
// zero to any set starts a new trace: earlier records are no longer returned.
uint16_t host_trace_set(const uint8_t flags[HOST_TRACE_FLAGS]);
// Copies the root's flags; zeros (and the host code) when the root has no
// usable trace state.
uint16_t host_trace_flags(uint8_t out[HOST_TRACE_FLAGS]);
