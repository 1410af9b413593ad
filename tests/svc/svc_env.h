// Record-channel scenarios with real processes: a server child that creates
// a channel and reads, a client child that opens it and writes. The bodies
// use gtest assertions; a child exits 1 when any of them failed.
#pragma once
#include "rodora32.h"
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

using svc_body = std::function<void(ipcpipe *p)>;

struct svc_end {                // how one end is set up
    void *buf = nullptr;        // null: the process's pipebuf
    uint16_t size = 0;
};

// Bound of every child of a scenario: a hang, not a slow machine (the
// 100,000-record stream takes over 8 s under AddressSanitizer on two busy CPUs).
constexpr int SVC_WAIT_MS = 30000;

// Server child: _svc_new (role 0), "ready", _svc_open, body, _svc_close,
// _ipcpipe_destroy. With connections > 1 it opens, runs body and closes that
// many times. Returns its pid once the pipe exists, or -1.
pid_t svc_server(uint16_t chan, svc_body body, svc_end end = {}, int connections = 1);
// Client child: _svc_new (role 1), _svc_open, body, _svc_close.
pid_t svc_client(uint16_t chan, svc_body body, svc_end end = {});
// Both, then reaps the client and the server. True when both exited 0.
bool svc_run(uint16_t chan, svc_body client, svc_body server, svc_end cend = {}, svc_end send = {});

// Deterministic bytes: the same (seed, n) give the same bytes in any process.
std::string svc_bytes(uint64_t seed, size_t n);
uint64_t svc_rand(uint64_t *state);      // splitmix64 step

// A fresh temporary file (unlinked already); its descriptor, -1 on failure.
int svc_tempfile(void);
std::string svc_filedata(int fd);        // the whole file, from its start
