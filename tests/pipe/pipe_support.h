// Support for the pipe stream tests: a byte pattern whose position shows in
// every byte, a channel for a child's results, a recorder of DosWrite counts,
// and a fixture that checks nothing is left under the root after each test.
#pragma once
#include "fault.h"
#include "frame/frame.h"
#include "frame/host.h"
#include "pipe/pipe.h"
#include "rodora32.h"
#include "testenv.h"
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

inline unsigned char pattern(uint64_t i)
{
    return (unsigned char)(i * 131u + (i >> 9) + (i >> 17));
}
std::vector<unsigned char> pattern_bytes(uint64_t from, size_t n);

struct stream_sum {                      // what a reader saw: its length and an order-aware hash
    uint64_t count = 0;
    uint64_t hash = 0xcbf29ce484222325ull;
    void add(const void *p, size_t n);
    bool operator==(const stream_sum &o) const { return count == o.count && hash == o.hash; }
};
stream_sum pattern_sum(uint64_t from, size_t n);

// Two 64-bit numbers from a child to the parent.
struct result_pipe {
    int fd[2];
    result_pipe();
    ~result_pipe();
    void send(uint64_t a, uint64_t b = 0);
    bool recv(uint64_t *a, uint64_t *b, int timeout_ms = 10000);
};

// A pass-through DosWrite that records each count it is given.
struct write_log {
    static std::vector<uint16_t> counts;
    static void install();
    static void remove();
};

// Reads an end to the end of its stream: the sum of what arrived.
stream_sum read_to_end(ipcpipe *p, uint32_t chunk = 65280);
// The byte count of a (client or server) end's stream that a child reads to
// the end; the child creates the server end first when server is set and
// signals on ready once the pipe exists.
pid_t spawn_reader(const char *name, bool server, result_pipe *out, ready_pipe *ready);

// Every test that starts processes ends with an empty root.
class PipeTest : public testing::Test {
protected:
    void TearDown() override;
};
