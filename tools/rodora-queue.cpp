// rodora-queue: both ends of a queue channel from the command line. serve
// creates the queue and prints each message as it arrives; send writes one.
#include "common/tool.h"
#include "frame/host.h"
#include "host/errors.h"
#include <rodora32.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <unistd.h>

namespace {
void usage(FILE *f)
{
    fprintf(f,
            "usage: rodora-queue serve NAME [--count N]\n"
            "       rodora-queue send NAME [--request N] [--priority P] (--text TEXT | --file PATH)\n"
            "serve creates the queue NAME and prints each message (request, priority,\n"
            "length, data) until it has N of them or SIGINT/SIGTERM; send writes one\n"
            "message of at most 65535 bytes to the queue NAME.\n"
            "  -n, --count N      serve: stop after N messages\n"
            "  -r, --request N    send: the request word (0..65535, default 0)\n"
            "  -p, --priority P   send: the priority (0..15, default 0)\n"
            "  -t, --text TEXT    send: the text as the data\n"
            "  -f, --file PATH    send: the file's bytes as the data\n"
            "  -h, --help         this text\n"
            "example: rodora-queue serve jobs --count 1 & rodora-queue send jobs --request 3 --text hello\n");
}

struct queue_opts {
    uint32_t count = 0, request = 0, priority = 0;
    const char *text = nullptr, *file = nullptr;
};

int parse(int argc, char **argv, queue_opts *o)
{
    static const option longs[] = {{"count", required_argument, nullptr, 'n'},
                                   {"request", required_argument, nullptr, 'r'},
                                   {"priority", required_argument, nullptr, 'p'},
                                   {"text", required_argument, nullptr, 't'},
                                   {"file", required_argument, nullptr, 'f'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {}};
    int c;
    while ((c = getopt_long(argc, argv, "n:r:p:t:f:h", longs, nullptr)) != -1) {
        switch (c) {
        case 'n':
            if (!tool_number(optarg, 0xFFFFFFFFu, &o->count))
                return tool_error("--count: not a number: %s", optarg) + 1;
            break;
        case 'r':
            if (!tool_number(optarg, 0xFFFF, &o->request))
                return tool_error("--request: not a request word (0..65535): %s", optarg) + 1;
            break;
        case 'p':
            if (!tool_number(optarg, 15, &o->priority))
                return tool_error("--priority: not a priority (0..15): %s", optarg) + 1;
            break;
        case 't': o->text = optarg; break;
        case 'f': o->file = optarg; break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 2;
        }
    }
    return -1;
}

std::atomic<bool> stopping;

// Waits for SIGINT or SIGTERM, then wakes the server with an empty message.
void *watch_signals(void *arg)
{
    const char *name = (const char *)arg;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig;
    while (sigwait(&set, &sig) != 0) {
    }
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
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    tool_code_reset();
    ipcqueue *q = _ipcqueue_new(nullptr, name, 1);
    if (!q)
        return tool_fail(name, tool_last_code());
    pthread_t th;
    pthread_create(&th, nullptr, watch_signals, (void *)name);
    fprintf(stderr, "rodora-queue: serving %s\n", q->name);
    static unsigned char data[65536];
    int rc = 0;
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
        if (stopping.load())
            break;
        tool_code_reset();
        uint16_t request = _ipcqueue_dequeue(q, &len, data);
        if (tool_last_code()) {
            rc = tool_fail(q->name, tool_last_code());
            break;
        }
        printf("message %u: from pid %u, request %u, priority %u, length %u: %s\n", n, res.pid,
               request, prio, len, show_bytes(data, len).c_str());
        fflush(stdout);
    }
    _ipcqueue_destroy(q);
    fflush(stdout);
    _exit(rc);                           // the watcher may still be inside the library
}

int send(const char *name, const queue_opts &o)
{
    if (!o.text == !o.file)
        return tool_error("send: give exactly one of --text and --file") + 1;
    static unsigned char data[65536];
    size_t n = 0;
    if (o.text) {
        n = strlen(o.text);
        if (n > 65535)
            return tool_error("--text: longer than 65535 bytes");
        memcpy(data, o.text, n);
    } else {
        int fd = open(o.file, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return tool_error("%s: cannot read: %s", o.file, strerror(errno));
        ssize_t got;
        while ((got = read(fd, data + n, sizeof data - n)) != 0) {
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 || (n += (size_t)got) == sizeof data)
                break;
        }
        close(fd);
        if (got < 0 || n > 65535)
            return tool_error("%s: %s", o.file, got < 0 ? strerror(errno) : "longer than 65535 bytes");
    }
    tool_code_reset();
    ipcqueue *q = _ipcqueue_new(nullptr, name, 0);
    if (!q)
        return tool_fail(name, tool_last_code());
    tool_code_reset();
    int rc = 0;
    if (!_ipcqueue_enqueue(q, (uint16_t)o.priority, (uint16_t)o.request, (uint16_t)n, data))
        rc = tool_fail(q->name, tool_last_code());
    _ipcqueue_destroy(q);
    return rc;
}
} // namespace

int main(int argc, char **argv)
{
    tool_name = "rodora-queue";
    queue_opts o;
    int rc = parse(argc, argv, &o);
    if (rc >= 0)
        return rc;
    if (argc - optind != 2) {
        usage(stderr);
        return 2;
    }
    const char *verb = argv[optind], *name = argv[optind + 1];
    tool_watch();
    if (strcmp(verb, "serve") == 0)
        return serve(name, o);
    if (strcmp(verb, "send") == 0)
        return send(name, o);
    usage(stderr);
    return 2;
}
