// The root's trace facility, for the host's own use: how many records the
// root keeps. The switch (host_trace_set, host_trace_flags) is declared in
// host/admin.h, the layout of the data DosGetTrace returns in
// frame/procstatus.h (docs/formats.md, section "Trace data").
#pragma once
#include "host/admin.h"
#include "frame/procstatus.h"

constexpr unsigned TRACE_SLOTS = 1024;  // records the root keeps, the newest: one request takes all
