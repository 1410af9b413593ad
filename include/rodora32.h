/* rodora32: queues, pipe streams, record channels and the override table
 * for the processes of one application family.
 *
 * The record layouts below are part of the interface: callers may supply
 * the storage of an ipcqueue or ipcpipe and pass its address to new. */
#ifndef RODORA32_H
#define RODORA32_H

#include <stdint.h>

#if defined(RODORA_BUILD)
#define RODORA_API __attribute__((visibility("default")))
#else
#define RODORA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ipcqueue {
    uint16_t hqueue;        /* host queue handle */
    uint32_t hsem;          /* companion system semaphore */
    uint16_t pid;           /* owner's process id */
    uint8_t  owned;         /* 1: the library allocated this record */
    uint8_t  owner;         /* 1: this record created the queue */
    char     name[200];     /* full host name, zero-terminated */
} ipcqueue;

typedef struct ipcpipe {
    uint16_t ready;         /* 1 once set up */
    uint16_t hpipe;         /* host pipe handle */
    uint16_t pid;           /* creator's process id (server ends) */
    uint8_t  owned;         /* 1: the library allocated this record */
    uint8_t  server;        /* 1: this end created the pipe */
    uint16_t writer;        /* 1: this end writes, 0: it reads */
    unsigned char *buf;     /* transfer buffer */
    uint16_t bufsize;       /* its capacity */
    uint16_t bufpos;        /* next byte to hand out (reader) or place (writer) */
    uint16_t bufcnt;        /* bytes held from the start of buf */
    char     name[200];     /* full host name, zero-terminated */
} ipcpipe;

/* Record header; both fields little-endian on the wire. */
typedef struct svc_hdr {
    uint32_t len;           /* whole record, these 8 bytes included */
    uint32_t type;
} svc_hdr;

/* Record types the library writes itself. */
#define SVC_DATE        0x101u
#define SVC_TIME        0x102u
#define SVC_PID         0x103u
#define SVC_MODNAME     0x104u
#define SVC_ENVIRON     0x501u
#define SVC_PROCSTATUS  0x601u
#define SVC_TRACE       0x602u

/* Queue channel. */
RODORA_API ipcqueue *_ipcqueue_new(ipcqueue *q, const char *name, uint16_t create);
RODORA_API void      _ipcqueue_destroy(ipcqueue *q);
RODORA_API uint16_t  _ipcqueue_enqueue_raw(ipcqueue *q, uint16_t priority, uint16_t request, uint16_t length, uint32_t data);
RODORA_API uint16_t  _ipcqueue_enqueue(ipcqueue *q, uint16_t priority, uint16_t request, uint16_t length, const void *data);
RODORA_API uint16_t  _ipcqueue_dequeue_raw(ipcqueue *q, uint16_t *length, uint32_t *address);
RODORA_API uint16_t  _ipcqueue_dequeue(ipcqueue *q, uint16_t *length, void *buffer);
RODORA_API uint16_t  _ipcqueue_empty(ipcqueue *q);
RODORA_API uint16_t  _ipcqueue_reset(ipcqueue *q);

/* Pipe stream. */
RODORA_API ipcpipe  *_ipcpipe_new(ipcpipe *p, const char *name, uint16_t create, uint16_t writer, void *buffer, uint16_t size);
RODORA_API void      _ipcpipe_destroy(ipcpipe *p);
RODORA_API uint16_t  _ipcpipe_open(ipcpipe *p);
RODORA_API uint16_t  _ipcpipe_close(ipcpipe *p);
RODORA_API uint32_t  _ipcpipe_io(ipcpipe *p, uint32_t count, void *area);
RODORA_API uint16_t  _ipcpipe_isfull(ipcpipe *p);

/* Record channel. */
RODORA_API uint16_t  _svc_new(ipcpipe *p, uint16_t role, uint16_t kind, uint16_t chan, void *buffer, uint16_t size);
RODORA_API uint16_t  _svc_open(ipcpipe *p);
RODORA_API uint16_t  _svc_close(ipcpipe *p);
RODORA_API uint32_t  _svc_wrdata(ipcpipe *p, uint32_t type, const void *data, uint32_t n);
RODORA_API uint32_t  _svc_wrtext(ipcpipe *p, uint32_t type, const char *text, uint32_t n);
RODORA_API uint32_t  _svc_wrul(ipcpipe *p, uint32_t type, uint32_t value, uint16_t radix);
RODORA_API uint32_t  _svc_wrraw(ipcpipe *p, const void *data, uint32_t n);
RODORA_API uint32_t  _svc_getpid(void);
RODORA_API uint32_t  _svc_gettid(void);
RODORA_API uint16_t  _svc_availchan(void);
RODORA_API uint16_t  _svc_rdhdr(ipcpipe *p, svc_hdr *h);
RODORA_API uint32_t  _svc_rddata(ipcpipe *p, void *buffer, const svc_hdr *h, uint32_t size);
RODORA_API uint32_t  _svc_rdstr(ipcpipe *p, char *buffer, const svc_hdr *h, uint32_t size);
RODORA_API uint32_t  _svc_rdul(ipcpipe *p, void *unused, const svc_hdr *h);
RODORA_API void      _svc_rdtofile(ipcpipe *p, int fd, const svc_hdr *h);  /* fd: a POSIX file descriptor */
RODORA_API void      _svc_skip(ipcpipe *p, uint32_t count);
RODORA_API uint16_t  _svc_wrsysinfo(ipcpipe *p);
RODORA_API uint16_t  _svc_wrsysbuf(ipcpipe *p, uint32_t type);
RODORA_API uint32_t  PTRLEN16(const void *p);

/* Override table. */
RODORA_API uint32_t  _pct_override(const char *first, const char *second, const char *third, uint32_t flags);

/* Beyond the family's calls: for a program of its own that needs to know
 * why a call failed, to bound its waits, to stop them cleanly, or to know
 * its peers. A program that never calls these sees no change. Declared with
 * a macro of their own, so the family's list stays the 34 above. */
#define RODORA32_API RODORA_API

/* The host code of this thread's last failure inside an export (a refused
 * argument too: 87, a name too long: 206), 0 when none since the last
 * rodora32_clearerror. Read it after a call has reported failure: a call
 * that succeeds does not clear it. */
RODORA32_API uint16_t    rodora32_lasterror(void);
RODORA32_API void        rodora32_clearerror(void);
RODORA32_API const char *rodora32_strerror(uint16_t code);   /* the code in words */

/* Codes of the waits below. */
#define RODORA32_TIMEDOUT     640u
#define RODORA32_INTERRUPTED  641u

/* From now on each blocking wait of this thread (a server's or a busy
 * client's _ipcpipe_open, a refill, a write into a full pipe,
 * _ipcqueue_dequeue) ends after at most ms with the call's failure result,
 * and rodora32_lasterror() gives RODORA32_TIMEDOUT. 0, the default: no limit. */
RODORA32_API void        rodora32_timeout(uint32_t ms);
/* Every blocking wait of this process ends within a few ms with the call's
 * failure result and RODORA32_INTERRUPTED, and so does every later one until
 * rodora32_resume. Safe in a signal handler and from any thread. */
RODORA32_API void        rodora32_interrupt(void);
RODORA32_API void        rodora32_resume(void);

/* The client connected to the server end p: its host process id and its
 * program (cut to size bytes, zero included; program may be null with size
 * 0). 0 when known, else the host code (233: no client yet). */
RODORA32_API uint16_t    rodora32_peer(const ipcpipe *p, uint16_t *pid, char *program, uint32_t size);
/* The host process id of the writer of the element this thread last dequeued. */
RODORA32_API uint16_t    rodora32_lastsender(void);

#ifdef __cplusplus
}
#endif

#endif
