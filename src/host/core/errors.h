// The errno -> host code mapping and the codes' texts; the codes themselves
// are the one table in frame/codes.h.
#pragma once
#include "frame/codes.h"
#include <cstdint>

uint16_t host_errno(int e);             // errno -> host code, the one place
const char *host_strerror(uint16_t code); // short text for tools
