// Readers of the host's process-status and trace data, for the tests: they
// check the layout (frame/procstatus.h) while taking it apart.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include "frame/procstatus.h"
#include <vector>

struct ps_object {
    uint16_t pid;                        // holder
    char kind;                           // 'p', 'q', 's', 'm', other letters
    std::string name;
};
struct ps_process {
    uint16_t pid, ppid;
    uint32_t lpid, nthreads;
    uint64_t started;
    uint16_t counts[PS_KINDS + 1];       // pipes, queues, sems, shared segs, other, objects
    std::string modname;
    std::vector<ps_object> objects;
};
// False when the data breaks the layout; *used: bytes up to the end record.
bool parse_procstatus(const unsigned char *d, size_t n, std::vector<ps_process> *out, size_t *used);
const ps_process *find_process(const std::vector<ps_process> &v, uint16_t pid);

struct tr_record {
    uint32_t seq;
    uint16_t pid, tid, svc, rc;
    uint32_t ms;
    std::string name;
};
struct tr_data {
    uint16_t version, hdrlen, reclen, count, lenword;
    uint32_t dropped;
    std::vector<tr_record> records;
};
// False when the data breaks the layout.
bool parse_trace(const unsigned char *d, size_t n, tr_data *out);
