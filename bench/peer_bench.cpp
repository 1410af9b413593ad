// The queue channel beside the user-space queues a C++ program would pick
// instead, in the same run: Boost.Interprocess message_queue (capacities 256
// and 16,384 messages) and iceoryx (a polling subscriber that yields when it
// finds nothing; its publishers wait for room). Throughput with 1, 4, 16 and
// 64 writers at 64 bytes and one writer at 16 bytes to 64 KiB (65,535: the
// largest queue message); round trips of 64 bytes and 16 KiB, p50 and p99.
//   peer_bench [--cpus O,W] [--runs R] [--iox 0|1] [--scale S] [--only tput|rtt]
//              [--size B [--writers W]]   (that row alone)
// --cpus pins the reader to O and every writer to W ("4,4": one CPU). --iox 1
// when an iox-roudi with pools for these sizes runs (scripts/bench.sh starts
// one). Each row prints the medians of R runs (the kinds take turns) and our
// rate over each peer's; for round trips the peer's time over ours. Every
// message is checked: its length, its writer's order, every byte.
#include "pairs.h"
#include "tree.h"
#include "rodora32.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#ifdef BENCH_BOOST
#include <boost/interprocess/ipc/message_queue.hpp>
#endif
#ifdef BENCH_IOX
#include "iceoryx_posh/popo/untyped_publisher.hpp"
#include "iceoryx_posh/popo/untyped_subscriber.hpp"
#include "iceoryx_posh/runtime/posh_runtime.hpp"
#endif

namespace {
// OURS is 0 and KINDS counts the real kinds, so loops from 1 visit the peers alone. names and the
// per-kind arrays in row and rtt_row are indexed by these values, so a new kind needs its name at
// the same position.
enum kind { OURS, BOOST256, BOOST16K, IOX, KINDS };
const char *names[KINDS] = {"rodora32", "boost mq 256", "boost mq 16384", "iceoryx"};
constexpr unsigned MAX_WRITERS = 64;
constexpr unsigned MAX_SIZE = 65535;
// The warm-up trips come first and are checked like the rest but not timed: each run makes 21000
// trips and keeps 20000 samples.
constexpr unsigned RTT_TRIPS = 20000, RTT_WARM = 1000;

struct options {
    std::vector<int> cpus;
    int runs = 3;
    bool iox = false;
    double scale = 1;                    // message counts times this
    std::string only;
    unsigned size = 0, writers = 0;      // one row alone (for profiling)
};
options opt;
int cpu_a = -1, cpu_b = -1;              // the reader's and the writers' CPUs
unsigned run_no;                         // names each run's objects afresh

// Tells whether a kind can run: its library must be compiled in, and iceoryx must also be asked
// for with --iox 1. Callers skip kinds that fail here, so make_reader and make_writer do not meet
// one that was left out.
bool have(kind k)
{
#ifndef BENCH_BOOST
    if (k == BOOST256 || k == BOOST16K)
        return false;
#endif
#ifndef BENCH_IOX
    if (k == IOX)
        return false;
#endif
    return k != IOX || opt.iox;
}

// A message: writer and sequence in its first 8 bytes (fewer when it is
// shorter), then the same body for every message.
unsigned char body[MAX_SIZE];

// The writer fills the high 32 bits and the sequence the low 32. On a little-endian machine the
// sequence therefore comes first in memory, and a 4-byte message carries the sequence alone and
// reads back as writer 0.
void stamp(unsigned char *m, unsigned size, uint32_t writer, uint32_t seq)
{
    uint64_t v = (uint64_t)writer << 32 | seq;
    memcpy(m, &v, size < 8 ? size : 8);
}

// Holds the sequence number expected next from each writer. Messages of different writers may
// interleave freely, but a lost, repeated or swapped message of one writer breaks its own count.
struct checker {
    uint32_t next[MAX_WRITERS] = {};
    unsigned writers = 1;
    bool take(const unsigned char *m, size_t len, unsigned size)
    {
        // Starts at zero so that the bytes a message shorter than 8 does not carry read as zero,
        // as stamp's truncated copy implies.
        uint64_t v = 0;
        memcpy(&v, m, size < 8 ? size : 8);
        uint32_t w = (uint32_t)(v >> 32), seq = (uint32_t)v;
        // The order of the tests matters: the writer number is held against writers before it
        // indexes next. A failed get, which reports length 0, is rejected by the first test,
        // whatever the buffer holds.
        if (len != size || w >= writers || seq != next[w]
            || (size > 8 && memcmp(m + 8, body + 8, size - 8) != 0))
            return false;
        next[w]++;
        return true;
    }
};

// Uses the pid of the process that calls it, so the name must be built before forking: the
// children then share one string, where a call in each child would give each a different name.
std::string obj_name(const char *what)
{
    return std::string("rodora-peer-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(run_no);
}

// ---- one kind's ends ----
struct reader_end {
    // The ends are deleted through base pointers, so the destructor has to be virtual for the
    // queue behind them to be released.
    virtual ~reader_end() = default;
    virtual bool ok() = 0;
    virtual size_t get(unsigned char *m) = 0;    // 0 on failure
};
// put waits for room in its own way for each kind and returns only once the message is handed
// over, so a writer's loop needs no retry of its own.
struct writer_end {
    virtual ~writer_end() = default;
    virtual bool ok() = 0;
    virtual bool put(const unsigned char *m, unsigned size) = 0;
};

struct ours_reader : reader_end {
    ipcqueue q{};
    bool made;
    // A failed open leaves made false; ok then reports it, and the destructor leaves the queue
    // alone.
    explicit ours_reader(const std::string &n) { made = _ipcqueue_new(&q, n.c_str(), 1) != nullptr; }
    ~ours_reader() override { if (made) _ipcqueue_destroy(&q); }
    bool ok() override { return made; }
    size_t get(unsigned char *m) override
    {
        // The length is 16 bits wide, which is where MAX_SIZE comes from. Any result but 1 becomes
        // length 0, which the checker refuses.
        uint16_t len = 0;
        return _ipcqueue_dequeue(&q, &len, m) == 1 ? len : 0;
    }
};
struct ours_writer : writer_end {
    ipcqueue q{};
    bool made;
    explicit ours_writer(const std::string &n) { made = _ipcqueue_new(&q, n.c_str(), 0) != nullptr; }
    ~ours_writer() override { if (made) _ipcqueue_destroy(&q); }
    bool ok() override { return made; }
    bool put(const unsigned char *m, unsigned size) override
    {
        while (!_ipcqueue_enqueue(&q, 0, 1, (uint16_t)size, m))
            sched_yield();               // no room: let the owner catch up
        return true;
    }
};

#ifdef BENCH_BOOST
namespace bi = boost::interprocess;
struct boost_reader : reader_end {
    std::string name;
    bi::message_queue *q = nullptr;
    boost_reader(const std::string &n, unsigned cap, unsigned size) : name(n)
    {
        // create_only throws when the name exists, so a leftover queue of that name is removed
        // first.
        bi::message_queue::remove(n.c_str());
        try {
            q = new bi::message_queue(bi::create_only, n.c_str(), cap, size);
        } catch (const std::exception &e) {
            // The exception ends here and q stays null; ok turns that into the reader's "f", and
            // stream starts no writers.
            fprintf(stderr, "boost message_queue: %s\n", e.what());
        }
    }
    ~boost_reader() override
    {
        // The mapping is closed first, then the name is removed, since the shared memory object
        // would otherwise outlive the process.
        delete q;
        bi::message_queue::remove(name.c_str());
    }
    bool ok() override { return q != nullptr; }
    size_t get(unsigned char *m) override
    {
        bi::message_queue::size_type n = 0;
        unsigned prio;
        // Blocks until a message is there. Boost requires the buffer size given to be at least the
        // queue's maximum message size; that maximum is the row's size, and the callers' buffers
        // hold MAX_SIZE bytes.
        q->receive(m, q->get_max_msg_size(), n, prio);
        return n;
    }
};
// Only opens the queue, whose capacity and message size the reader chose; that is why both Boost
// kinds share this writer and why the reader must come first.
struct boost_writer : writer_end {
    bi::message_queue *q = nullptr;
    explicit boost_writer(const std::string &n)
    {
        try {
            q = new bi::message_queue(bi::open_only, n.c_str());
        } catch (const std::exception &) {
        }
    }
    ~boost_writer() override { delete q; }
    bool ok() override { return q != nullptr; }
    bool put(const unsigned char *m, unsigned size) override
    {
        // Blocks while the queue is full. Every message has priority 0, and Boost keeps messages
        // of equal priority in order, which the sequence check relies on.
        q->send(m, size, 0);
        return true;
    }
};
#endif

#ifdef BENCH_IOX
void iox_start(const char *who)
{
    static bool started;                 // one runtime a process
    if (started)
        return;
    started = true;
    iox::log::LogManager::GetLogManager().SetDefaultLogLevel(iox::log::LogLevel::kWarn, iox::log::LogLevelOutput::kHideLogLevel);
    // The pid keeps the names of several writer processes apart at the daemon. In a round trip one
    // process makes both a reader and a writer; the second call returns early, so the name from
    // the first stays.
    std::string n = std::string("rodora-") + who + "-" + std::to_string(getpid());
    iox::runtime::PoshRuntime::initRuntime(iox::RuntimeName_t(iox::cxx::TruncateToCapacity, n.c_str()));
}
iox::capro::ServiceDescription iox_topic(const std::string &n)
{
    return {"rodora", "peer", iox::capro::IdString_t(iox::cxx::TruncateToCapacity, n.c_str())};
}
struct iox_reader : reader_end {
    iox::popo::UntypedSubscriber *s;
    explicit iox_reader(const std::string &n)
    {
        iox::popo::SubscriberOptions so;
        so.queueCapacity = 256;
        // Waiting instead of dropping takes both sides: this policy here and WAIT_FOR_CONSUMER at
        // the publisher. With a dropping policy a full queue would show up as a gap in the
        // sequence.
        so.queueFullPolicy = iox::popo::QueueFullPolicy::BLOCK_PRODUCER;
        s = new iox::popo::UntypedSubscriber(iox_topic(n), so);
    }
    ~iox_reader() override { delete s; }
    bool ok() override { return true; }
    size_t get(unsigned char *m) override
    {
        for (unsigned tries = 1;; tries++) {
            auto r = s->take();
            if (!r.has_error()) {
                const void *p = r.value();
                // The length is not part of what take returns; it is read from the chunk header
                // that belongs to the payload.
                size_t n = iox::mepoo::ChunkHeader::fromUserPayload(p)->userPayloadSize();
                memcpy(m, p, n);
                // The chunk goes back to the shared pool only here, after the copy. Without the
                // release the subscriber would soon hold as many chunks as it may, and take would
                // fail.
                s->release(p);
                return n;
            }
            if (tries % 64 == 0)
                sched_yield();           // polling; a writer on our CPU gets its turn
        }
    }
};
struct iox_writer : writer_end {
    iox::popo::UntypedPublisher *p;
    explicit iox_writer(const std::string &n)
    {
        iox::popo::PublisherOptions po;
        po.subscriberTooSlowPolicy = iox::popo::ConsumerTooSlowPolicy::WAIT_FOR_CONSUMER;
        p = new iox::popo::UntypedPublisher(iox_topic(n), po);
    }
    ~iox_writer() override { delete p; }
    bool ok() override
    {
        // Waits up to about 5 s (5000 sleeps of 1 ms). A message published before the subscriber
        // is connected would not reach it, and the reader's count would then not start at 0.
        for (int i = 0; i < 5000 && !p->hasSubscribers(); i++)
            usleep(1000);                // the subscription goes through the daemon
        return p->hasSubscribers();
    }
    bool put(const unsigned char *m, unsigned size) override
    {
        for (;;) {
            auto r = p->loan(size);
            if (!r.has_error()) {
                // The message is written straight into shared memory; publish gives the chunk
                // away, so it must not be touched or released afterwards.
                memcpy(r.value(), m, size);
                p->publish(r.value());
                return true;
            }
            sched_yield();               // the pool is out: wait for the reader
        }
    }
};
#endif

// The caller owns the end and deletes it. Null means the kind is not compiled in; callers test the
// pointer before calling ok.
reader_end *make_reader(kind k, const std::string &n, unsigned size)
{
    switch (k) {
    case OURS: return new ours_reader(n);
#ifdef BENCH_BOOST
    case BOOST256: return new boost_reader(n, 256, size);
    case BOOST16K: return new boost_reader(n, 16384, size);
#endif
#ifdef BENCH_IOX
    case IOX: iox_start("rd"); return new iox_reader(n);
#endif
    // The cast keeps size used in a build without Boost, where no case reads it.
    default: (void)size; return nullptr;
    }
}

writer_end *make_writer(kind k, const std::string &n)
{
    switch (k) {
    case OURS: return new ours_writer(n);
#ifdef BENCH_BOOST
    case BOOST256: case BOOST16K: return new boost_writer(n);
#endif
#ifdef BENCH_IOX
    case IOX: iox_start("wr"); return new iox_writer(n);
#endif
    default: return nullptr;
    }
}

// ---- throughput ----
// The rate the reader saw from the go to its last message; 0 when a
// message was missing, out of order or damaged, or a side failed.
double stream(kind k, unsigned n, unsigned writers, unsigned size)
{
    // The name and the pipes are made before the first fork, so that every child inherits the same
    // ones.
    run_no++;
    std::string name = obj_name("q");
    chan ready, go, ended;
    // Rounds down, so the messages really sent are each * writers: with n = 400 and 64 writers, 6
    // each and 384 in all. The reader's loop and the rate both use that product, not n.
    unsigned each = n / writers;
    // The children end by exit (true): a peer's runtime says goodbye.
    pid_t o = fork_run(cpu_a, [&] {
        reader_end *r = make_reader(k, name, size);
        bool ok = r && r->ok();
        ready.put(ok ? "r" : "f", 1);
        auto *buf = (unsigned char *)malloc(MAX_SIZE);
        checker ck;
        ck.writers = writers;
        for (unsigned i = 0; ok && i < each * writers; i++)
            ok = ck.take(buf, r->get(buf), size);
        // Read before the queue is torn down, so teardown is not timed. CLOCK_MONOTONIC is the
        // same clock in all processes, so this can be set against the parent's t0. A failed check
        // sends 0, which cannot exceed t0.
        double t = ok ? now_s() : 0;
        ended.put(&t, sizeof t);
        free(buf);
        delete r;
        return ok ? 0 : 1;
    }, true);
    char c = 'f';
    // Writers are forked only after the reader reports that its queue exists, because their ends
    // open or subscribe to what it made.
    ready.get(&c, 1);
    std::vector<pid_t> ws;
    for (unsigned w = 0; c == 'r' && w < writers; w++)
        ws.push_back(fork_run(cpu_b, [&] {
            writer_end *e = make_writer(k, name);
            bool ok = e && e->ok();
            ready.put(ok ? "w" : "f", 1);
            char g;
            if (!go.get(&g, 1) || !ok)
                return 1;
            auto *m = (unsigned char *)malloc(MAX_SIZE);
            // The body is copied once; after that stamp rewrites only the first 8 bytes, which
            // keeps the writer's own work per message small.
            memcpy(m, body, size);
            for (unsigned i = 0; ok && i < each; i++) {
                stamp(m, size, w, i);
                ok = e->put(m, size);
            }
            free(m);
            delete e;
            return ok ? 0 : 1;
        }, true));
    bool all = c == 'r';
    // get stands first in the condition so that one byte is read for each writer even after one
    // has failed.
    for (size_t w = 0; w < ws.size(); w++)
        all = ready.get(&c, 1) && c == 'w' && all;
    // Taken just before the release, so the writers' wake-up counts as part of the measured time.
    double t0 = now_s(), t1 = 0;
    // One byte per writer: they share the pipe, and each one's single-byte read takes one of them.
    for (size_t w = 0; w < ws.size(); w++)
        go.put(all ? "g" : "x", 1);
    // Without a full set of writers the reader could wait for messages that never come, so it is
    // ended by force and its time is not read.
    if (!all)
        kill(o, SIGKILL);
    else
        ended.get(&t1, sizeof t1);
    int st;
    for (pid_t w : ws)
        waitpid(w, &st, 0);
    waitpid(o, &st, 0);
    bool ok = all && WIFEXITED(st) && WEXITSTATUS(st) == 0 && t1 > t0;
    return ok ? each * writers / (t1 - t0) : 0;
}

void row(const char *what, unsigned n, unsigned writers, unsigned size)
{
    n = (unsigned)(n * opt.scale);
    std::vector<double> r[KINDS];
    for (int i = 0; i < opt.runs; i++)
        for (int k = 0; k < KINDS; k++)
            if (have((kind)k))
                r[k].push_back(stream((kind)k, n, writers, size));
    double ours = median(r[OURS]);
    bool bad = false;
    printf("%-7s %2u writer%s: rodora32 %7.3f M msg/s", what, writers, writers == 1 ? " " : "s", ours / 1e6);
    for (int k = 1; k < KINDS; k++) {
        // Empty when have refused the kind, as every kind that runs gets one entry per run.
        if (r[k].empty())
            continue;
        double m = median(r[k]);
        // A failed run counts as 0, which a median can hide: of 5.0, 0 and 5.1 the median is 5.0.
        // The minimum shows it.
        bad = bad || *std::min_element(r[k].begin(), r[k].end()) <= 0;
        printf(" | %s %7.3f ratio %5.2f", names[k], m / 1e6, m > 0 ? ours / m : 0.0);
    }
    bad = bad || *std::min_element(r[OURS].begin(), r[OURS].end()) <= 0;
    printf("%s\n", bad ? "   (a run lost, reordered or damaged messages)" : "");
    fflush(stdout);
}

// ---- round trips ----
struct lat {
    double p50, p99;
};

// The client sends a message, the server checks it and answers with the
// sequence turned over, the client checks the answer.
lat trips(kind k, unsigned size)
{
    // Each side makes its reader before the other opens a writer to it: the server's request
    // reader, then the client's answer reader, then the server's writer, then the client's. Here
    // the client runs on the reader's CPU and the server on the writers'.
    run_no++;
    std::string req = obj_name("req"), ans = obj_name("ans");
    unsigned total = RTT_TRIPS + RTT_WARM;
    chan ready, go;
    pid_t s = fork_run(cpu_b, [&] {
        reader_end *r = make_reader(k, req, size);
        ready.put(r && r->ok() ? "r" : "f", 1);
        char g = 'x';
        // The "g" says the answer queue exists; on "x" the server leaves without opening a writer.
        if (!go.get(&g, 1) || g != 'g')
            return 1;
        writer_end *w = make_writer(k, ans);
        bool ok = w && w->ok();
        ready.put(ok ? "w" : "f", 1);
        auto *m = (unsigned char *)malloc(MAX_SIZE);
        checker ck;
        for (uint32_t i = 0; ok && i < total; i++) {
            ok = ck.take(m, r->get(m), size);
            // The inverted sequence tells an answer from an echoed request: for i = 5 the client
            // expects 0xFFFFFFFA. The buffer still holds the body just received, so only the stamp
            // changes.
            stamp(m, size, 0, ~i);
            ok = ok && w->put(m, size);
        }
        free(m);
        delete w;
        delete r;
        return ok ? 0 : 1;
    }, true);
    chan result;
    pid_t cl = fork_run(cpu_a, [&] {
        char c = 'f';
        ready.get(&c, 1);
        reader_end *r = c == 'r' ? make_reader(k, ans, size) : nullptr;
        bool ok = r && r->ok();
        go.put(ok ? "g" : "x", 1);
        ok = ok && ready.get(&c, 1) && c == 'w';
        // Made last, when the server has both its ends, so the first request can be answered.
        writer_end *w = ok ? make_writer(k, req) : nullptr;
        ok = ok && w && w->ok();
        std::vector<double> ns;
        auto *m = (unsigned char *)malloc(MAX_SIZE), *a = (unsigned char *)malloc(MAX_SIZE);
        memcpy(m, body, size);
        for (uint32_t i = 0; ok && i < total; i++) {
            stamp(m, size, 0, i);
            double t0 = now_s();
            ok = w->put(m, size);
            size_t len = ok ? r->get(a) : 0;
            // The time covers the send, the server's check and answer, and the receive; the
            // client's own check and the growth of ns fall outside it.
            double t1 = now_s();
            uint64_t v = 0;
            memcpy(&v, a, 8);
            // The cast drops the writer half of the stamp. size - 8 needs a size of at least 8;
            // the rows here use 64 and 16384.
            ok = ok && len == size && (uint32_t)v == ~i && memcmp(a + 8, body + 8, size - 8) == 0;
            if (i >= RTT_WARM)
                ns.push_back((t1 - t0) * 1e9);
        }
        lat l = {0, 0};
        if (ok && ns.size() == RTT_TRIPS) {
            std::sort(ns.begin(), ns.end());
            // With 20000 sorted samples these are elements 10000 and 19800; the division turns
            // nanoseconds into microseconds.
            l = {ns[ns.size() / 2] / 1000, ns[ns.size() * 99 / 100] / 1000};
        }
        result.put(&l, sizeof l);
        free(m);
        free(a);
        delete w;
        delete r;
        return ok ? 0 : 1;
    }, true);
    lat l = {0, 0};
    if (!result.get(&l, sizeof l))
        l = {0, 0};
    int st = 0, sc = 0;
    // After a failed run the server may still be waiting for a request, and the wait below would
    // then not end.
    if (l.p50 <= 0)
        kill(s, SIGKILL);
    waitpid(cl, &sc, 0);
    waitpid(s, &st, 0);
    bool ok = WIFEXITED(st) && WEXITSTATUS(st) == 0 && WIFEXITED(sc) && WEXITSTATUS(sc) == 0;
    return ok ? l : lat{0, 0};
}

void rtt_row(const char *what, unsigned size)
{
    std::vector<double> p50[KINDS], p99[KINDS];
    // Runs alternate between the two kinds, so a slow drift of the machine touches both alike. The
    // Boost queues have no round-trip row.
    for (int i = 0; i < opt.runs; i++)
        for (int k : {OURS, IOX})
            if (have((kind)k)) {
                lat l = trips((kind)k, size);
                p50[k].push_back(l.p50);
                p99[k].push_back(l.p99);
            }
    if (p50[IOX].empty()) {
        printf("round trip %-6s: rodora32 p50 %7.2f us p99 %7.2f us (no iceoryx)\n", what,
               median(p50[OURS]), median(p99[OURS]));
        return;
    }
    // The ratios printed below are the peer's time over ours, the reverse of row's rates, so above
    // 1 means rodora32 is faster in both.
    double o50 = median(p50[OURS]), o99 = median(p99[OURS]), i50 = median(p50[IOX]), i99 = median(p99[IOX]);
    bool bad = *std::min_element(p50[OURS].begin(), p50[OURS].end()) <= 0
               || *std::min_element(p50[IOX].begin(), p50[IOX].end()) <= 0;
    printf("round trip %-6s: rodora32 p50 %7.2f us p99 %7.2f us | iceoryx p50 %7.2f us p99 %7.2f us"
           " | ratio p50 %5.2f p99 %5.2f%s\n",
           what, o50, o99, i50, i99, o50 > 0 ? i50 / o50 : 0.0, o99 > 0 ? i99 / o99 : 0.0,
           bad ? "   (a run lost or damaged a message)" : "");
    fflush(stdout);
}

bool parse(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--cpus")
            opt.cpus = parse_cpus(argv[i + 1]);
        else if (k == "--runs")
            opt.runs = atoi(argv[i + 1]);
        else if (k == "--iox")
            opt.iox = atoi(argv[i + 1]) != 0;
        else if (k == "--scale")
            opt.scale = atof(argv[i + 1]);
        else if (k == "--only")
            opt.only = argv[i + 1];
        else if (k == "--size")
            opt.size = (unsigned)atoi(argv[i + 1]);
        else if (k == "--writers")
            opt.writers = (unsigned)atoi(argv[i + 1]);
        else
            return false;
    }
    // Options come in pairs after the program name, so argc must be odd. The loop skips a last
    // option without its value, and this test rejects it.
    return argc % 2 == 1 && opt.runs > 0 && opt.scale > 0;
}
} // namespace

int main(int argc, char **argv)
{
    if (!parse(argc, argv)) {
        fprintf(stderr, "usage: peer_bench [--cpus O,W] [--runs R] [--iox 0|1] [--scale S] [--only tput|rtt]\n");
        return 2;
    }
    if (!opt.cpus.empty()) {
        cpu_a = opt.cpus[0];
        // A single CPU in the list serves both sides; CPUs past the second are ignored.
        cpu_b = opt.cpus[opt.cpus.size() > 1 ? 1 : 0];
    }
    // Filled before any fork, so that every child inherits the same bytes to send and to compare
    // with. The pattern starts 7, 20, 33 and repeats every 256 bytes.
    for (size_t i = 0; i < sizeof body; i++)
        body[i] = (unsigned char)(i * 13 + 7);
    // Has to come before the forks too: it may set RODORA_HOST, which the children inherit so that
    // they share one root.
    std::string root = own_root();
    printf("peer_bench: reader on cpu %d, writers on cpu %d (-1: not pinned); medians of %d runs; ratio: ours over the peer's",
           cpu_a, cpu_b, opt.runs);
    for (int k = 1; k < KINDS; k++)
        if (!have((kind)k))
            printf("; %s not built or not running", names[k]);
    printf("\n");
    if (opt.size) {
        row("one row", 400000, opt.writers ? opt.writers : 1, opt.size);
        // Matches neither test below, so the standard rows are skipped.
        opt.only = "none";
    }
    if (opt.only != "rtt" && opt.only != "none") {
        // 400000 divides evenly by each of these counts, down to 6250 messages a writer at 64, so
        // at scale 1 every row sends the same total.
        for (unsigned w : {1u, 4u, 16u, 64u})
            row("64 B", 400000, w, 64);
        struct { const char *what; unsigned n, size; } sizes[] = {
            {"16 B", 400000, 16}, {"256 B", 400000, 256}, {"1 KiB", 300000, 1024},
            {"4 KiB", 150000, 4096}, {"16 KiB", 80000, 16384}, {"64 KiB", 30000, 65535}};
        for (auto &s : sizes)
            row(s.what, s.n, 1, s.size);
    }
    if (opt.only != "tput" && opt.only != "none") {
        rtt_row("64 B", 64);
        rtt_row("16 KiB", 16384);
    }
    // An empty path means that own_root made nothing, for instance because the caller named a
    // root, and then there is nothing of ours to delete.
    if (!root.empty())
        remove_tree(root);
    return 0;
}
