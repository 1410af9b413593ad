// A record that fits the buffer is stored in one step; every other takes the
// transfers one by one. Both must leave what the plain transfers leave: the
// same result, bufpos and bufcnt, buffered bytes and bytes sent, at every
// fill level, for every small record size, and when a flush fails whole or
// in part. The reference writes each record as its separate transfers.
#include "frame/host.h"
#include "rodora32.h"
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {
enum write_mode { SENDS, FAILS, HALF };  // what a flush does

std::string sent;                        // every byte that reached the host
write_mode mode;

uint16_t fake_write(uint16_t, const void *buf, uint16_t count, uint16_t *done)
{
    uint16_t k = mode == SENDS ? count : mode == HALF ? (uint16_t)(count / 2) : 0;
    sent.append((const char *)buf, k);
    *done = k;
    return mode == SENDS ? 0 : 109;
}

uint32_t plain_hdr(ipcpipe *p, uint32_t len, uint32_t type)
{
    unsigned char h[8];
    for (int i = 0; i < 4; i++) {
        h[i] = (unsigned char)(len >> (8 * i));
        h[4 + i] = (unsigned char)(type >> (8 * i));
    }
    return _ipcpipe_io(p, 8, h);
}

uint32_t plain_data(ipcpipe *p, uint32_t type, const void *d, uint32_t n)
{
    plain_hdr(p, n + 8, type);
    return _ipcpipe_io(p, n, const_cast<void *>(d));
}

uint32_t plain_text(ipcpipe *p, uint32_t type, const char *t, uint32_t n)
{
    char zero = 0;
    plain_hdr(p, n + 9, type);
    _ipcpipe_io(p, n, const_cast<char *>(t));
    return _ipcpipe_io(p, 1, &zero);
}

struct outcome {
    uint32_t result;
    uint16_t bufpos, bufcnt;
    std::string held, sent;
    bool operator==(const outcome &o) const
    {
        return result == o.result && bufpos == o.bufpos && bufcnt == o.bufcnt && held == o.held
               && sent == o.sent;
    }
};

// One endpoint with a buffer of size, filled to fill, then one record of n
// bytes written by the library's writer or by the plain transfers.
outcome write_one(uint16_t size, uint16_t fill, uint32_t n, bool text, bool plain, write_mode m)
{
    std::vector<unsigned char> buf(size ? size : 1, 0xEE);
    std::vector<unsigned char> payload(n + 1);
    for (uint32_t i = 0; i < n; i++)
        payload[i] = (unsigned char)('a' + i % 26);
    ipcpipe rec;
    ipcpipe *p = _ipcpipe_new(&rec, "ONE", 0, 1, buf.data(), size);
    mode = SENDS;
    unsigned char f = 'F';
    for (uint16_t i = 0; i < fill; i++)  // one byte at a time: a full buffer stays full
        _ipcpipe_io(p, 1, &f);
    sent.clear();
    mode = m;
    uint32_t r;
    if (text)
        r = plain ? plain_text(p, 0x42, (const char *)payload.data(), n)
                  : _svc_wrtext(p, 0x42, (const char *)payload.data(), n);
    else
        r = plain ? plain_data(p, 0x42, payload.data(), n) : _svc_wrdata(p, 0x42, payload.data(), n);
    outcome o = {r, p->bufpos, p->bufcnt, std::string((char *)buf.data(), p->bufcnt), sent};
    _ipcpipe_destroy(p);
    return o;
}

TEST(SvcOneStep, writers_leave_what_the_plain_transfers_leave)
{
    void *real = host_service_set("DosWrite", (void *)fake_write);
    const uint16_t sizes[] = {5, 8, 9, 16, 40, 41};
    for (uint16_t size : sizes)
        for (uint16_t fill = 0; fill <= size; fill++)
            for (uint32_t n = 0; n <= 44; n++)
                for (bool text : {false, true})
                    for (write_mode m : {SENDS, FAILS, HALF}) {
                        outcome lib = write_one(size, fill, n, text, false, m);
                        outcome ref = write_one(size, fill, n, text, true, m);
                        ASSERT_TRUE(lib == ref)
                            << "buffer " << size << ", filled " << fill << ", " << n
                            << (text ? " text bytes" : " data bytes") << ", flush mode " << m
                            << ": result " << lib.result << "/" << ref.result << ", bufpos "
                            << lib.bufpos << "/" << ref.bufpos << ", bufcnt " << lib.bufcnt << "/"
                            << ref.bufcnt << ", sent " << lib.sent.size() << "/" << ref.sent.size();
                    }
    host_service_set("DosWrite", real);
}
} // namespace
