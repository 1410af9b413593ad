/* A record channel server: creates channel N (default 7), serves COUNT
 * clients (default 1) one after another and prints every record.
 * Usage: svc_server [N [COUNT]]
 * The booleans of _svc_new, _svc_open, _svc_rdhdr and _ipcpipe_open are
 * tested with "& 0xFF": only their low 8 bits carry the answer. */
#include <rodora32.h>
#include <stdio.h>
#include <stdlib.h>

static void show(ipcpipe *ch, const svc_hdr *h)
{
    char text[512];
    unsigned char data[64];
    uint32_t n, i;

    switch (h->type) {
    case 0x1001: case SVC_DATE: case SVC_TIME: case SVC_PID: case SVC_MODNAME:
        if (_svc_rdstr(ch, text, h, sizeof text))
            printf("  type 0x%x text \"%s\"\n", (unsigned)h->type, text);
        break;
    case 0x1002:
        printf("  type 0x%x number 0x%x\n", (unsigned)h->type, (unsigned)_svc_rdul(ch, NULL, h));
        break;
    default:
        n = _svc_rddata(ch, data, h, sizeof data);
        printf("  type 0x%x data, %u bytes:", (unsigned)h->type, (unsigned)(h->len - 8));
        for (i = 0; i < n && i < 16; i++)
            printf(" %02x", data[i]);
        printf("\n");
    }
}

int main(int argc, char **argv)
{
    ipcpipe ch;
    svc_hdr h;
    uint16_t chan = (uint16_t)(argc > 1 ? atoi(argv[1]) : 7);
    int count = argc > 2 ? atoi(argv[2]) : 1, served;

    if (!(_svc_new(&ch, 0, 0, chan, NULL, 0) & 0xFF)) {
        fprintf(stderr, "svc_server: cannot create channel %u\n", chan);
        return 1;
    }
    printf("svc_server: serving %s\n", ch.name);
    fflush(stdout);
    for (served = 0; served < count && (_svc_open(&ch) & 0xFF); served++) {
        unsigned records = 0;
        printf("client %d:\n", served + 1);
        while (_svc_rdhdr(&ch, &h) & 0xFF) {
            show(&ch, &h);
            records++;
        }
        _svc_close(&ch);
        printf("client %d: %u records\n", served + 1, records);
        fflush(stdout);
    }
    _ipcpipe_destroy(&ch);
    return served == count ? 0 : 1;
}
