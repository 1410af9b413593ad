// Read-only looks at the objects under the root, for the admin tool: what
// each object is, who holds it, and a pipe's or a queue's fill. Nothing
// here takes a hold or changes an object.
#pragma once
#include "host/core/core.h"

struct host_objinfo {
    char file[HOST_FILE_MAX];            // file name under the root
    char kind;                           // HOST_KIND_* or another letter ('g' arena)
    bool held;                           // a live process holds it
    bool valid;                          // a header of ours (else: unreadable)
    uint64_t size;                       // bytes of its segment (0: no header of ours)
    char name[HOST_NAMELEN];             // host name from its header
    // Pipes: connection state (NP_*), bytes written but not yet read, and
    // the host pids of server and client (0: none).
    uint32_t pipe_state;
    uint64_t pipe_waiting;
    uint16_t pipe_server, pipe_client;
    // Queues: elements written and not yet taken, the owner's host pid.
    uint32_t queue_waiting;
    uint16_t queue_owner;
    bool queue_closed;
};

// Calls fn for each object file under the root (temporary files left by a
// create in progress are skipped). Returns how many, or 0 with *rc set.
unsigned host_inspect_all(void (*fn)(const host_objinfo *, void *), void *arg, uint16_t *rc);
// The client connected to the server end h: its host pid, Linux pid and
// program. False when h is no server end or no client is connected.
bool host_pipe_peer(uint16_t h, uint16_t *pid, uint32_t *lpid, char mod[104]);
