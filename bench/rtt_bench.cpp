// Request and response of 64 bytes between a client process and a server
// process: the queue channel (a queue owned by each side) beside a pair of
// Linux pipes, a Unix stream socket pair and a pair of POSIX message queues,
// in the same run. Prints the round trip's p50 and p99 for each, the medians
// of R runs, and our p50 over each anchor's.
//   rtt_bench [--trips N] [--runs R] [--cpus C,S] [--only 0|1|2|3]
// --cpus pins the client to C and the server to S ("4,4": one CPU). The
// server checks every request and answers with its sequence turned over;
// the client checks every answer.
#include "pairs.h"
#include "tree.h"
#include "rodora32.h"
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr unsigned MSG = 64;
constexpr unsigned WARM = 2000;          // trips before the timing starts
enum kind { QUEUE, PIPES, SOCKET, MQ, KINDS };
const char *names[KINDS] = {"queue channel", "Linux pipe pair", "Unix socket pair", "POSIX mq pair"};

struct options {
    unsigned trips = 100000;
    int runs = 3;
    int only = -1;
    std::vector<int> cpus;
};
options opt;

unsigned char body[MSG];

void make_msg(unsigned char *m, uint32_t seq)
{
    memcpy(m, body, MSG);
    memcpy(m, &seq, 4);
}

// A request carries its sequence, an answer the sequence turned over.
bool is_msg(const unsigned char *m, size_t len, uint32_t seq)
{
    uint32_t s;
    memcpy(&s, m, 4);
    return len == MSG && s == seq && memcmp(m + 4, body + 4, MSG - 4) == 0;
}

// One side's ends: what it reads from and what it writes to.
struct ends {
    ipcqueue own{}, peer{};              // QUEUE
    int rd = -1, wr = -1;                // PIPES, SOCKET
    mqd_t mrd = (mqd_t)-1, mwr = (mqd_t)-1;
};

bool put(kind k, ends *e, const unsigned char *m)
{
    if (k == QUEUE) {
        return _ipcqueue_enqueue(&e->peer, 0, 1, MSG, m) != 0;
    }
    if (k == MQ) {
        while (mq_send(e->mwr, (const char *)m, MSG, 0) != 0)
            if (errno != EINTR)
                return false;
        return true;
    }
    for (size_t off = 0; off < MSG;) {
        ssize_t w = write(e->wr, m + off, MSG - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        off += (size_t)w;
    }
    return true;
}

// Returns the length that came, 0 at the end or on a failure.
size_t get(kind k, ends *e, unsigned char *m)
{
    if (k == QUEUE) {
        uint16_t len = 0;
        return _ipcqueue_dequeue(&e->own, &len, m) == 1 ? len : 0;
    }
    if (k == MQ) {
        ssize_t r;
        while ((r = mq_receive(e->mrd, (char *)m, MSG, nullptr)) < 0 && errno == EINTR) {
        }
        return r > 0 ? (size_t)r : 0;
    }
    size_t off = 0;
    while (off < MSG) {
        ssize_t r = read(e->rd, m + off, MSG - off);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return 0;
        off += (size_t)r;
    }
    return off;
}

const char MQ_S[] = "/rodora-rtt-server", MQ_C[] = "/rodora-rtt-client";

mqd_t mq_make(const char *name)
{
    mq_attr a = {};
    a.mq_maxmsg = 10;
    a.mq_msgsize = MSG;
    mq_unlink(name);
    return mq_open(name, O_CREAT | O_EXCL | O_RDWR, 0600, &a);
}

// A pipe-borne step between the two sides while they set up.
void signal_fd(int fd) { (void)!write(fd, "s", 1); }
bool await_fd(int fd)
{
    char c;
    return read(fd, &c, 1) == 1;
}

int server(kind k, ends *e, unsigned total, int toc, int fromc)
{
    if (k == QUEUE) {
        if (!_ipcqueue_new(&e->own, "rtts", 1))
            return 1;
        signal_fd(toc);                  // our queue is there
        if (!await_fd(fromc) || !_ipcqueue_new(&e->peer, "rttc", 0))
            return 1;
    } else if (k == MQ) {
        e->mrd = mq_open(MQ_S, O_RDONLY);
        e->mwr = mq_open(MQ_C, O_WRONLY);
        if (e->mrd == (mqd_t)-1 || e->mwr == (mqd_t)-1)
            return 1;
    }
    signal_fd(toc);
    unsigned char m[MSG];
    for (uint32_t i = 0; i < total; i++) {
        size_t len = get(k, e, m);
        if (!is_msg(m, len, i))
            return 2;
        uint32_t back = ~i;
        memcpy(m, &back, 4);
        if (!put(k, e, m))
            return 3;
    }
    if (k == QUEUE) {
        _ipcqueue_destroy(&e->peer);
        _ipcqueue_destroy(&e->own);
    }
    return 0;
}

// The client: trips round trips after the warm-up; latencies in ns into lat.
bool client(kind k, ends *e, unsigned total, std::vector<double> *lat, int tos, int froms)
{
    if (k == QUEUE) {
        if (!await_fd(froms) || !_ipcqueue_new(&e->own, "rttc", 1) || !_ipcqueue_new(&e->peer, "rtts", 0))
            return false;
        signal_fd(tos);
    } else if (k == MQ) {
        e->mrd = mq_open(MQ_C, O_RDONLY);
        e->mwr = mq_open(MQ_S, O_WRONLY);
        if (e->mrd == (mqd_t)-1 || e->mwr == (mqd_t)-1)
            return false;
    }
    if (!await_fd(froms))
        return false;
    unsigned char m[MSG], r[MSG];
    bool ok = true;
    for (uint32_t i = 0; i < total && ok; i++) {
        make_msg(m, i);
        double t0 = now_s();
        ok = put(k, e, m);
        size_t len = ok ? get(k, e, r) : 0;
        ok = ok && is_msg(r, len, ~i);
        double t1 = now_s();
        if (i >= WARM)
            lat->push_back((t1 - t0) * 1e9);
    }
    if (k == QUEUE) {
        _ipcqueue_destroy(&e->peer);
        _ipcqueue_destroy(&e->own);
    }
    return ok;
}

struct result {
    double p50, p99;
};

result once(kind k)
{
    unsigned total = opt.trips + WARM;
    int p1[2] = {-1, -1}, p2[2] = {-1, -1}, sv[2] = {-1, -1}, toc[2], tos[2];
    if (pipe(toc) != 0 || pipe(tos) != 0)
        return {0, 0};
    if (k == PIPES && (pipe(p1) != 0 || pipe(p2) != 0))
        return {0, 0};
    if (k == SOCKET && socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return {0, 0};
    mqd_t a = (mqd_t)-1, b = (mqd_t)-1;
    if (k == MQ && ((a = mq_make(MQ_S)) == (mqd_t)-1 || (b = mq_make(MQ_C)) == (mqd_t)-1)) {
        fprintf(stderr, "mq_open: %s\n", strerror(errno));
        return {0, 0};
    }
    fflush(nullptr);
    pid_t s = fork();
    if (s == 0) {
        pin(opt.cpus.size() > 1 ? opt.cpus[1] : opt.cpus.empty() ? -1 : opt.cpus[0]);
        ends e;
        e.rd = k == PIPES ? p1[0] : sv[1];   // requests come on p1, answers go on p2
        e.wr = k == PIPES ? p2[1] : sv[1];
        _exit(server(k, &e, total, toc[1], tos[0]));
    }
    pin(opt.cpus.empty() ? -1 : opt.cpus[0]);
    ends e;
    e.rd = k == PIPES ? p2[0] : sv[0];
    e.wr = k == PIPES ? p1[1] : sv[0];
    std::vector<double> lat;
    lat.reserve(opt.trips);
    bool ok = client(k, &e, total, &lat, tos[1], toc[0]);
    if (k == PIPES || k == SOCKET)
        for (int fd : {p1[0], p1[1], p2[0], p2[1], sv[0], sv[1]})
            if (fd >= 0)
                close(fd);
    int st = 0;
    waitpid(s, &st, 0);
    pin(-1);
    for (int fd : {toc[0], toc[1], tos[0], tos[1]})
        close(fd);
    if (k == MQ) {
        mq_close(a);
        mq_close(b);
        mq_unlink(MQ_S);
        mq_unlink(MQ_C);
    }
    ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0 && lat.size() == opt.trips;
    if (!ok)
        return {0, 0};
    std::sort(lat.begin(), lat.end());
    return {lat[lat.size() / 2] / 1000, lat[lat.size() * 99 / 100] / 1000};
}

bool parse(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--trips")
            opt.trips = (unsigned)strtoul(argv[i + 1], nullptr, 0);
        else if (a == "--runs")
            opt.runs = atoi(argv[i + 1]);
        else if (a == "--only")
            opt.only = atoi(argv[i + 1]);
        else if (a == "--cpus")
            opt.cpus = parse_cpus(argv[i + 1]);
        else
            return false;
    }
    return argc % 2 == 1 && opt.runs > 0 && opt.trips > 0;
}
} // namespace

int main(int argc, char **argv)
{
    if (!parse(argc, argv)) {
        fprintf(stderr, "usage: rtt_bench [--trips N] [--runs R] [--cpus C,S] [--only 0|1|2|3]\n");
        return 2;
    }
    for (unsigned i = 0; i < MSG; i++)
        body[i] = (unsigned char)(i * 29 + 3);
    std::string root = own_root();
    std::vector<double> p50[KINDS], p99[KINDS];
    for (int i = 0; i < opt.runs; i++)
        for (int k = 0; k < KINDS; k++)
            if (opt.only < 0 || opt.only == k) {
                result r = once((kind)k);
                p50[k].push_back(r.p50);
                p99[k].push_back(r.p99);
            }
    if (!root.empty())
        remove_tree(root);
    printf("%u round trips of %u bytes each way, %d runs, cpus %s\n", opt.trips, MSG, opt.runs,
           cpus_text(opt.cpus).c_str());
    bool failed = false;
    double m50[KINDS] = {};
    for (int k = 0; k < KINDS; k++) {
        if (p50[k].empty())
            continue;
        m50[k] = median(p50[k]);
        printf("%-18s p50 %8.2f us   p99 %8.2f us\n", names[k], m50[k], median(p99[k]));
        failed = failed || *std::min_element(p50[k].begin(), p50[k].end()) <= 0;
    }
    for (int k = 1; k < KINDS; k++)
        if (m50[0] > 0 && m50[k] > 0)
            printf("p50 ratio %s / queue channel: %.2f\n", names[k], m50[k] / m50[0]);
    if (failed)
        printf("run failed: a request or an answer was lost or damaged\n");
    return failed ? 1 : 0;
}
