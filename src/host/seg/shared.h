// Named shared segments (shared.cpp), what the rest of the seg room asks of
// them: DosFreeSeg hands a shared segment's selector here.
#pragma once
#include <cstdint>

// Drops one reference to a shared segment's selector, and the hold with the
// last one. False when sel names no shared segment (DosFreeSeg asks first).
bool host_shrseg_free(uint16_t sel);
