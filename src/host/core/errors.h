// The errno -> host code mapping; the codes themselves and their words
// (host_strerror) are the one table in frame/codes.h.
#pragma once
#include "frame/codes.h"
#include <cstdint>

uint16_t host_errno(int e);             // errno -> host code, the one place
// The system has no room for what was asked: memory, file space, quota, file
// size. Each is HERR_NO_MEMORY.
bool host_errno_no_room(int e);
// A System V segment the system would not make or attach: a size above the
// system's largest (EINVAL) is no room too.
uint16_t host_errno_segment(int e);
