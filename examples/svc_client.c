/* A record channel client: connects to the server of channel N (default 7),
 * writes a text, a number, a data record and the system information records,
 * and closes. Usage: svc_client [N]
 * The booleans of _svc_new, _svc_open, _svc_rdhdr and _ipcpipe_open are
 * tested with "& 0xFF": only their low 8 bits carry the answer. */
#include <rodora32.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    ipcpipe ch;
    uint16_t chan = (uint16_t)(argc > 1 ? atoi(argv[1]) : 7);
    static const unsigned char blob[4] = {0xde, 0xad, 0xbe, 0xef};
    const char *text = "hello from svc_client";

    if (!(_svc_new(&ch, 1, 0, chan, NULL, 0) & 0xFF)) {
        fprintf(stderr, "svc_client: cannot set up channel %u\n", chan);
        return 1;
    }
    if (!(_svc_open(&ch) & 0xFF)) {
        fprintf(stderr, "svc_client: no server on %s\n", ch.name);
        _ipcpipe_destroy(&ch);
        return 1;
    }
    _svc_wrtext(&ch, 0x1001, text, (uint32_t)strlen(text));
    _svc_wrul(&ch, 0x1002, 0x2a, 16);
    _svc_wrdata(&ch, 0x1003, blob, sizeof blob);
    _svc_wrsysinfo(&ch);
    _svc_close(&ch);
    printf("svc_client: sent 7 records on %s\n", ch.name);
    _ipcpipe_destroy(&ch);
    return 0;
}
