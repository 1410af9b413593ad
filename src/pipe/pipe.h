// Private to the library: one buffer transfer of a pipe endpoint (a flush for
// a writing end, a refill for a reading end). The record readers use it to
// consume a reading end's buffer directly.
#pragma once
#include "rodora32.h"
#include <cstdint>

constexpr uint16_t PIPE_FULL = 0xF000;   // 61,440: the pipe's own buffers, a direct piece

bool ipcpipe_xfer(ipcpipe *p);
