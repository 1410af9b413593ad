// rodora-queue: both ends of a queue channel from the command line. serve
// creates the queue and prints each message as it arrives; send writes one.
#include "common/tool.h"
#include "frame/host.h"
#include "host/admin.h"
#include <rodora32.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {
// Runs one end of a named message queue, chosen by a verb. main checks the verb and name, then
// hands over to serve or send with the options parse collected. serve creates the queue and loops
// over peek, dequeue and print, while a second thread waits for signals and breaks the wait with a
// message of its own. The two threads share stopping and served_out, and stop_mu decides which of
// them finishes first. send gathers the whole message in memory before it opens the queue, so a
// bad file never leads to a partial send.
constexpr size_t NAME_MAX_LEN = 183;     // longer names do not fit the queue's record

void usage(FILE *f)
{
    fprintf(f,
            "usage: rodora-queue serve NAME [--count N]\n"
            "       rodora-queue send NAME [--request N] [--priority P] (--text TEXT | --file PATH)\n"
            "serve creates the queue NAME and prints each message (request, priority,\n"
            "length, data) until it has N of them or SIGINT/SIGTERM/SIGHUP; send writes one\n"
            "message of at most 65535 bytes to the queue NAME. NAME: 1 to 183 characters.\n"
            "  -n, --count N      serve: stop after N messages (0, the default: no limit)\n"
            "  -r, --request N    send: the request word (0..65535, default 0)\n"
            "  -p, --priority P   send: the priority (0..15, default 0)\n"
            "  -t, --text TEXT    send: the text as the data\n"
            "  -f, --file PATH    send: the file's bytes as the data\n"
            "  -V, --version      the version\n"
            "  -h, --help         this text\n"
            "Numbers are decimal, or hexadecimal after 0x.\n"
            "example: rodora-queue serve jobs --count 1 & rodora-queue send jobs --request 3 --text hello\n");
}

// text and file point into argv. A null pointer means the option was not given, so --text "" still
// counts as given and sends a message of length 0.
struct queue_opts {
    uint32_t count = 0, request = 0, priority = 0;
    const char *text = nullptr, *file = nullptr;
};

// Returns -1 when the run should go on; main ends with any result of 0 or more as the exit code.
// The limits passed to tool_number are what make the later casts to 16 bits in send lossless.
int parse(int argc, char **argv, queue_opts *o)
{
    static const option longs[] = {{"count", required_argument, nullptr, 'n'},
                                   {"request", required_argument, nullptr, 'r'},
                                   {"priority", required_argument, nullptr, 'p'},
                                   {"text", required_argument, nullptr, 't'},
                                   {"file", required_argument, nullptr, 'f'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {}};
    int c;
    while ((c = getopt_long(argc, argv, "n:r:p:t:f:hV", longs, nullptr)) != -1) {
        switch (c) {
        case 'n':
            if (!tool_number(optarg, 0xFFFFFFFFu, &o->count))
                return tool_usage_error("--count: not a number: %s", optarg);
            break;
        case 'r':
            if (!tool_number(optarg, 0xFFFF, &o->request))
                return tool_usage_error("--request: not a request word (0..65535): %s", optarg);
            break;
        case 'p':
            if (!tool_number(optarg, 15, &o->priority))
                return tool_usage_error("--priority: not a priority (0..15): %s", optarg);
            break;
        case 't': o->text = optarg; break;
        case 'f': o->file = optarg; break;
        case 'h': usage(stdout); return TOOL_OK;
        case 'V': tool_version(); return TOOL_OK;
        default: return tool_usage_error("bad option");
        }
    }
    return -1;
}

// Atomic because the serve loop reads it without holding stop_mu.
std::atomic<bool> stopping;
std::mutex stop_mu;                      // the server's end against the watcher's wake-up
// Read and written only under stop_mu, so a plain bool is enough.
bool served_out;                         // the server is done: the watcher touches nothing

// Waits for SIGINT, SIGTERM or SIGHUP, then wakes the server with an empty
// message. The server waits for this thread before it ends: a process that
// ended while the watcher held the queue open would leave the queue and
// its semaphore behind, held by no one.
void *watch_signals(void *arg)
{
    const char *name = (const char *)arg;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    int sig;
    // sigwait returns an error number rather than setting errno; the empty loop simply waits again
    // until a signal has been taken.
    while (sigwait(&set, &sig) != 0) {
    }
    // Held until the wake-up is sent and this thread's handle is closed, so serve cannot get past
    // its own lock and destroy the queue halfway through.
    std::lock_guard<std::mutex> g(stop_mu);
    if (served_out)
        return nullptr;                  // the count was reached first
    // Set before the message goes out: once the peek in serve returns with it, the flag must
    // already be true, or the empty message would be printed as a real one.
    stopping.store(true);
    if (ipcqueue *q = _ipcqueue_new(nullptr, name, 0)) {
        _ipcqueue_enqueue_raw(q, 0, 0, 0, 0);
        _ipcqueue_destroy(q);
    }
    return nullptr;
}

int serve(const char *name, const queue_opts &o)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // Blocked before the thread starts, because a new thread inherits the mask and sigwait needs
    // the signals blocked. One that arrives while the queue is being created stays pending for the
    // watcher instead of killing the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    rodora32_clearerror();
    ipcqueue *q = _ipcqueue_new(nullptr, name, 1);
    if (!q)
        return tool_fail(name, rodora32_lasterror());
    pthread_t th;
    bool watching = pthread_create(&th, nullptr, watch_signals, (void *)name) == 0;
    fprintf(stderr, "rodora-queue: serving %s\n", q->name);
    // Message lengths are 16-bit, so 65536 bytes hold the longest one.
    static unsigned char data[65536];
    int rc = 0;
    // n is the number of the message about to be taken. With --count 2 the body runs for 1 and 2
    // and the test fails at 3; a count of 0 skips the comparison.
    for (uint32_t n = 1; !stopping.load() && (!o.count || n <= o.count); n++) {
        // A peek first: the priority is not handed back by the dequeue.
        host_qresult res;
        uint16_t len = 0, element = 0;
        uint32_t addr;
        uint8_t prio = 0;
        uint16_t code = DosPeekQueue(q->hqueue, &res, &len, &addr, &element, 0, &prio, q->hsem);
        if (code) {
            rc = tool_fail(q->name, code);
            break;
        }
        // The peek may have waited a long time, so the flag is tested again. The message just seen
        // is left in the queue and not printed.
        if (stopping.load())
            break;
        // Cleared first because the dequeue returns the request word, where 0 is valid; only the
        // last error tells a failure from a message.
        rodora32_clearerror();
        uint16_t request = _ipcqueue_dequeue(q, &len, data);
        if (rodora32_lasterror()) {
            rc = tool_fail(q->name, rodora32_lasterror());
            break;
        }
        printf("message %u: from pid %u, request %u, priority %u, length %u: %s\n", n, res.pid,
               request, prio, len, show_bytes(data, len).c_str());
        // Flushed for each message, so a reader on a pipe sees it at once and a failed write is
        // noticed before the next is taken.
        int e;
        if (!tool_flush(&e)) {
            // Taken from the queue and not shown: said, and no more is taken.
            tool_error("message %u: lost: standard output cannot be written: %s", n, tool_errno_text(e).c_str());
            rc = TOOL_FAILED;
            break;
        }
    }
    bool stopped;
    {
        // Setting one flag and reading the other under a single lock leaves two outcomes: the
        // watcher has finished its wake-up and stopped is true, or it will find served_out set and
        // leave the queue alone.
        std::lock_guard<std::mutex> g(stop_mu);
        served_out = true;
        stopped = stopping.load();
    }
    // Joined only after a stop. When the count ended the loop, the watcher may sit in sigwait for
    // good and a join would hang.
    if (stopped && watching)
        pthread_join(th, nullptr);       // its wake-up is done and its queue closed
    _ipcqueue_destroy(q);
    // Must come before _exit, which does not flush stdio buffers.
    rc = tool_output_end(rc);
    _exit(rc);                           // the watcher may still wait for a signal
}

int send(const char *name, const queue_opts &o)
{
    // Equal when both are given or neither is, so one test refuses both cases.
    if (!o.text == !o.file)
        return tool_usage_error("send: give exactly one of --text and --file");
    // One byte more than a message may hold, so a file that is too long shows itself: 65535 bytes
    // leave room for a read that returns 0, while 65536 fill the buffer and are refused below.
    static unsigned char data[65536];
    size_t n = 0;
    if (o.text) {
        n = strlen(o.text);
        if (n > 65535)
            return tool_error("--text: longer than 65535 bytes");
        memcpy(data, o.text, n);
    } else {
        int fd;
        std::string label = std::string("--file ") + o.file;
        if (int rc = tool_open_read(o.file, label.c_str(), &fd))
            return rc;
        ssize_t got;
        while ((got = read(fd, data + n, sizeof data - n)) != 0) {
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 || (n += (size_t)got) == sizeof data)
                break;
        }
        // Saved before close, which may overwrite errno.
        int e = errno;
        close(fd);
        if (got < 0)
            return tool_error("%s: cannot read: %s", label.c_str(), tool_errno_text(e).c_str());
        if (n > 65535)
            return tool_error("%s: longer than 65535 bytes", label.c_str());
    }
    rodora32_clearerror();
    ipcqueue *q = _ipcqueue_new(nullptr, name, 0);
    if (!q)
        return tool_fail(name, rodora32_lasterror());
    // Cleared again so that a code reported below comes from the enqueue and not from opening the
    // queue.
    rodora32_clearerror();
    int rc = 0;
    if (!_ipcqueue_enqueue(q, (uint16_t)o.priority, (uint16_t)o.request, (uint16_t)n, data))
        rc = tool_fail(q->name, rodora32_lasterror());
    _ipcqueue_destroy(q);
    return rc;
}
} // namespace

int main(int argc, char **argv)
{
    tool_start("rodora-queue", argv);
    queue_opts o;
    int rc = parse(argc, argv, &o);
    if (rc >= 0)
        return tool_output_end(rc);   // --help, --version: said, or not
    if (argc - optind < 1)
        return tool_usage_error("say serve NAME or send NAME");
    const char *verb = argv[optind];
    // The verb is checked before the argument count, so the messages after this can name it:
    // "serve" alone is told to give a NAME, "foo" alone that it is unknown.
    if (strcmp(verb, "serve") != 0 && strcmp(verb, "send") != 0)
        return tool_usage_error("unknown command: %s (serve or send)", verb);
    if (argc - optind != 2)
        return tool_usage_error("%s: give one queue NAME", verb);
    const char *name = argv[optind + 1];
    if (!*name)
        return tool_usage_error("%s: the queue name is empty", verb);
    if (strlen(name) > NAME_MAX_LEN)
        return tool_usage_error("%s: name too long (%zu characters, %zu at most)", verb, strlen(name),
                                NAME_MAX_LEN);
    // serve ends the process itself and finishes its output there, so only the result of send
    // passes through tool_output_end here.
    return strcmp(verb, "serve") == 0 ? serve(name, o) : tool_output_end(send(name, o));
}
