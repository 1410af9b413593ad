// Small records, client process to server process: 4 million records of 16
// payload bytes on a record channel (_svc_wrdata; _svc_rdhdr + _svc_rddata),
// beside the same record bytes over a Unix stream socket with a 65,280-byte
// user-space buffer on each side. Prints both rates and their ratio.
#include "bench.h"
#include "tree.h"
#include "rodora32.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {
constexpr uint32_t RECORDS = 4000000;
constexpr uint32_t PAYLOAD = 16;
constexpr uint32_t RECLEN = 8 + PAYLOAD;
constexpr size_t SOCKBUF = 65280;
constexpr uint16_t CHAN = 4242;

void fill(unsigned char *pay, uint32_t i)
{
    memset(pay, (int)(i & 0xFF), PAYLOAD);
    memcpy(pay, &i, sizeof i);
}

int wait_child(pid_t pid)
{
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// ---- record channel ----
int svc_client()
{
    ipcpipe p{};
    if (!_svc_new(&p, 1, 0, CHAN, nullptr, 0) || !_svc_open(&p))
        return 1;
    unsigned char pay[PAYLOAD];
    for (uint32_t i = 0; i < RECORDS; i++) {
        fill(pay, i);
        if (_svc_wrdata(&p, i, pay, PAYLOAD) != PAYLOAD)
            return 1;
    }
    _svc_close(&p);
    _ipcpipe_destroy(&p);
    return 0;
}

double run_svc(uint32_t *got)
{
    ipcpipe p{};
    if (!_svc_new(&p, 0, 0, CHAN, nullptr, 0))
        return -1;
    double t0 = now_s();
    pid_t c = fork();
    if (c == 0)
        _exit(svc_client());
    if (!_svc_open(&p))
        return -1;
    svc_hdr h;
    unsigned char pay[PAYLOAD];
    uint32_t n = 0;
    while (_svc_rdhdr(&p, &h) & 0xFF) {
        uint32_t seq;
        if (_svc_rddata(&p, pay, &h, PAYLOAD) != PAYLOAD || h.type != n)
            break;
        memcpy(&seq, pay, sizeof seq);
        n += seq == n;
    }
    double t = now_s() - t0;
    _svc_close(&p);
    _ipcpipe_destroy(&p);
    *got = n;
    return wait_child(c) == 0 ? t : -1;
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

// Gathers record bytes into the buffer and sends it whenever it is full.
int sock_writer(int fd)
{
    static unsigned char buf[SOCKBUF];
    size_t cnt = 0;
    unsigned char rec[RECLEN];
    for (uint32_t i = 0; i < RECORDS; i++) {
        uint32_t len = RECLEN;
        memcpy(rec, &len, 4);
        memcpy(rec + 4, &i, 4);
        fill(rec + 8, i);
        for (size_t at = 0; at < RECLEN;) {
            size_t k = SOCKBUF - cnt < RECLEN - at ? SOCKBUF - cnt : RECLEN - at;
            memcpy(buf + cnt, rec + at, k);
            cnt += k;
            at += k;
            if (cnt == SOCKBUF) {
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
uint32_t sock_reader(int fd)
{
    static unsigned char buf[SOCKBUF];
    size_t pos = 0, cnt = 0;
    uint32_t n = 0;
    for (;;) {
        while (cnt - pos >= 8) {
            uint32_t len, type, seq;
            memcpy(&len, buf + pos, 4);
            memcpy(&type, buf + pos + 4, 4);
            if (len < 8 || cnt - pos < len)
                break;
            memcpy(&seq, buf + pos + 8, 4);
            n += type == n && seq == n;
            pos += len;
        }
        memmove(buf, buf + pos, cnt - pos);
        cnt -= pos;
        pos = 0;
        ssize_t r = recv(fd, buf + cnt, SOCKBUF - cnt, 0);
        if (r <= 0)
            return n;
        cnt += (size_t)r;
    }
}

double run_socket(uint32_t *got)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return -1;
    double t0 = now_s();
    pid_t c = fork();
    if (c == 0) {
        close(sv[0]);
        _exit(sock_writer(sv[1]));
    }
    close(sv[1]);
    *got = sock_reader(sv[0]);
    double t = now_s() - t0;
    close(sv[0]);
    return wait_child(c) == 0 ? t : -1;
}

void report(const char *what, double t, uint32_t got)
{
    printf("%-34s %8.3f s  %12.0f records/s  (%u of %u records intact)\n", what, t,
           t > 0 ? RECORDS / t : 0.0, got, RECORDS);
}
} // namespace

int main()
{
    char tmpl[] = "/tmp/rodora-bench-XXXXXX";
    std::string own;
    if (!getenv("RODORA_HOST") && mkdtemp(tmpl)) {
        own = tmpl;
        setenv("RODORA_HOST", tmpl, 1);
    }
    uint32_t got_svc = 0, got_sock = 0;
    double ts = run_svc(&got_svc);
    double tk = run_socket(&got_sock);
    if (!own.empty())
        remove_tree(own);
    report("record channel (_svc_wrdata)", ts, got_svc);
    report("unix socket, 65,280-byte buffers", tk, got_sock);
    if (ts <= 0 || tk <= 0 || got_svc != RECORDS || got_sock != RECORDS) {
        printf("run failed\n");
        return 1;
    }
    printf("ratio record channel / socket: %.2f\n", tk / ts);
    return 0;
}
