// This process's selector table (see selector.cpp).
#pragma once
#include <cstdint>

constexpr unsigned HOST_SEL_LOCAL_MAX = 0x8000;
enum : uint8_t { HOST_SEG_PRIVATE = 1, HOST_SEG_SHARED, HOST_SEG_GIVEN, HOST_SEG_INFO, HOST_SEG_ENV };

struct host_seg {
    void *base;                          // first byte in this process
    uint32_t size;                       // bytes; the limit is size - 1
    uint8_t kind;                        // HOST_SEG_*
};

uint16_t host_sel_new(void *base, uint32_t size, uint8_t kind, uint16_t *sel);
bool host_sel_get(uint16_t sel, host_seg *out);
void host_sel_free(uint16_t sel);
bool host_sel_find(const void *p, uint16_t *sel, host_seg *out);   // segment holding p
