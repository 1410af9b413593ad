// Queue messages between a writer process and the owner process: the queue
// channel (_ipcqueue_enqueue / _ipcqueue_dequeue) beside POSIX message queues
// (mq_send / mq_receive) with the same sizes and counts, in the same run.
//   queue_bench [--cpus 0|1|2] [--n64 N] [--n16k N] [--mqdepth D] [--anchor 0|1]
// --cpus 1 pins both processes to one core, 2 to two cores, 0 leaves them be.
// POSIX queues need a message size limit of 16 KiB: when the system's is
// lower the run raises it (if allowed) and puts it back afterwards.
#include "bench.h"
#include "tree.h"
#include "rodora32.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {
struct options {
    int cpus = 2;
    unsigned n64 = 1000000;
    unsigned n16k = 200000;
    long mqdepth = 10;
    int anchor = 1;                      // 0: leave the POSIX runs out (for profiling)
};

struct run {
    double rate;                         // messages per second
    unsigned long retries;               // rodora: enqueues that found no room
};

int cpu_a = -1, cpu_b = -1;              // the cores the processes are pinned to

void choose_cpus(int cpus)
{
    cpu_set_t set;
    if (cpus == 0 || sched_getaffinity(0, sizeof set, &set) != 0)
        return;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set)) {
            if (cpu_a < 0)
                cpu_a = c;
            else if (cpu_b < 0)
                cpu_b = c;
        }
    if (cpus == 1 || cpu_b < 0)
        cpu_b = cpu_a;
}

// A pipe-borne signal between the bench and its two processes.
struct chan {
    int fd[2];
    chan() { (void)!pipe(fd); }
    void put(const void *p, size_t n) { (void)!write(fd[1], p, n); }
    bool get(void *p, size_t n) { return read(fd[0], p, n) == (ssize_t)n; }
};

template <class F>
pid_t fork_run(int cpu, F fn)
{
    fflush(nullptr);
    pid_t p = fork();
    if (p == 0) {
        pin(cpu);
        _exit(fn());
    }
    return p;
}

// Starts owner and writer, lets the writer go, and returns the rate seen by
// the owner from the go until its last message.
template <class Owner, class Writer>
run measure(unsigned n, Owner owner, Writer writer)
{
    chan ready, go, ended, counted;      // the owner's end time, the writer's retries
    pid_t o = fork_run(cpu_a, [&] { return owner(n, &ready, &ended) ? 0 : 1; });
    char c;
    ready.get(&c, 1);
    pid_t w = fork_run(cpu_b, [&] {
        char g;
        return go.get(&g, 1) ? writer(n, &ready, &counted) : 1;
    });
    double t0 = now_s();
    go.put("g", 1);
    double t1 = 0;
    unsigned long retries = 0;
    ended.get(&t1, sizeof t1);
    counted.get(&retries, sizeof retries);
    int st;
    waitpid(w, &st, 0);
    waitpid(o, &st, 0);
    return {t1 > t0 ? n / (t1 - t0) : 0, retries};
}

// ---- the queue channel ----
bool rd_owner(unsigned n, unsigned size, chan *ready, chan *done)
{
    ipcqueue q;
    if (!_ipcqueue_new(&q, "bench", 1)) {
        ready->put("f", 1);
        double t = 0;
        done->put(&t, sizeof t);
        return false;
    }
    ready->put("r", 1);
    auto *buf = (unsigned char *)malloc(size);
    uint16_t length;
    for (unsigned i = 0; i < n; i++)
        _ipcqueue_dequeue(&q, &length, buf);
    double t = now_s();
    done->put(&t, sizeof t);
    _ipcqueue_destroy(&q);
    free(buf);
    return true;
}

int rd_writer(unsigned n, unsigned size, chan *done)
{
    ipcqueue q;
    unsigned long retries = 0;
    if (!_ipcqueue_new(&q, "bench", 0)) {
        done->put(&retries, sizeof retries);
        return 1;
    }
    auto *body = (unsigned char *)malloc(size);
    memset(body, 'x', size);
    for (unsigned i = 0; i < n; i++)
        while (!_ipcqueue_enqueue(&q, 0, 1, (uint16_t)size, body)) {
            retries++;                   // no room: let the owner catch up
            sched_yield();
        }
    done->put(&retries, sizeof retries);
    _ipcqueue_destroy(&q);
    free(body);
    return 0;
}

run rodora(unsigned n, unsigned size)
{
    return measure(
        n, [&](unsigned k, chan *r, chan *d) { return rd_owner(k, size, r, d); },
        [&](unsigned k, chan *, chan *d) { return rd_writer(k, size, d); });
}

// ---- POSIX message queues ----
const char MQ_NAME[] = "/rodora-queue-bench";

bool mq_owner(unsigned n, unsigned size, long depth, chan *ready, chan *done)
{
    mq_attr a = {};
    a.mq_maxmsg = depth;
    a.mq_msgsize = size;
    mq_unlink(MQ_NAME);
    mqd_t m = mq_open(MQ_NAME, O_CREAT | O_EXCL | O_RDONLY, 0600, &a);
    if (m == (mqd_t)-1) {
        fprintf(stderr, "mq_open: %s\n", strerror(errno));
        ready->put("f", 1);
        double t = 0;
        done->put(&t, sizeof t);
        return false;
    }
    ready->put("r", 1);
    auto *buf = (char *)malloc(size);
    for (unsigned i = 0; i < n; i++)
        while (mq_receive(m, buf, size, nullptr) < 0 && errno == EINTR) {
        }
    double t = now_s();
    done->put(&t, sizeof t);
    mq_close(m);
    mq_unlink(MQ_NAME);
    free(buf);
    return true;
}

int mq_writer(unsigned n, unsigned size, chan *done)
{
    unsigned long r = 0;
    mqd_t m = mq_open(MQ_NAME, O_WRONLY);
    if (m == (mqd_t)-1) {
        done->put(&r, sizeof r);
        return 1;
    }
    auto *body = (char *)malloc(size);
    memset(body, 'x', size);
    for (unsigned i = 0; i < n; i++)
        while (mq_send(m, body, size, 0) < 0 && errno == EINTR) {
        }
    done->put(&r, sizeof r);
    mq_close(m);
    free(body);
    return 0;
}

run posix(unsigned n, unsigned size, long depth)
{
    return measure(
        n, [&](unsigned k, chan *r, chan *d) { return mq_owner(k, size, depth, r, d); },
        [&](unsigned k, chan *, chan *d) { return mq_writer(k, size, d); });
}

// ---- the message size limit of POSIX queues ----
const char MSGSIZE_MAX[] = "/proc/sys/fs/mqueue/msgsize_max";

long read_limit()
{
    FILE *f = fopen(MSGSIZE_MAX, "r");
    long v = 0;
    if (f) {
        if (fscanf(f, "%ld", &v) != 1)
            v = 0;
        fclose(f);
    }
    return v;
}

bool write_limit(long v)
{
    FILE *f = fopen(MSGSIZE_MAX, "w");
    if (!f)
        return false;
    bool ok = fprintf(f, "%ld\n", v) > 0;
    return fclose(f) == 0 && ok;
}

// A host root of the bench's own, removed at the end.
std::string make_root()
{
    char tmpl[] = "/dev/shm/rodora-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return "";
    setenv("RODORA_HOST", tmpl, 1);
    return tmpl;
}

options parse(int argc, char **argv)
{
    options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        long v = atol(argv[i + 1]);
        if (k == "--cpus")
            o.cpus = (int)v;
        else if (k == "--n64")
            o.n64 = (unsigned)v;
        else if (k == "--n16k")
            o.n16k = (unsigned)v;
        else if (k == "--mqdepth")
            o.mqdepth = v;
        else if (k == "--anchor")
            o.anchor = (int)v;
    }
    return o;
}

void report(const char *what, unsigned n, run r, run m)
{
    printf("%-8s x %7u: rodora32 %6.3f M msg/s (%lu retries)   posix mq %6.3f M msg/s   ratio %5.2f\n",
           what, n, r.rate / 1e6, r.retries, m.rate / 1e6, m.rate > 0 ? r.rate / m.rate : 0.0);
}
} // namespace

int main(int argc, char **argv)
{
    options o = parse(argc, argv);
    choose_cpus(o.cpus);
    std::string root = make_root();
    long old_limit = read_limit();
    long mq16k = 16384;
    if (old_limit < mq16k && !write_limit(mq16k))
        mq16k = old_limit;               // not allowed: the largest there is
    printf("queue_bench: owner on cpu %d, writer on cpu %d (-1: not pinned); posix depth %ld",
           cpu_a, cpu_b, o.mqdepth);
    if (mq16k < 16384)
        printf("; posix 16 KiB runs use %ld-byte messages (system limit)", mq16k);
    printf("\n");
    run none = {0, 0};
    run r64 = rodora(o.n64, 64);
    report("64 B", o.n64, r64, o.anchor ? posix(o.n64, 64, o.mqdepth) : none);
    run r16 = rodora(o.n16k, 16384);
    report("16 KiB", o.n16k, r16, o.anchor ? posix(o.n16k, (unsigned)mq16k, o.mqdepth) : none);
    if (read_limit() != old_limit)
        write_limit(old_limit);
    remove_tree(root);
    return 0;
}
