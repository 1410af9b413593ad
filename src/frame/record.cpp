// Object records and their names.
#include "frame/frame.h"
#include "frame/host.h"
#include <cstdlib>
#include <cstring>

// Joins three name parts into the caller's area, and supplies records that are either the caller's
// own or zeroed heap memory, with the owned flag carrying that choice from frame_record to
// frame_release.
bool frame_name(char *area, const char *prefix, const char *name, const char *suffix)
{
    size_t a = strlen(prefix), b = name ? strlen(name) : 0, c = strlen(suffix);
    // A sum equal to FRAME_NAMESIZE is refused too, since the ending zero needs a byte.
    if (!name || a + b + c >= FRAME_NAMESIZE) {
        area[0] = 0;
        frame_lasterr = name ? HERR_NAME_TOO_LONG : HERR_INVALID_PARAMETER;
        return false;
    }
    memcpy(area, prefix, a);
    memcpy(area + a, name, b);
    memcpy(area + a + b, suffix, c + 1);
    return true;
}

void *frame_record(void *given, size_t size, uint8_t *owned_out)
{
    if (given) {
        *owned_out = 0;
        return given;
    }
    DosEnterCritSec();
    void *r = calloc(1, size);
    DosExitCritSec();
    *owned_out = 1;
    return r;
}

void frame_release(void *record, uint8_t owned)
{
    // After a failed calloc the flag is 1 with a null record, which free accepts.
    if (owned == 1)
        free(record);
}
