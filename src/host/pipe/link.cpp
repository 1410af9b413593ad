// How the two ends of a pipe wait for each other: the link as one end sees
// it, a short adaptive spin, then a futex sleep in slices after each of which
// the peer's process is asked whether it still runs; the wake-ups, given only
// to an end that sleeps; and the watched DosSleep of a reader that polls for
// a full pipe.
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
constexpr long WATCH_SLICE_US = 250000;      // the longest a watched sleep lasts

thread_local uint16_t watched;               // noted by a peek, taken by the next DosSleep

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

// Spins until ready(), as long as it pays. The peer runs on another CPU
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
template <class F> bool spin_for(pipe_end *e, F ready, uint64_t cap = UINT64_MAX)
{
    if (ready())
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
            for (int i = 0; i < 16 && !(ok = ready()); i++)
                host_cpu_pause();
        } else {
            sched_yield();
            ok = ready();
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

// Sleeps on word (flag set to want while asleep) until ready() or the link
// ends; each slice that times out probes the peer. 0, HERR_BROKEN_PIPE when
// the link ended, or the code of a wait that the caller's limit or an
// interrupt ended.
template <class F>
uint16_t sleep_until(pipe_end *e, std::atomic<uint32_t> *word, std::atomic<uint32_t> *flag,
                     uint32_t want, F ready)
{
    auto arm = [&] { flag->store(want); };   // the notify's pair (see the top)
    auto gone = [&](bool probe) { return host_pipe_link(e, probe) != PIPE_UP ? HERR_BROKEN_PIPE : HERR_OK; };
    uint16_t rc = host_sleep_slices(word, PIPE_SLICE_US, arm, ready, gone);
    uint32_t w = want;
    flag->compare_exchange_strong(w, 0);
    return rc;
}
} // namespace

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

uint16_t host_pipe_wait_room(pipe_end *e)
{
    pipe_shm *s = e->shm;
    auto ready = [&] { return host_pipe_used(s) != PIPE_FULL || host_pipe_link(e, false) != PIPE_UP; };
    uint16_t rc = spin_for(e, ready) ? HERR_OK : sleep_until(e, &s->room_seq, &s->writer_asleep, 1, ready);
    return rc || host_pipe_link(e, false) == PIPE_UP ? rc : HERR_BROKEN_PIPE;
}

uint16_t host_pipe_wait_data(pipe_end *e)
{
    pipe_shm *s = e->shm;
    auto ready = [&] { return host_pipe_used(s) != 0 || host_pipe_link(e, false) != PIPE_UP; };
    if (spin_for(e, ready))
        return HERR_OK;
    return sleep_until(e, &s->data_seq, &s->reader_asleep, PIPE_WAIT_DATA, ready);
}

void host_pipe_notify_reader(pipe_shm *s, bool full)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);   // the sleeper's pair (see the top)
    uint32_t w = s->reader_asleep.load(std::memory_order_relaxed);
    if (w == PIPE_WAIT_NONE || (w == PIPE_WAIT_FULL && !full))
        return;
    if (s->reader_asleep.compare_exchange_strong(w, PIPE_WAIT_NONE)) {
        s->data_seq.fetch_add(1);
        host_wake(&s->data_seq, INT32_MAX);
    }
}

void host_pipe_notify_writer(pipe_shm *s)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);   // the sleeper's pair (see the top)
    if (s->writer_asleep.load(std::memory_order_relaxed) && s->writer_asleep.exchange(0)) {
        s->room_seq.fetch_add(1);
        host_wake(&s->room_seq, INT32_MAX);
    }
}

void host_pipe_beat(pipe_end *e)
{
    own_beat(e).store(host_now_ns(), std::memory_order_relaxed);
}

void host_pipe_watch(uint16_t h)
{
    watched = h;
}

void host_pipe_unwatch(void)
{
    watched = 0;
}

// DosSleep right after a peek that found a reader's pipe neither full nor
// ended: the reader's loop of short pauses can end only when the pipe fills
// or the writer goes, so the pause lasts until then (the writer wakes it),
// or a quarter of a second at most, after which the caller's next peek asks
// after the writer's process. A polling reader then costs a few host calls a
// second, not one every pause, and its program still gets control back.
bool host_pipe_sleep(uint32_t ms)
{
    uint16_t h = watched;
    watched = 0;
    pipe_end *e = h ? host_pipe_end(h) : nullptr;
    if (!e || !e->reads)
        return false;
    pipe_shm *s = e->shm;
    auto ready = [&] { return host_pipe_used(s) >= PIPE_FULL || host_pipe_link(e, false) != PIPE_UP; };
    if (spin_for(e, ready, (uint64_t)ms * 1000000u))
        return true;
    uint64_t end = host_now_ns() + WATCH_SLICE_US * 1000;
    for (;;) {
        uint32_t seq = s->data_seq.load();
        s->reader_asleep.store(PIPE_WAIT_FULL);
        std::atomic_thread_fence(std::memory_order_seq_cst);   // the notify's pair (see the top)
        uint64_t t = host_now_ns();
        if (ready() || t >= end || host_wait_over())
            break;                           // the caller's DosSleep reports a wait that is over
        host_wait(&s->data_seq, seq, (long)((end - t + 999) / 1000));
    }
    uint32_t w = PIPE_WAIT_FULL;
    s->reader_asleep.compare_exchange_strong(w, PIPE_WAIT_NONE);
    return true;
}
