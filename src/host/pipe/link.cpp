// How the two ends of a pipe wait for each other: the link as one end sees
// it, a short adaptive spin, then a futex sleep in slices after each of which
// the peer's process is asked whether it still runs. The waits and wake-ups
// of each side are in write.cpp and read.cpp, the watched sleep in watch.cpp.
// A sleep and its wake-up are a store then a load on each side: the sleeper
// stores its flag (reader_asleep, writer_asleep), the waker its count (head, tail); each then
// passes a seq_cst fence and loads the other's word. The two fences are
// ordered one way or the other, so the sleeper sees the count or the waker
// sees the flag; acquire and release alone let both loads pass the stores
// (arm64 with RCpc loads, POWER), and the sleeper would wait out a slice.
// The thread sanitizer models no fences and warns at these four (-Wtsan);
// nothing it checks rests on them: the ring's bytes are ordered by head and
// tail alone, and a missed wake-up is not a race it looks for.
// client_in against gen (enter, and the disconnect in server.cpp) is the same
// pattern in seq_cst read-modify-writes and loads.
#include "host/process/process.h"
#include "host/pipe/pipe.h"
#include "host/core/wait.h"
#include "frame/host.h"
#include <algorithm>
#include <sched.h>

namespace {
constexpr uint32_t SPIN_MAX_NS = 40000;      // a wake-up costs some 15 us here
constexpr uint32_t SPIN_MIN_NS = 2000;
constexpr uint32_t SPIN_PROBE = 64;          // sleeps between tries once spins stopped paying
constexpr uint64_t STALL_NS = 2000;          // a peer count still this long: not copying
constexpr int64_t LIVE_NS = 20000;           // a peer seen this lately in a call or spin still runs
constexpr uint64_t TURN_NS = 2000;           // the most one turn of the spin counts
constexpr uint64_t WALL_MAX_NS = 1000000;    // the longest a spin lasts, yields included

// True when the other end last waited on the CPU we run on: it cannot make
// progress while we spin here.
bool peer_here(pipe_end *e)
{
    pipe_shm *s = e->shm;
    uint32_t cpu = host_cpu_mine();
    host_cpu_note(e->reads ? &s->reader_cpu : &s->writer_cpu, cpu);
    return host_cpu_shared(e->reads ? &s->writer_cpu : &s->reader_cpu, cpu);
}

// The count the other end moves (the writer's head for a reader, the
// reader's tail for a writer) and the clocks the two ends leave as they
// spin and as they leave a read or a write.
uint64_t peer_count(const pipe_end *e)
{
    return (e->reads ? e->shm->head : e->shm->tail).load(std::memory_order_relaxed);
}

std::atomic<uint64_t> &own_beat(pipe_end *e) { return e->reads ? e->shm->reader_beat : e->shm->writer_beat; }
std::atomic<uint64_t> &peer_beat(pipe_end *e) { return e->reads ? e->shm->writer_beat : e->shm->reader_beat; }
} // namespace

// Spins until ready(e), as long as it pays. The peer runs on another CPU
// while its count moves or its clock is under LIVE_NS old (between two
// calls a writer fills its buffer): then we pause and look again, for as
// long as that lasts (up to WALL_MAX_NS). A peer that shows neither was
// preempted, shares our CPU or works elsewhere: each turn then yields, so
// that whatever else is runnable here, the peer included, goes first and
// the CPU does not fall idle; those turns spend the budget, a yield that
// came back late counting as one short turn. A spin that pays doubles the
// budget, one that does not halves it, down to none, with an occasional
// probe; a running peer is waited for whatever the budget. A yield that
// says the CPU is crowded (host_crowd_late) ends the spin, and the budget
// goes to none: the end sleeps, and a woken sleeper runs at once.
bool host_pipe_spin_for(pipe_end *e, bool (*ready)(pipe_end *), uint64_t cap)
{
    if (ready(e))
        return true;
    bool here = peer_here(e);
    pipe_spin *sp = &e->spin;
    uint32_t b = sp->budget;
    if (b == 0 && ++sp->probe >= SPIN_PROBE) {
        sp->probe = 0;
        b = SPIN_MIN_NS;
    }
    uint64_t t0 = host_now_ns(), last = t0, moved = t0, spent = 0, seen = peer_count(e);
    uint64_t wall = std::min(cap, WALL_MAX_NS);
    std::atomic<uint64_t> &beat = own_beat(e);
    bool ok = false, crowded = false, late = false;
    for (;;) {
        beat.store(last, std::memory_order_relaxed);
        auto beat_age = (int64_t)(last - peer_beat(e).load(std::memory_order_relaxed));
        bool live = !here && (last - moved < STALL_NS || beat_age < LIVE_NS);
        if (!live && spent >= b)
            break;
        uint64_t t = 0;
        if (live) {
            for (int i = 0; i < 16 && !(ok = ready(e)); i++)
                host_cpu_pause();
        } else {
            sched_yield();
            ok = ready(e);
            t = host_now_ns();
            if (host_yield_late(last, t)) {
                late = true;
                crowded = host_crowd_late(&sp->crowd, ok);
            }
        }
        if (ok || crowded)
            break;
        if (live)
            t = host_now_ns();
        else
            spent += std::min(t - last, TURN_NS);
        uint64_t c = peer_count(e);
        last = t;
        if (c != seen) {
            seen = c;
            moved = t;
        }
        if (t - t0 >= wall)
            break;
    }
    if (crowded) {
        sp->budget = 0;
        sp->probe = 0;
    } else if (ok) {
        sp->budget = std::clamp<uint32_t>(b * 2, SPIN_MIN_NS, SPIN_MAX_NS);
        host_crowd_paid(&sp->crowd, late);
    } else
        sp->budget = b / 2 >= SPIN_MIN_NS ? b / 2 : 0;
    return ok;
}

// Sleeps on word (flag set to want while asleep) until ready(e) or the link
// ends; each slice that times out probes the peer. 0, HERR_BROKEN_PIPE when
// the link ended, or the code of a wait that the caller's limit or an
// interrupt ended.
uint16_t host_pipe_sleep_until(pipe_end *e, std::atomic<uint32_t> *word, std::atomic<uint32_t> *flag,
                               uint32_t want, bool (*ready)(pipe_end *))
{
    auto arm = [&] { flag->store(want); };   // the notify's pair (see the top)
    auto met = [&] { return ready(e); };
    auto gone = [&](bool probe) { return host_pipe_link(e, probe) != PIPE_UP ? HERR_BROKEN_PIPE : HERR_OK; };
    uint16_t rc = host_sleep_slices(word, PIPE_SLICE_US, arm, met, gone);
    uint32_t w = want;
    flag->compare_exchange_strong(w, 0);
    return rc;
}

pipe_link host_pipe_link(pipe_end *e, bool probe)
{
    pipe_shm *s = e->shm;
    if (probe)
        e->checked = host_now_ns();
    uint32_t peer = e->peer;
    if (e->server) {
        uint32_t st = s->state.load(std::memory_order_acquire);
        if (st == NP_CLOSING)
            return PIPE_ENDED;
        if (st != NP_CONNECTED)
            return PIPE_NONE;
        peer = s->client.load();
    } else if (s->gen.load(std::memory_order_acquire) != e->gen || s->server.load() == 0
               || s->drain.load()) {
        return PIPE_ENDED;
    }
    if (e->dead && e->dead == peer)
        return PIPE_ENDED;                   // a dead peer stays dead: remember it
    if (probe && !host_proc_alive(peer)) {
        e->dead = peer;
        return PIPE_ENDED;
    }
    return PIPE_UP;
}

bool host_pipe_enter(pipe_end *e)
{
    if (e->server)
        return true;
    pipe_shm *s = e->shm;
    for (;;) {
        uint32_t cur = 0;
        if (s->client_in.compare_exchange_strong(cur, e->gen) || cur == e->gen)
            break;
        if (s->gen.load() != e->gen)
            return false;
        // Left by a client that was dropped: it never touches the ring again.
        s->client_in.compare_exchange_strong(cur, 0);
    }
    if (s->gen.load() != e->gen) {
        host_pipe_leave(e);
        return false;
    }
    return true;
}

void host_pipe_leave(pipe_end *e)
{
    if (e->server)
        return;
    uint32_t g = e->gen;
    e->shm->client_in.compare_exchange_strong(g, 0);
}

void host_pipe_spin_init(pipe_spin *sp)
{
    sp->budget = SPIN_MAX_NS;
    sp->probe = 0;
    host_crowd_init(&sp->crowd);
}

void host_pipe_beat(pipe_end *e)
{
    own_beat(e).store(host_now_ns(), std::memory_order_relaxed);
}
