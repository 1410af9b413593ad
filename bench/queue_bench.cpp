// Queue messages from writer processes to the owner process: the queue
// channel (_ipcqueue_enqueue / _ipcqueue_dequeue) beside POSIX message queues
// (mq_send / mq_receive) with the same sizes, counts and writers, in the
// same run: 64-byte messages from 1, 4 and 16 writers, 16 KiB from one.
//   queue_bench [--cpus O,W] [--n64 N] [--n16k N] [--runs R] [--mqdepth D] [--anchor 0|1]
//               [--busy K]
// --cpus pins the owner to O and every writer to W ("4,4": one CPU); none:
// not pinned. N messages in all, split over the writers; medians of R runs.
// --busy K runs K programs that only compute on the same CPUs (O and W in
// turn) for the whole run: a crowded CPU.
// The owner checks every message: its length, the writer's sequence (first
// in, first out per writer) and every byte of the body.
// POSIX queues need a message size limit of 16 KiB: when the system's is
// lower the run raises it (if allowed) and puts it back afterwards.
#include "busy.h"
#include "pairs.h"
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
#include <vector>

namespace {
struct options {
    std::vector<int> cpus;
    unsigned n64 = 1000000;
    unsigned n16k = 200000;
    int runs = 3;
    long mqdepth = 10;
    int anchor = 1;                      // 0: leave the POSIX runs out (for profiling)
    int busy = 0;                        // programs that only compute beside the runs
};

struct run {
    double rate;                         // messages per second
    unsigned long retries;               // rodora: enqueues that found no room
};

int cpu_a = -1, cpu_b = -1;              // the owner's and the writers' CPUs

constexpr unsigned MAX_WRITERS = 64;

// A message: writer number and sequence, then a body that is the same for
// every message; the owner checks all of it.
unsigned char body[65536];

void make_body()
{
    for (size_t i = 0; i < sizeof body; i++)
        body[i] = (unsigned char)(i * 13 + 7);
}

void stamp(unsigned char *m, uint32_t writer, uint32_t seq)
{
    memcpy(m, &writer, 4);
    memcpy(m + 4, &seq, 4);
}

// Owner side: true when m is the next message of its writer, whole.
struct checker {
    uint32_t next[MAX_WRITERS] = {};
    bool take(const unsigned char *m, size_t len, size_t size)
    {
        uint32_t w, seq;
        memcpy(&w, m, 4);
        memcpy(&seq, m + 4, 4);
        if (len != size || w >= MAX_WRITERS || seq != next[w] || memcmp(m + 8, body + 8, size - 8) != 0)
            return false;
        next[w]++;
        return true;
    }
};


// Starts the owner and the writers, lets the writers go, and returns the
// rate seen by the owner from the go until its last message; 0 when the
// owner found a message missing, out of order or damaged.
template <class Owner, class Writer>
run measure(unsigned n, unsigned writers, Owner owner, Writer writer)
{
    chan ready, go, ended, counted;      // the owner's end time, the writers' retries
    pid_t o = fork_run(cpu_a, [&] { return owner(n / writers * writers, &ready, &ended) ? 0 : 1; });
    char c;
    ready.get(&c, 1);
    std::vector<pid_t> ws;
    for (unsigned k = 0; k < writers; k++)
        ws.push_back(fork_run(cpu_b, [&] {
            char g;
            return go.get(&g, 1) ? writer(k, n / writers, &counted) : 1;
        }));
    double t0 = now_s();
    for (unsigned k = 0; k < writers; k++)
        go.put("g", 1);
    double t1 = 0;
    unsigned long retries = 0;
    ended.get(&t1, sizeof t1);
    for (unsigned k = 0; k < writers; k++) {
        unsigned long r = 0;
        counted.get(&r, sizeof r);
        retries += r;
    }
    int st;
    for (pid_t w : ws)
        waitpid(w, &st, 0);
    waitpid(o, &st, 0);
    return {t1 > t0 ? n / writers * writers / (t1 - t0) : 0, retries};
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
    checker ck;
    bool ok = true;
    uint16_t length;
    for (unsigned i = 0; i < n && ok; i++) {
        length = 0;
        ok = _ipcqueue_dequeue(&q, &length, buf) == 1 && ck.take(buf, length, size);
    }
    double t = ok ? now_s() : 0;
    done->put(&t, sizeof t);
    _ipcqueue_destroy(&q);
    free(buf);
    return ok;
}

int rd_writer(unsigned id, unsigned n, unsigned size, chan *done)
{
    ipcqueue q;
    unsigned long retries = 0;
    if (!_ipcqueue_new(&q, "bench", 0)) {
        done->put(&retries, sizeof retries);
        return 1;
    }
    auto *m = (unsigned char *)malloc(size);
    memcpy(m, body, size);
    for (unsigned i = 0; i < n; i++) {
        stamp(m, id, i);
        while (!_ipcqueue_enqueue(&q, 0, 1, (uint16_t)size, m)) {
            retries++;                   // no room: let the owner catch up
            sched_yield();
        }
    }
    done->put(&retries, sizeof retries);
    _ipcqueue_destroy(&q);
    free(m);
    return 0;
}

run rodora(unsigned n, unsigned writers, unsigned size)
{
    return measure(
        n, writers, [&](unsigned k, chan *r, chan *d) { return rd_owner(k, size, r, d); },
        [&](unsigned id, unsigned k, chan *d) { return rd_writer(id, k, size, d); });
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
    auto *buf = (unsigned char *)malloc(size);
    checker ck;
    bool ok = true;
    for (unsigned i = 0; i < n && ok; i++) {
        ssize_t r;
        while ((r = mq_receive(m, (char *)buf, size, nullptr)) < 0 && errno == EINTR) {
        }
        ok = r > 0 && ck.take(buf, (size_t)r, size);
    }
    double t = ok ? now_s() : 0;
    done->put(&t, sizeof t);
    mq_close(m);
    mq_unlink(MQ_NAME);
    free(buf);
    return ok;
}

int mq_writer(unsigned id, unsigned n, unsigned size, chan *done)
{
    unsigned long r = 0;
    mqd_t q = mq_open(MQ_NAME, O_WRONLY);
    if (q == (mqd_t)-1) {
        done->put(&r, sizeof r);
        return 1;
    }
    auto *m = (unsigned char *)malloc(size);
    memcpy(m, body, size);
    for (unsigned i = 0; i < n; i++) {
        stamp(m, id, i);
        while (mq_send(q, (const char *)m, size, 0) < 0 && errno == EINTR) {
        }
    }
    done->put(&r, sizeof r);
    mq_close(q);
    free(m);
    return 0;
}

run posix(unsigned n, unsigned writers, unsigned size, long depth)
{
    return measure(
        n, writers, [&](unsigned k, chan *r, chan *d) { return mq_owner(k, size, depth, r, d); },
        [&](unsigned id, unsigned k, chan *d) { return mq_writer(id, k, size, d); });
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

options parse(int argc, char **argv)
{
    options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        long v = atol(argv[i + 1]);
        if (k == "--cpus")
            o.cpus = parse_cpus(argv[i + 1]);
        else if (k == "--n64")
            o.n64 = (unsigned)v;
        else if (k == "--n16k")
            o.n16k = (unsigned)v;
        else if (k == "--runs")
            o.runs = (int)v;
        else if (k == "--mqdepth")
            o.mqdepth = v;
        else if (k == "--anchor")
            o.anchor = (int)v;
        else if (k == "--busy")
            o.busy = v > 0 ? (int)v : 0;
    }
    if (o.runs < 1)
        o.runs = 1;
    return o;
}

// Medians of the runs, the two kinds taking turns.
void compare(const options &o, const char *what, unsigned n, unsigned writers, unsigned size, unsigned mqsize)
{
    std::vector<double> a, b;
    unsigned long retries = 0;
    for (int i = 0; i < o.runs; i++) {
        run r = rodora(n, writers, size);
        a.push_back(r.rate);
        retries += r.retries;
        b.push_back(o.anchor ? posix(n, writers, mqsize, o.mqdepth).rate : 0);
    }
    double ra = median(a), rb = median(b);
    bool bad = *std::min_element(a.begin(), a.end()) <= 0
               || (o.anchor && *std::min_element(b.begin(), b.end()) <= 0);
    printf("%-8s x %7u, %2u writer%s: rodora32 %6.3f M msg/s (%lu retries)   posix mq %6.3f M msg/s   ratio %5.2f%s\n",
           what, n / writers * writers, writers, writers == 1 ? " " : "s", ra / 1e6, retries / (unsigned long)o.runs,
           rb / 1e6, rb > 0 ? ra / rb : 0.0, bad ? "   (a run lost, reordered or damaged messages)" : "");
}
} // namespace

int main(int argc, char **argv)
{
    options o = parse(argc, argv);
    if (!o.cpus.empty()) {
        cpu_a = o.cpus[0];
        cpu_b = o.cpus[o.cpus.size() > 1 ? 1 : 0];
    }
    make_body();
    std::string root = own_root();
    long old_limit = read_limit();
    long mq16k = 16384;
    if (old_limit < mq16k && !write_limit(mq16k))
        mq16k = old_limit;               // not allowed: the largest there is
    printf("queue_bench: owner on cpu %d, writers on cpu %d (-1: not pinned); posix depth %ld; medians of %d runs",
           cpu_a, cpu_b, o.mqdepth, o.runs);
    if (o.busy)
        printf("; %d busy programs beside", o.busy);
    if (mq16k < 16384)
        printf("; posix 16 KiB runs use %ld-byte messages (system limit)", mq16k);
    printf("\n");
    std::vector<int> busy_cpus;
    if (cpu_a >= 0)
        busy_cpus = {cpu_a, cpu_b};
    std::vector<pid_t> busy = start_busy(o.busy, busy_cpus);
    for (unsigned w : {1u, 4u, 16u})
        compare(o, "64 B", o.n64, w, 64, 64);
    compare(o, "16 KiB", o.n16k, 1, 16384, (unsigned)mq16k);
    stop_busy(busy);
    if (read_limit() != old_limit)
        write_limit(old_limit);
    if (!root.empty())
        remove_tree(root);
    return 0;
}
