// Named pipes as the operator tools see them: a pipe's fill and its two ends
// for a look at the root, and the client a server end's connection joined.
// Both only read the shared layout; neither takes a hold or changes a pipe.
#include "host/admin.h"
#include "host/process/process.h"
#include "host/pipe/pipe.h"
#include <cstring>

void host_pipe_look(const host_filehdr *h, const void *base, host_objinfo *o)
{
    if (h->version != PIPE_LAYOUT || h->size < sizeof(pipe_shm))
        return;                          // another layout: its counters mean nothing here
    auto *s = (const pipe_shm *)base;
    o->pipe_state = s->state.load();
    uint64_t head = s->head.load(), tail = s->tail.load();
    o->pipe_waiting = head > tail ? head - tail : 0;
    uint32_t srv = s->server.load(), cli = s->client.load();
    o->pipe_server = srv && host_proc_alive(srv) ? host_token_pid(srv) : 0;
    o->pipe_client = cli && host_proc_alive(cli) ? host_token_pid(cli) : 0;
}

bool host_pipe_peer(uint16_t h, uint16_t *pid, uint32_t *lpid, char mod[HOST_MODLEN])
{
    pipe_end *e = host_pipe_end(h);
    if (!e || !e->server)
        return false;
    // The client named itself as it joined, so one that already left is
    // still known; a connection counts once the state says connected.
    const pipe_shm *s = e->shm;
    uint32_t st = s->state.load(std::memory_order_acquire);
    if ((st != NP_CONNECTED && st != NP_CLOSING) || !s->joined)
        return false;
    *pid = host_token_pid(s->joined);
    *lpid = s->joined_lpid;
    memcpy(mod, s->joined_mod, HOST_MODLEN);
    mod[HOST_MODLEN - 1] = 0;
    return true;
}
