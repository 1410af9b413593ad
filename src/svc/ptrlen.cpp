// PTRLEN16: bytes from an address to the end of its segment. The host
// answers without reading the memory; what it cannot prove readable is 0.
#include "rodora32.h"
#include "frame/host.h"

uint32_t PTRLEN16(const void *p)
{
    uint32_t bytes = 0;
    if (!p || DosSegSize(p, &bytes) != 0)
        return 0;
    return bytes;
}
