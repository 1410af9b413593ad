// Fixed-width radix formatting: exactly width digits, the high ones dropped.
#include "frame/frame.h"

char *FMTNUM16(uint16_t value, char *buffer, int16_t radix, int16_t width)
{
    if (radix < 2 || radix > 36)
        return nullptr;
    while (width > 0) {
        width--;
        buffer[width] = digits[value % (uint16_t)radix];
        value = (uint16_t)(value / (uint16_t)radix);
    }
    return buffer;
}

char *FMTNUM32(uint32_t value, char *buffer, int16_t radix, int16_t width)
{
    if (radix < 2 || radix > 36)
        return nullptr;
    while (width > 0) {
        width--;
        buffer[width] = digits[value % (uint32_t)radix];
        value /= (uint32_t)radix;
    }
    return buffer;
}
