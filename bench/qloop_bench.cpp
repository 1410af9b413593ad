// One process sends itself 64-byte queue messages, one enqueue and one
// dequeue in turn: the cost of a message's road with no other process, beside
// a POSIX message queue doing the same in the same run. scripts/queue_callgrind.sh
// counts its instructions a message under callgrind.
//   qloop_bench [--n N] [--impl ours|mq|both]
// Every message is checked: its sequence and every byte.
#include "bench.h"
#include "tree.h"
#include "rodora32.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <string>

namespace {
constexpr unsigned MSG = 64;
unsigned char body[MSG];

bool check(const unsigned char *m, size_t len, uint32_t seq)
{
    uint32_t s;
    memcpy(&s, m, 4);
    return len == MSG && s == seq && memcmp(m + 4, body + 4, MSG - 4) == 0;
}

// Seconds for n messages, negative when one was lost or damaged.
double ours(unsigned n)
{
    ipcqueue own, peer;
    if (!_ipcqueue_new(&own, "loop", 1))
        return -1;
    if (!_ipcqueue_new(&peer, "loop", 0)) {
        _ipcqueue_destroy(&own);
        return -1;
    }
    unsigned char m[MSG], r[MSG];
    memcpy(m, body, MSG);
    bool ok = true;
    double t0 = now_s();
    for (uint32_t i = 0; ok && i < n; i++) {
        memcpy(m, &i, 4);
        uint16_t len = 0;
        ok = _ipcqueue_enqueue(&peer, 0, 1, MSG, m) && _ipcqueue_dequeue(&own, &len, r) == 1
             && check(r, len, i);
    }
    double t = now_s() - t0;
    _ipcqueue_destroy(&peer);
    _ipcqueue_destroy(&own);
    return ok ? t : -1;
}

double posix(unsigned n)
{
    const char name[] = "/rodora-qloop-bench";
    mq_attr a = {};
    a.mq_maxmsg = 10;
    a.mq_msgsize = MSG;
    mq_unlink(name);
    mqd_t q = mq_open(name, O_CREAT | O_EXCL | O_RDWR, 0600, &a);
    if (q == (mqd_t)-1)
        return -1;
    unsigned char m[MSG], r[MSG];
    memcpy(m, body, MSG);
    bool ok = true;
    double t0 = now_s();
    for (uint32_t i = 0; ok && i < n; i++) {
        memcpy(m, &i, 4);
        ok = mq_send(q, (const char *)m, MSG, 0) == 0;
        ssize_t got = ok ? mq_receive(q, (char *)r, MSG, nullptr) : -1;
        ok = got > 0 && check(r, (size_t)got, i);
    }
    double t = now_s() - t0;
    mq_close(q);
    mq_unlink(name);
    return ok ? t : -1;
}
} // namespace

int main(int argc, char **argv)
{
    unsigned n = 1000000;
    std::string impl = "both";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--n"))
            n = (unsigned)strtoul(argv[i + 1], nullptr, 0);
        else if (!strcmp(argv[i], "--impl"))
            impl = argv[i + 1];
    }
    for (unsigned i = 0; i < MSG; i++)
        body[i] = (unsigned char)(i * 29 + 3);
    std::string root = own_root();
    double a = impl != "mq" ? ours(n) : 0, b = impl != "ours" ? posix(n) : 0;
    if (!root.empty())
        remove_tree(root);
    // One side alone (--impl, for callgrind) prints its own figure only.
    printf("%u messages of %u bytes to oneself:", n, MSG);
    if (impl != "mq")
        printf(" rodora32 %.1f ns/msg", a * 1e9 / n);
    if (impl != "ours")
        printf("%sposix mq %.1f ns/msg", impl == "mq" ? " " : "   ", b * 1e9 / n);
    if (impl == "both" && a > 0 && b > 0)
        printf("   ratio %.2f", b / a);
    printf("%s\n", a < 0 || b < 0 ? "   (a message was lost or damaged)" : "");
    return a < 0 || b < 0;
}
