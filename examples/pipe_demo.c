/* A pipe stream between two processes: the parent is the reading server end,
 * a forked child the writing client end. The client sends a few hundred KB in
 * small writes; the server takes them in batches and reports what arrived.
 * The booleans of _svc_new, _svc_open, _svc_rdhdr and _ipcpipe_open are
 * tested with "& 0xFF": only their low 8 bits carry the answer. */
#define _POSIX_C_SOURCE 200809L
#include <rodora32.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define TOTAL (400u * 1024u)
#define CHUNK 1000u

static unsigned char pattern(uint32_t i) { return (unsigned char)(i * 131u + (i >> 9)); }

static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static int client(void)
{
    static unsigned char data[TOTAL];
    ipcpipe *p = _ipcpipe_new(NULL, "DEMO", 0, 1, NULL, 0);
    uint32_t sent = 0, i;
    for (i = 0; i < TOTAL; i++)
        data[i] = pattern(i);
    if (!p || !(_ipcpipe_open(p) & 0xFF))
        return 1;
    while (sent < TOTAL) {                   /* small writes: gathered in the buffer */
        uint32_t n = TOTAL - sent < CHUNK ? TOTAL - sent : CHUNK;
        if (_ipcpipe_io(p, n, data + sent) != n)
            return 2;
        sent += n;
    }
    _ipcpipe_close(p);                       /* sends what the buffer still holds */
    _ipcpipe_destroy(p);
    return 0;
}

int main(void)
{
    static unsigned char area[65280];
    uint32_t got = 0, reads = 0, bad = 0, first[4] = {0, 0, 0, 0}, n, i;
    ipcpipe *p = _ipcpipe_new(NULL, "DEMO", 1, 0, NULL, 0);
    pid_t pid;
    int st;
    double t0;
    if (!p) {
        fprintf(stderr, "pipe_demo: cannot create \\PIPE\\VOK\\DEMO.PIP\n");
        return 1;
    }
    pid = fork();
    if (pid == 0)
        _exit(client());
    if (!(_ipcpipe_open(p) & 0xFF)) {
        fprintf(stderr, "pipe_demo: no client connected\n");
        return 1;
    }
    t0 = now_s();
    while ((n = _ipcpipe_io(p, sizeof area, area)) != 0) {
        for (i = 0; i < n; i++)
            bad += area[i] != pattern(got + i);
        if (reads < 4)
            first[reads] = n;
        got += n;
        reads++;
    }
    t0 = now_s() - t0;
    _ipcpipe_close(p);
    _ipcpipe_destroy(p);
    waitpid(pid, &st, 0);
    printf("server end: %s\n", "\\PIPE\\VOK\\DEMO.PIP");
    printf("received %u of %u bytes in %u reads (first: %u %u %u %u), %s\n", got, TOTAL, reads,
           first[0], first[1], first[2], first[3], bad ? "CONTENT WRONG" : "content as sent");
    printf("%.1f MB/s from the first batch to the end of the stream\n", got / t0 / 1e6);
    printf("client exit status: %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    return got == TOTAL && !bad && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 1;
}
