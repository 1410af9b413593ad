// Fixed-width radix formatting: exactly width digits, the high ones dropped.
#include "frame/frame.h"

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

// A 16-bit value has the same digits as the 32-bit one it widens to.
char *FMTNUM16(uint16_t value, char *buffer, int16_t radix, int16_t width)
{
    return FMTNUM32(value, buffer, radix, width);
}
