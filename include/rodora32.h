/* rodora32: queues, pipe streams, record channels and the override table
 * for the processes of one application family.
 *
 * The record layouts below are part of the interface: callers may supply
 * the storage of an ipcqueue or ipcpipe and pass its address to new.
 *
 * Conventions of every call below:
 * - Nothing prints, throws, logs or ends the process: each failure comes
 *   back as the call's result (null, 0, false or a host code), and
 *   rodora32_lasterror() then tells why (the rodora32_* calls at the end).
 * - Booleans are 1 or 0. Of _ipcqueue_empty, _ipcpipe_open, _ipcpipe_close,
 *   _ipcpipe_isfull, _svc_new, _svc_open, _svc_close and _svc_rdhdr only the
 *   low 8 bits of the 16-bit result carry the answer: test (result & 0xFF).
 * - Host codes are 16-bit, 0 for success (342: queue empty, 109: broken
 *   pipe, 87: bad argument, 5: access denied ...).
 * - A null record, or a null area with a nonzero count, gets the call's
 *   failure result, with nothing read, written or taken.
 * - One record (ipcqueue, ipcpipe) is used by one thread at a time; the
 *   library locks no record.
 * - A wait said below to have no limit has none unless the thread set one
 *   with rodora32_timeout(); rodora32_interrupt() ends every wait.
 * - Host names are a fixed prefix, the caller's name unchanged and a fixed
 *   suffix in a 200-character area; a name that does not fit, or holds a
 *   control byte, makes new fail.
 * - Every named object lives under the host root: $RODORA_HOST (an absolute
 *   path), else $XDG_RUNTIME_DIR/rodora, else /dev/shm/rodora-UID. A root
 *   that another user owns or others may enter is refused: every call that
 *   needs the host then fails. */
#ifndef RODORA32_H
#define RODORA32_H

#include <stdint.h>

/* The package's version; the library's soname carries the major number. */
#define RODORA32_VERSION_MAJOR 1
#define RODORA32_VERSION_MINOR 0
#define RODORA32_VERSION_PATCH 0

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

/* Queue channel.
 * A receiving process creates a named queue, "\QUEUES\VOK\" + name + ".QUE",
 * with its companion semaphore "\SEM\VOK\" + name + ".SEM", and alone reads
 * it; sending processes open it by the same name. A message is a 16-bit
 * request word, a priority (its low byte) and up to 65,535 bytes of data.
 * The copying calls carry the data in a segment the sender fills and gives
 * to the owner's process, which copies it out and frees it; the raw calls
 * pass a 32-bit value through unchanged. Read an element at the level it
 * was written at. Messages arrive first in, first out. A queue whose owner
 * has closed it or died is gone: writes to it fail. */

/* Creates (create nonzero) or opens (create 0) the queue called name.
 * q: storage for the record, or NULL to have one allocated (owned = 1,
 * freed by _ipcqueue_destroy). name: zero-terminated, at most 183
 * characters. Creating fails while a queue of that name has a live owner
 * (there is no fall-back to opening; one whose owner died is replaced), and
 * a semaphore left behind by another process is opened. Opening fails when
 * no live owner has created the queue. Does not block.
 * Returns the record (q, or the one allocated), NULL on failure: a caller's
 * record then keeps the fields written so far and stays the caller's. */
RODORA_API ipcqueue *_ipcqueue_new(ipcqueue *q, const char *name, uint16_t create);

/* Closes the queue and its semaphore, then frees the record if the library
 * allocated it. The owner's close ends the queue: unread messages and their
 * segments go with it. Reports nothing; NULL does nothing. */
RODORA_API void      _ipcqueue_destroy(ipcqueue *q);

/* Writes one element whose data word is data, unchanged: the library neither
 * reads nor frees what it may point to. priority: its low byte is used.
 * length: passed to the reader as it is. Does not block: a full queue
 * refuses the element.
 * Returns 1 when written, 0 on any host error (the owner gone, a full
 * queue, a record not set up by _ipcqueue_new). */
RODORA_API uint16_t  _ipcqueue_enqueue_raw(ipcqueue *q, uint16_t priority, uint16_t request, uint16_t length, uint32_t data);

/* Sends length bytes from data: they are copied into a new segment given
 * to the owner's process, and the element names it. data may be NULL only
 * when length is 0. The caller keeps data. Does not block.
 * Returns 1 when written, 0 when not: no segment could be had (the shared
 * arena of message segments is full), the queue is full, its owner is gone,
 * or data is NULL with a nonzero length. A message that is not written
 * leaves no segment behind. */
RODORA_API uint16_t  _ipcqueue_enqueue(ipcqueue *q, uint16_t priority, uint16_t request, uint16_t length, const void *data);

/* Owner only: takes the first element and stores its length in *length
 * and its data word in *address, unchanged. Meant for elements written by
 * _ipcqueue_enqueue_raw; one written by _ipcqueue_enqueue is read with
 * _ipcqueue_dequeue, which frees its segment. Blocks until an element
 * arrives, without limit (a damaged queue ends the wait); a writer's
 * record fails at once.
 * Returns the element's request word; 0 on failure, with *length and
 * *address undefined. A request word of 0 reads back as 0 too. NULL length
 * or address: 0, and the element stays queued. */
RODORA_API uint16_t  _ipcqueue_dequeue_raw(ipcqueue *q, uint16_t *length, uint32_t *address);

/* Owner only: takes the first element written by _ipcqueue_enqueue, stores
 * its length in *length, copies its data into buffer (room for 65,535 bytes
 * unless the sender's lengths are known) and frees its segment. Blocks as
 * _ipcqueue_dequeue_raw does. An element whose data this process cannot
 * reach (one written raw) is taken and fails: nothing copied, *length 0.
 * Returns the request word; 0 on failure (nothing copied, nothing freed).
 * NULL length or buffer: 0, and the element stays queued. */
RODORA_API uint16_t  _ipcqueue_dequeue(ipcqueue *q, uint16_t *length, void *buffer);

/* Owner only: does the queue hold no element? Never blocks; removes
 * nothing. Returns 1 when empty; 0 when an element waits and on any error
 * (a writer's record, a bad record). Low byte only. */
RODORA_API uint16_t  _ipcqueue_empty(ipcqueue *q);

/* Owner only: the host code of a look at the queue that waits not and
 * removes nothing: 0 when an element waits, 342 when the queue is empty,
 * else the host's error (330 for a writer's record, 337 for a bad one).
 * Changes nothing, whatever its name says. */
RODORA_API uint16_t  _ipcqueue_reset(ipcqueue *q);

/* Pipe stream.
 * A one-way byte stream over the named pipe "\PIPE\VOK\" + name + ".PIP",
 * one client at a time. The server end creates the pipe, the client end
 * opens it; each end either writes or reads, and the two ends of a pipe
 * have opposite directions. Each end has a transfer buffer: a writer gathers
 * small writes and sends the buffer when it is full or at _ipcpipe_close; a
 * reader takes the pipe in batches, once it holds 61,440 bytes or the
 * writer has closed. A reader therefore waits while its writer has sent
 * less than a full pipe and keeps its end open. A process's ends created
 * without a buffer share one default buffer of 65,280 bytes: only one of
 * them may hold data at a time. A dead peer never blocks an end for ever. */

/* Sets up an end. p: storage, or NULL to have one allocated (owned = 1).
 * name: zero-terminated, at most 185 characters. create nonzero: the server
 * end, which creates the pipe now (it fails while a live server has a pipe
 * of that name); 0: the client end, which touches nothing until
 * _ipcpipe_open, so it succeeds whether or not a server exists. writer
 * nonzero: this end writes, 0: it reads. buffer, size: the transfer
 * buffer and its capacity, which the caller keeps valid while the end is
 * used; with buffer NULL the process's default buffer of 65,280 bytes is
 * used and size is ignored. Does not block.
 * Returns the record, or NULL (an allocated record is freed). */
RODORA_API ipcpipe  *_ipcpipe_new(ipcpipe *p, const char *name, uint16_t create, uint16_t writer, void *buffer, uint16_t size);

/* Ends the end: a server end closes the pipe, a client end's handle is left
 * as it is (close it with _ipcpipe_close first). Sends nothing, so a
 * writer's buffered bytes are lost unless a close went before. Frees the
 * record if the library allocated it. NULL does nothing. */
RODORA_API void      _ipcpipe_destroy(ipcpipe *p);

/* Connects. A server end blocks until a client opens the pipe, without
 * limit (a client that opened and closed again at once counts as
 * connected). A client end opens the pipe; while another client holds it,
 * it waits for the pipe in rounds of up to 20,480 ms, for as long as the
 * pipe stays busy. A pipe no server has created fails at once.
 * Returns 1 connected, 0 not (low byte only); a server end may open again. */
RODORA_API uint16_t  _ipcpipe_open(ipcpipe *p);

/* Ends the connection. A writing end first sends what its buffer holds
 * (a failure of that is not reported). A server end then disconnects and
 * may open again for the next client; when it writes, it first lets the
 * client take what is still in the pipe, waiting at most 20,480 ms from
 * the client's last read. A client end closes its handle.
 * Returns 1, or 0 when a server's disconnect failed (low byte only). */
RODORA_API uint16_t  _ipcpipe_close(ipcpipe *p);

/* Moves count bytes through the end's buffer, in the end's direction.
 * Writer: takes count bytes from area; bytes copied into the buffer count
 * as taken though they reach the pipe later; a write of a buffer's length
 * or more goes to the pipe directly in pieces of 61,440 bytes. Blocks while
 * the pipe is full, until the reader reads (a reader that is gone fails the
 * write). Reader: places up to count bytes in area; when the buffer is used
 * up it waits until the pipe is full or the writer has closed or died, then
 * reads one batch. A transfer on a server end with no client connected
 * fails at once.
 * Returns the bytes taken or placed: count when all went, fewer when a
 * transfer failed; 0 at the end of the stream (the writer closed and all
 * was read), for a count of 0, and for a NULL area. */
RODORA_API uint32_t  _ipcpipe_io(ipcpipe *p, uint32_t count, void *area);

/* Would a reader's refill go ahead now? Never blocks, reads nothing.
 * Returns 1 when the pipe holds 61,440 bytes, the writer has closed or
 * died, or the pipe cannot be examined (a NULL record included); 0 while a
 * reader would wait. Low byte only. */
RODORA_API uint16_t  _ipcpipe_isfull(ipcpipe *p);

/* Record channel.
 * Typed, length-prefixed records over a pipe stream, from clients to a
 * server. Channel chan is the pipe "\PIPE\VOK\KLOZHIGH\" + chan as five
 * decimal digits + ".PIP". A record is an svc_hdr (len, the whole record;
 * type, the writer's choice) and len - 8 payload bytes, one record right
 * after the other, with no padding, count or end marker: the stream ends
 * when the client closes. A channel is an ipcpipe: the client end writes,
 * the server end reads, and _ipcpipe_destroy ends either.
 * Client: _svc_new (role 1), _svc_open, writers, _svc_close,
 * _ipcpipe_destroy. Server: _svc_new (role 0), _svc_open, then per record
 * _svc_rdhdr and exactly one payload reader with the same header (or
 * _svc_skip of len - 8) until _svc_rdhdr returns false, _svc_close, and
 * _svc_open again for the next client or _ipcpipe_destroy.
 * The writers report only through the count of their last transfer: a
 * short transfer leaves the stream unframed, and nothing repairs it. */

/* Sets up p as an end of channel chan (every 16-bit number is valid).
 * role 0: the server end, which creates the pipe now and reads; role 1: the
 * client end, which writes and opens at _svc_open. kind 0 and 1 name the
 * same pipe; any other kind names "\PIPE\VOK\.PIP" whatever chan is.
 * buffer, size: as for _ipcpipe_new. p must not be NULL (no record could be
 * handed back) and role must be 0 or 1: else false, nothing touched.
 * Does not block. Returns 1 when set up, 0 not (low byte only). */
RODORA_API uint16_t  _svc_new(ipcpipe *p, uint16_t role, uint16_t kind, uint16_t chan, void *buffer, uint16_t size);

/* _ipcpipe_open of the channel's end: a server end waits for a client
 * without limit; a client end fails at once when no server has created
 * the channel and waits while another client holds it.
 * Returns 1 connected, 0 not (low byte only). */
RODORA_API uint16_t  _svc_open(ipcpipe *p);

/* _ipcpipe_close of the channel's end: a client sends what is buffered and
 * closes; a server disconnects and may open again.
 * Returns 1 always, whatever the close reported (low byte only). */
RODORA_API uint16_t  _svc_close(ipcpipe *p);

/* Writes a data record: a header of len n + 8 and type, then the n bytes of
 * data unchanged. The record goes into the end's buffer; blocks as
 * _ipcpipe_io does when the buffer goes out.
 * Returns the count of the payload transfer: n when all was taken (0 for
 * n = 0); 0 for a NULL data with n nonzero (nothing written). */
RODORA_API uint32_t  _svc_wrdata(ipcpipe *p, uint32_t type, const void *data, uint32_t n);

/* Writes a text record: the n bytes of text (zero bytes among them sent as
 * any other), then one zero byte; len n + 9. The count n, not a zero byte
 * in the text, sets the length.
 * Returns the count of the last, one-byte transfer: 1 when the record went
 * whole, 0 when not (or for a NULL text with n nonzero, nothing written). */
RODORA_API uint32_t  _svc_wrtext(ipcpipe *p, uint32_t type, const char *text, uint32_t n);

/* Writes a number record: value's digits in radix (2 to 36), most
 * significant first, no sign, no leading zeros, a to z for 10 to 35, then a
 * zero byte; len digits + 9. _svc_rdul reads it back only from radix 16
 * and values up to 0x7FFFFFFF.
 * Returns the payload's count (digits + 1); 0 for a radix outside 2 to 36,
 * which writes nothing. */
RODORA_API uint32_t  _svc_wrul(ipcpipe *p, uint32_t type, uint32_t value, uint16_t radix);

/* Writes n bytes of data with no header: keeping the stream framed is the
 * caller's business. Note the order: data, then count (the reverse of
 * _ipcpipe_io). Returns the count taken (as _ipcpipe_io). */
RODORA_API uint32_t  _svc_wrraw(ipcpipe *p, const void *data, uint32_t n);

/* The caller's host process id: 16-bit, unique among the live processes of
 * the root, the same in every thread of the process. */
RODORA_API uint32_t  _svc_getpid(void);

/* The caller's host thread id: a small number, 1 for the first thread of
 * the process that asks; threads of one process get different ones. */
RODORA_API uint32_t  _svc_gettid(void);

/* No channel numbers are handed out: returns 0, always. */
RODORA_API uint16_t  _svc_availchan(void);

/* Server end: reads the next record's 8-byte header into *h (len and type
 * in the processor's order). May block in a refill: until the pipe is full
 * or the client has closed or died. Returns 1 when all 8 bytes came; 0 at
 * the end of the client's data, on a failed read, or for a NULL record or
 * header (low byte only). */
RODORA_API uint16_t  _svc_rdhdr(ipcpipe *p, svc_hdr *h);

/* Reads the payload of the record h announced: stores the first
 * min(len - 8, size) bytes in buffer and skips the rest, so the next
 * _svc_rdhdr finds the next record. May block as _svc_rdhdr does.
 * Returns the bytes stored; 0 for an empty payload, a size of 0 (the
 * payload is skipped) and a short read (the client went in mid-payload:
 * the rest is not skipped, and the next _svc_rdhdr fails). A header whose
 * len is below 8 frames nothing: 0, and the rest of the stream is dropped. */
RODORA_API uint32_t  _svc_rddata(ipcpipe *p, void *buffer, const svc_hdr *h, uint32_t size);

/* As _svc_rddata, then a zero byte replaces the last byte kept, at
 * buffer[min(len - 8, size) - 1]: a text record's own zero byte when the
 * payload fits, else its size-th byte. With an empty payload and a size of
 * 1 or more, stores the empty string; never writes outside buffer.
 * Returns what _svc_rddata returns. */
RODORA_API uint32_t  _svc_rdstr(ipcpipe *p, char *buffer, const svc_hdr *h, uint32_t size);

/* Reads the payload as a number: its first 29 characters (the rest is
 * skipped) converted as a signed base-16 number (leading blanks, a sign,
 * an optional 0x; a magnitude above 0x7FFFFFFF gives 0x7FFFFFFF, negated
 * after a minus sign). unused: any value, never read. May block as
 * _svc_rdhdr does. Returns the number; 0 also for a failed read, an empty
 * payload and a text without digits. */
RODORA_API uint32_t  _svc_rdul(ipcpipe *p, void *unused, const svc_hdr *h);

/* Writes the payload of the record h announced to the POSIX file
 * descriptor fd with write(2), straight from the end's buffer, in pieces of
 * at most one buffer load. A failed or short write loses those bytes, but
 * the payload is consumed whole, so the stream stays framed. May block as
 * _svc_rdhdr does. Reports nothing: a payload cut short shows at the next
 * _svc_rdhdr. The caller keeps fd. */
RODORA_API void      _svc_rdtofile(ipcpipe *p, int fd, const svc_hdr *h);

/* Drops count bytes of the stream (pass len - 8 to drop a payload). May
 * block as _svc_rdhdr does. Reports nothing; stops early at the end of the
 * stream. */
RODORA_API void      _svc_skip(ipcpipe *p, uint32_t count);

/* System records.
 * Snapshots of the calling process and of the host, written on a client end
 * of a record channel as records of the types SVC_DATE ... SVC_TRACE above.
 * A server reads them with the readers like any other record;
 * rodora32-sysinfo(3) gives their layouts. PTRLEN16 measures the
 * environment these records send. */

/* Client end: writes four data records of text, each with its zero byte:
 * SVC_DATE (CCYYMMDD), SVC_TIME (HHMMSSCC, CC the hundredths), SVC_MODNAME
 * (the program's path; only the zero byte when it is unknown) and SVC_PID
 * (the host process id as eight upper-case hexadecimal digits), in that
 * order. Blocks as _svc_wrdata does.
 * Returns 0; or the host's code: without the information segments nothing
 * is sent; without the program's name the four records go all the same.
 * NULL record: 6 (invalid handle). */
RODORA_API uint16_t  _svc_wrsysinfo(ipcpipe *p);

/* Client end: writes one large record of type. SVC_ENVIRON: the process's
 * environment segment (each variable with its zero byte, an empty string,
 * the program's path, the command line). SVC_PROCSTATUS: the host's
 * process-status data. SVC_TRACE: the host's trace data, only while a trace
 * flag of the root is set. Any other type, or one above 0xFFFF, writes
 * nothing. Blocks as _svc_wrdata does. Uses one scratch buffer per process:
 * one process-status or trace request at a time.
 * Returns 0 (also when it wrote nothing by these rules), or the host's code
 * of the request that failed, with nothing written. NULL record: 6. */
RODORA_API uint16_t  _svc_wrsysbuf(ipcpipe *p, uint32_t type);

/* The bytes from p to the end of the host segment it lies in (the
 * environment, a segment a queue message arrived in), or, for any other
 * address, to the end of its readable mapping. Reads and writes nothing,
 * may be called from any thread. Returns 0 for NULL and for what it
 * cannot prove readable. */
RODORA_API uint32_t  PTRLEN16(const void *p);

/* Override table.
 * A system-wide table of rows "ITEM.NAME.PIECES /switch value ...", read
 * once from the host's C:\ZAR\SYSTEM\VOK\VOKPCT.VOK (the file
 * drives/C/ZAR/SYSTEM/VOK/VOKPCT.VOK under the host root) into the shared
 * segment "\SHAREMEM\VOKPCT" by the first process that asks, and read again
 * only once every process holding it has ended. rodora-pct(1) writes and
 * reads table files. */

/* Returns flags as the row for the item first.second.third changes them.
 * The rows tried: first.second.third, first.second.*, first.*.*, *.*.*
 * (with second empty: first.third, first.*, *.*); pieces cut to 9, 8 and 8
 * characters, compared without regard to case; the first row that begins
 * with a key wins. Its switches, in order: "/m 0", "/l 0", "/y 0", "/f 0",
 * "/n 0" clear 0x10, 0x20, 0x04, 0x01, 0x08; "/s 1" with 0x01 set sets 0x02,
 * clears 0x01 and turns the row's value to 2 for the whole system, once;
 * "/s 2" clears 0x01; "/s 0" or no "/s" clears 0x02; "/p 0" sets 0x1000.
 * Other bits come back as given. Never fails: with no table, no row, or a
 * NULL piece, flags come back unchanged. Any thread; takes no lock once the
 * table is attached, and does not block. */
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
