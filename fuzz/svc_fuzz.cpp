// Record readers against arbitrary streams over a real pipe. The first bytes
// of an input choose the server end's buffer and a cycle of reader calls;
// the rest is the stream, sent by a writer thread through its own client end
// and buffer. Reader buffers are heap blocks of exactly the size passed.
#include "tree.h"
#include "rodora32.h"
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {
constexpr uint16_t FUZZ_CHAN = 1;
constexpr size_t MAX_OPS = 8;
int devnull = -1;
std::string own_root;

// A root of our own unless the caller gave one, so parallel runs never meet.
void setup_once()
{
    if (devnull >= 0)
        return;
    devnull = open("/dev/null", O_WRONLY);
    if (!getenv("RODORA_HOST")) {
        char tmpl[] = "/tmp/rodora-fuzz-XXXXXX";
        if (mkdtemp(tmpl)) {
            own_root = tmpl;
            setenv("RODORA_HOST", tmpl, 1);
            atexit([] { remove_tree(own_root); });
        }
    }
}

void writer(const uint8_t *data, size_t n)
{
    unsigned char buf[512];
    ipcpipe c{};
    if (!_svc_new(&c, 1, 0, FUZZ_CHAN, buf, sizeof buf) || !_svc_open(&c))
        abort();                         // the pipe exists: the host is broken
    _ipcpipe_io(&c, (uint32_t)n, const_cast<uint8_t *>(data));
    _svc_close(&c);
    _ipcpipe_destroy(&c);
}

// One reader call for the record of h, chosen by op: low 3 bits the reader,
// the rest a buffer size or skip count.
void read_one(ipcpipe *p, const svc_hdr &h, uint8_t op)
{
    uint32_t size = (uint32_t)(op >> 3) * 9;
    char *buf = new char[size];
    switch (op & 7) {
    case 0: case 6: _svc_rddata(p, buf, &h, size); break;
    case 1: case 7: _svc_rdstr(p, buf, &h, size); break;
    case 2: _svc_rdul(p, buf, &h); break;
    case 3: _svc_rdtofile(p, devnull, &h); break;
    case 4: _svc_skip(p, h.len - 8); break;
    case 5: _svc_skip(p, op >> 3); break;
    }
    delete[] buf;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    if (size < 2)
        return 0;
    uint8_t bufsel = data[0];
    size_t nops = (size_t)(data[1] % MAX_OPS) + 1;
    if (size < 2 + nops)
        return 0;
    const uint8_t *ops = data + 2;
    const uint8_t *stream = ops + nops;
    size_t slen = size - 2 - nops;

    // High bit clear: a heap buffer of 1 to 128 bytes, else the pipebuf.
    uint16_t bsize = (uint16_t)((bufsel & 0x7F) + 1);
    unsigned char *sbuf = bufsel & 0x80 ? nullptr : new unsigned char[bsize];
    ipcpipe s{};
    if (!_svc_new(&s, 0, 0, FUZZ_CHAN, sbuf, bsize))
        abort();
    std::thread w(writer, stream, slen);
    if (!_svc_open(&s))
        abort();
    svc_hdr h;
    for (size_t i = 0; _svc_rdhdr(&s, &h) & 0xFF; i++) {
        read_one(&s, h, ops[i % nops]);
        if (s.bufpos > s.bufcnt || s.bufcnt > s.bufsize)
            abort();
    }
    _svc_close(&s);
    w.join();
    _ipcpipe_destroy(&s);
    delete[] sbuf;
    return 0;
}
