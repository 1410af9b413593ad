// The errno -> host code mapping; the codes themselves and their words
// (host_strerror) are the one table in frame/codes.h.
#pragma once
#include "frame/codes.h"
#include <cstdint>

uint16_t host_errno(int e);             // errno -> host code, the one place
