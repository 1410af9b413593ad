// Small records, client process to server process: records of 16 payload
// bytes on a record channel (_svc_wrdata; _svc_rdhdr + _svc_rddata), beside
// the same record bytes over a Unix stream socket with a 65,280-byte
// user-space buffer on each side, in the same run.
//   svc_bench [--records N] [--runs R] [--cpus LIST] [--pairs P] [--only 0|1]
//             [--buf B] [--busy K]
// N records in all (split over the pairs); P channel pairs at once against
// P socket pairs. --cpus pins pair k's writer to the (2k)th CPU of LIST and
// its reader to the (2k+1)th, round the list ("4,5": two CPUs, "4,4": one).
// --buf gives both ends of each kind buffers of B bytes in place of their
// defaults; --busy K runs K programs that only compute on the same CPUs
// meanwhile, as on a crowded machine.
// Runs alternate between the kinds; prints medians, the ratio and the
// median context switches of a run (both ends of all pairs). Every reader
// checks each record's length, type and payload bytes.
#include "busy.h"
#include "pairs.h"
#include "tree.h"
#include "rodora32.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr uint32_t PAYLOAD = 16;
constexpr uint32_t RECLEN = 8 + PAYLOAD;
constexpr size_t SOCKBUF = 65280;
constexpr uint16_t CHAN = 4200;

struct options {
    uint32_t records = 4000000;
    int runs = 5;
    int pairs = 1;
    int only = -1;
    uint16_t buf = 0;                    // 0: each kind's default buffer
    int busy = 0;
    std::vector<int> cpus;
};
options opt;

uint32_t per_pair() { return opt.records / (uint32_t)opt.pairs; }
size_t sockbuf() { return opt.buf ? opt.buf : SOCKBUF; }
unsigned char end_buf[65535];            // an end's buffer with --buf (one end a process)
unsigned char *own_buf() { return opt.buf ? end_buf : nullptr; }

// Record i's payload: i, then i's low byte twelve times.
void fill(unsigned char *pay, uint32_t i)
{
    memset(pay, (int)(i & 0xFF), PAYLOAD);
    memcpy(pay, &i, sizeof i);
}

bool intact(const unsigned char *pay, uint32_t i)
{
    uint64_t b = (i & 0xFF) * 0x0101010101010101ull, w0, w1;
    memcpy(&w0, pay, 8);
    memcpy(&w1, pay + 8, 8);
    return w0 == ((uint64_t)i | (b << 32)) && w1 == b;
}

// ---- record channel ----
ipcpipe server;                          // a pair's server end, made by its setup

bool svc_setup(pair_ctx *c)
{
    return _svc_new(&server, 0, 0, (uint16_t)(CHAN + c->k), own_buf(), opt.buf);
}

int svc_writer(pair_ctx *c)
{
    ipcpipe p{};
    if (!_svc_new(&p, 1, 0, (uint16_t)(CHAN + c->k), own_buf(), opt.buf) || !_svc_open(&p))
        return 1;
    unsigned char pay[PAYLOAD];
    for (uint32_t i = 0, n = per_pair(); i < n; i++) {
        fill(pay, i);
        if (_svc_wrdata(&p, i, pay, PAYLOAD) != PAYLOAD)
            return 1;
    }
    _svc_close(&p);
    _ipcpipe_destroy(&p);
    return 0;
}

uint64_t svc_reader(pair_ctx *)
{
    ipcpipe &p = server;
    if (!_svc_open(&p))
        return 0;
    svc_hdr h;
    unsigned char pay[PAYLOAD];
    uint32_t n = 0;
    while (_svc_rdhdr(&p, &h) & 0xFF) {
        if (h.len != RECLEN || h.type != n || _svc_rddata(&p, pay, &h, PAYLOAD) != PAYLOAD
            || !intact(pay, n))
            break;
        n++;
    }
    _svc_close(&p);
    _ipcpipe_destroy(&p);
    return n;
}

// ---- the anchor: a Unix stream socket with user-space buffers ----
bool send_all(int fd, const unsigned char *b, size_t n)
{
    while (n) {
        ssize_t r = send(fd, b, n, 0);
        if (r <= 0)
            return false;
        b += r;
        n -= (size_t)r;
    }
    return true;
}

bool sock_setup(pair_ctx *c)
{
    return socketpair(AF_UNIX, SOCK_STREAM, 0, c->fd) == 0;
}

// Gathers record bytes into the buffer and sends it whenever it is full.
int sock_writer(pair_ctx *c)
{
    close(c->fd[0]);
    int fd = c->fd[1];
    static unsigned char buf[SOCKBUF];
    size_t cnt = 0;
    unsigned char rec[RECLEN];
    for (uint32_t i = 0, n = per_pair(); i < n; i++) {
        uint32_t len = RECLEN;
        memcpy(rec, &len, 4);
        memcpy(rec + 4, &i, 4);
        fill(rec + 8, i);
        for (size_t at = 0; at < RECLEN;) {
            size_t k = sockbuf() - cnt < RECLEN - at ? sockbuf() - cnt : RECLEN - at;
            memcpy(buf + cnt, rec + at, k);
            cnt += k;
            at += k;
            if (cnt == sockbuf()) {
                if (!send_all(fd, buf, cnt))
                    return 1;
                cnt = 0;
            }
        }
    }
    bool ok = send_all(fd, buf, cnt);
    close(fd);
    return ok ? 0 : 1;
}

// recv()s into the buffer and takes headers and payloads from it; a record
// cut by the buffer's end moves to its start before the next recv.
uint64_t sock_reader(pair_ctx *c)
{
    close(c->fd[1]);
    int fd = c->fd[0];
    static unsigned char buf[SOCKBUF];
    size_t pos = 0, cnt = 0;
    uint32_t n = 0;
    for (;;) {
        while (cnt - pos >= 8) {
            uint32_t len, type;
            memcpy(&len, buf + pos, 4);
            memcpy(&type, buf + pos + 4, 4);
            if (len < 8 || cnt - pos < len)
                break;
            if (len != RECLEN || type != n || !intact(buf + pos + 8, n))
                return n;
            n++;
            pos += len;
        }
        memmove(buf, buf + pos, cnt - pos);
        cnt -= pos;
        pos = 0;
        ssize_t r = recv(fd, buf + cnt, sockbuf() - cnt, 0);
        if (r <= 0)
            break;
        cnt += (size_t)r;
    }
    close(fd);
    return n;
}

double run_kind(int kind, uint64_t *sw)
{
    if (kind == 0)
        return run_pairs(opt.pairs, opt.cpus, per_pair(), svc_setup, svc_writer, svc_reader, sw);
    return run_pairs(opt.pairs, opt.cpus, per_pair(), sock_setup, sock_writer, sock_reader, sw);
}

bool parse(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--records")
            opt.records = (uint32_t)strtoul(argv[i + 1], nullptr, 0);
        else if (a == "--runs")
            opt.runs = atoi(argv[i + 1]);
        else if (a == "--pairs")
            opt.pairs = atoi(argv[i + 1]);
        else if (a == "--only")
            opt.only = atoi(argv[i + 1]);
        else if (a == "--cpus")
            opt.cpus = parse_cpus(argv[i + 1]);
        else if (a == "--buf")
            opt.buf = (uint16_t)atoi(argv[i + 1]);
        else if (a == "--busy")
            opt.busy = atoi(argv[i + 1]);
        else
            return false;
    }
    return argc % 2 == 1 && opt.runs > 0 && opt.pairs > 0 && per_pair() > 0 && opt.busy >= 0
           && (opt.buf == 0 || opt.buf >= RECLEN);
}

} // namespace

int main(int argc, char **argv)
{
    if (!parse(argc, argv)) {
        fprintf(stderr, "usage: svc_bench [--records N] [--runs R] [--cpus LIST] [--pairs P] [--only 0|1]"
                        " [--buf B] [--busy K]\n");
        return 2;
    }
    std::string own = own_root();
    std::vector<double> r[2], sw[2];
    std::vector<pid_t> busy = start_busy(opt.busy, opt.cpus);
    for (int i = 0; i < opt.runs; i++)
        for (int k = 0; k < 2; k++)
            if (opt.only < 0 || opt.only == k) {
                uint64_t n = 0;
                r[k].push_back(run_kind(k, &n));
                sw[k].push_back((double)n);
            }
    stop_busy(busy);
    if (!own.empty())
        remove_tree(own);
    printf("%u records of %u payload bytes, %d pair(s), %d runs, cpus %s", per_pair() * opt.pairs,
           PAYLOAD, opt.pairs, opt.runs, cpus_text(opt.cpus).c_str());
    if (opt.buf)
        printf(", buffers of %u bytes", opt.buf);
    if (opt.busy)
        printf(", %d busy programs beside", opt.busy);
    printf("\n");
    const char *names[2] = {"record channel (_svc_wrdata)",
                            opt.buf ? "unix socket, the same buffers" : "unix socket, 65,280-byte buffers"};
    double med[2] = {0, 0};
    bool failed = false;
    for (int k = 0; k < 2; k++) {
        if (r[k].empty())
            continue;
        med[k] = median(r[k]);
        auto [lo, hi] = std::minmax_element(r[k].begin(), r[k].end());
        printf("%-34s median %12.0f records/s  (min %.0f, max %.0f)\n", names[k], med[k], *lo, *hi);
        failed = failed || *lo <= 0;
    }
    if (failed) {
        printf("run failed: a pair lost, damaged or reordered records\n");
        return 1;
    }
    if (med[0] > 0 && med[1] > 0)
        printf("ratio record channel / socket: %.2f\n", med[0] / med[1]);
    printf("context switches a run (median, both ends of all pairs):");
    for (int k = 0; k < 2; k++)
        if (!sw[k].empty())
            printf(" %s %.0f", k ? "socket" : "channel", median(sw[k]));
    printf("\n");
    return 0;
}
