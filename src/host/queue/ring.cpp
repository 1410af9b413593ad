// The element ring of a host queue: a bounded multi-writer, single-reader
// ring in the queue's shared memory. A writer reserves a cell by writing its
// token into the cell's control word, so a writer killed before publishing
// leaves a cell that names it, and the owner steps over it once that process
// is gone. The owner waits in three stages, each adapted to what worked last:
// a bounded spin, a few yields of the processor (enough when both processes
// share one core), then a futex sleep that writers end only when the owner
// says it sleeps; on a CPU that its yields found crowded, the sleep alone.
// Orderings: a writer stores the cell's data, then publishes its control
// word by a seq_cst compare-and-swap (a release); the owner loads the control
// word with acquire before it reads the data. The owner reads the data, then
// frees the cell for the next lap with a release store; a writer's acquire
// load and compare-and-swap of that word come before it writes the data
// again. The sleep is a store then a load on each side, all seq_cst: the
// owner stores sleeping and loads the cell, the writer publishes and loads
// sleeping; in the one order of seq_cst operations one load sees the other
// side's store. The tail (enq) and deq are hints: relaxed.
#include "host/process/process.h"
#include "host/queue/queue.h"
#include "host/core/wait.h"
#include <algorithm>
#include <sched.h>

namespace {
constexpr uint32_t SEQ_MASK = 0x7FFFFF;
constexpr uint64_t GIVEN_BIT = 1u << 23;
constexpr uint32_t SPIN_MIN_NS = 500, SPIN_MAX_NS = 50000;
constexpr uint32_t YIELD_MIN = 1, YIELD_MAX = 16;
constexpr uint32_t QUIET_WAITS = 64;     // waits that only sleep once the CPU was found crowded
constexpr uint32_t QUIET_LOOKS = QUE_CAP / 16;   // a writer's looks without a yield then: a ring
constexpr uint32_t QUIET_LEAD = 16;      // its lead before it yields then, in times its usual one
constexpr long SLEEP_EMPTY_US = 100000;  // re-check now and then: a writer may die before waking us
constexpr long SLEEP_PENDING_US = 1000;  // a reserved cell: see soon whether its writer lives
constexpr uint64_t PENDING_GRACE_NS = 200000;
constexpr uint64_t PENDING_LONG_NS = 10000000;   // then a stopped writer: look less often
constexpr uint64_t SPIN_LOOK_NS = 500;
constexpr uint32_t LONE_FAST = 8;        // lone waits in a row before the owner looks at once
constexpr uint32_t LONE_PROBE = 256;     // then one wait in so many looks slowly again
constexpr uint64_t SOUND_LOOK_NS = 400000000;    // a waiting owner checks the shared words this often
constexpr uint32_t AHEAD_BYTES = 262144; // a writer's lead over the owner before it yields: what the caches keep
constexpr uint32_t AHEAD_MIN = 16, AHEAD_MAX = 256;   // in elements

enum { CELL_EMPTY, CELL_PENDING, CELL_READY, CELL_OTHER };

// The shared tail moves once in TAIL_STEP reservations (a writer that
// reserves again starts from where it left off): a compare-and-swap a
// message saved. Behind it by less than TAIL_STEP, a writer steps over the
// cells reserved meanwhile, as it does behind a lagging tail.
constexpr uint32_t TAIL_STEP = 16;

// The owner's position is at most a little past pos: a cell there that
// reads as free for the next lap was read in this one, not damaged. (Its
// read came before the owner's note of its position, and our load of the
// cell saw the read: the note says pos at least.)
bool read_past(const que_hdr *q, uint32_t pos)
{
    return __atomic_load_n(&q->deq, __ATOMIC_RELAXED) - pos < 2 * TAIL_STEP;
}

// Moves the tail to at least to (a hint: only ever forward, within a lap).
void advance_tail(que_hdr *q, uint32_t to)
{
    uint32_t t = q->enq.load(std::memory_order_relaxed);
    while ((int32_t)(to - t) > 0 && (int32_t)(to - t) <= (int32_t)QUE_CAP
           && !q->enq.compare_exchange_weak(t, to, std::memory_order_relaxed)) {
    }
}

uint64_t pack(uint32_t pos, uint8_t prio, uint32_t tok, bool given = false)
{
    return (uint64_t)tok << 32 | (uint32_t)prio << 24 | (given ? GIVEN_BIT : 0) | (pos & SEQ_MASK);
}
uint32_t tok_of(uint64_t v) { return (uint32_t)(v >> 32); }

// seq minus pos, both taken modulo 2^23, as a signed number.
int32_t seq_diff(uint64_t v, uint32_t pos)
{
    return (int32_t)((((uint32_t)v & SEQ_MASK) - (pos & SEQ_MASK)) << 9) >> 9;
}

que_cell &cell_at(que_hdr *q, uint32_t pos) { return q->cell[pos % QUE_CAP]; }

// The control word of pos's cell as a state: a cell never written reads as
// free for its first lap (see queue.h). Compare-and-swap on the raw word.
uint64_t state_of(uint64_t raw, uint32_t pos) { return raw ? raw : pos % QUE_CAP; }

int cell_state(uint64_t v, uint32_t pos)
{
    int32_t d = seq_diff(v, pos);
    if (d == 1)
        return CELL_READY;
    if (d == 0)
        return tok_of(v) ? CELL_PENDING : CELL_EMPTY;
    return CELL_OTHER;
}

uint16_t code_of(uint32_t pos) { return (uint16_t)(0x8000 | (pos & 0x7FFF)); }

// How many elements of n bytes a writer may put ahead of the owner.
uint32_t ahead(uint32_t n)
{
    uint32_t k = AHEAD_BYTES / (n ? n : 1);
    return k < AHEAD_MIN ? AHEAD_MIN : k > AHEAD_MAX ? AHEAD_MAX : k;
}

// A writer's view of its CPU, from its yields to an owner beside it.
thread_local host_crowd put_crowd;
thread_local uint32_t put_quiet;         // looks left that yield only far ahead: crowded

// A writer far ahead of the owner on its CPU gives the CPU away. A yield
// that says the CPU is crowded (host_crowd_late) would cost a time slice of
// the programs beside us at each look: for the next QUIET_LOOKS looks the
// writer yields only QUIET_LEAD times as far ahead (within a quarter of the
// ring, and of what the arena holds of large messages), and the owner,
// asleep, runs once a publish wakes it.
void yield_to_owner(que_hdr *q, uint32_t pos, uint32_t n)
{
    uint32_t lead = pos - __atomic_load_n(&q->deq, __ATOMIC_RELAXED);
    if (put_quiet) {
        put_quiet--;
        if (lead < std::min(ahead(n) * QUIET_LEAD, QUE_CAP / 4))
            return;
    }
    uint64_t t = host_now_ns();
    sched_yield();
    bool caught = pos - __atomic_load_n(&q->deq, __ATOMIC_RELAXED) < lead;   // the owner read
    bool late = host_yield_late(t, host_now_ns());
    if (late && host_crowd_late(&put_crowd, caught))
        put_quiet = QUIET_LOOKS;
    else if (caught)
        host_crowd_paid(&put_crowd, late);
}

// Called after a publish by exchange, which orders it before this look.
void wake_owner(que_hdr *q)
{
    if (q->sleeping.load(std::memory_order_seq_cst) && q->sleeping.exchange(0)) {
        q->bell.fetch_add(1, std::memory_order_release);
        host_wake(&q->bell, 1);
    }
}

// Spins while the cell still reads v, for about ns, looking at it once
// every look ns: SPIN_LOOK_NS is soon enough to see a lone element at once,
// and seldom enough that a writer filling the line we watch (which each look
// takes away from it) still puts a few elements between two looks; 0 looks
// at every turn, for a peer that writes one element and waits for our reply.
// True when it changed.
bool spin(std::atomic<uint64_t> &ctl, uint64_t v, uint32_t ns, uint64_t look)
{
    uint64_t t = host_now_ns(), end = t + ns;
    for (;;) {
        if (ctl.load(std::memory_order_acquire) != v)
            return true;
        if (t >= end)
            return false;
        uint64_t next = t + look;
        do {
            host_cpu_pause();
            t = host_now_ns();
        } while (t < next);
    }
}

// The last writer runs on another processor, as far as we know: spinning
// can see its next element. A writer that shares ours cannot write while we
// spin, and every spin would be the writer's lost time.
bool writer_elsewhere(const que_hdr *q)
{
    return !host_cpu_shared(&q->writer_cpu, host_cpu_mine());
}

// After a wait that outlasted the spin: an element that came within the
// longest spin sets the budget to twice what it took, so that a reply merely
// slower than the budget is caught by the next spin; a longer wait halves
// it, so that an idle queue's owner does not burn its spin on every wait.
void fit_spin(que_wait *w, uint64_t t0, bool came)
{
    uint64_t took = host_now_ns() - t0;
    if (came && took <= SPIN_MAX_NS / 2)
        w->spin_ns = took * 2 > w->spin_ns ? (uint32_t)took * 2 : w->spin_ns;
    else if (took > SPIN_MAX_NS)
        w->spin_ns = w->spin_ns / 2 < SPIN_MIN_NS ? SPIN_MIN_NS : w->spin_ns / 2;
}

// How often a spin looks. Waits that each find one element (a round trip,
// or a writer slower than us) are seen at once; once a slow look finds more
// than one element behind the one it waited for, the writer streams, and the
// slow look lets it fill lines between our looks. A lone wait in LONE_PROBE
// looks slowly, so that a stream the fast look holds to one element a wait
// shows itself.
uint64_t spin_look(que_wait *w)
{
    w->lone = w->run ? 0 : w->lone + 1;
    w->run = 0;
    return w->lone >= LONE_FAST && w->lone % LONE_PROBE ? 0 : SPIN_LOOK_NS;
}

// Gives the processor away up to w->yields times while the cell reads v;
// true when it changed. A yield that says the CPU is crowded
// (host_crowd_late) ends them, and the next QUIET_WAITS waits go straight
// to sleep: each spin or yield would cost a time slice of the programs
// beside us, while a woken sleeper runs at once.
bool yield_for(std::atomic<uint64_t> &ctl, uint64_t v, que_wait *w)
{
    bool late = false;
    uint64_t t = host_now_ns();
    for (uint32_t i = 0; i < w->yields; i++) {
        sched_yield();
        bool came = ctl.load(std::memory_order_acquire) != v;
        uint64_t now = host_now_ns();
        if (host_yield_late(t, now)) {
            late = true;
            if (host_crowd_late(&w->crowd, came)) {
                w->quiet = QUIET_WAITS;
                return came;
            }
        }
        if (came) {
            w->yields = w->yields + 1 > YIELD_MAX ? YIELD_MAX : w->yields + 1;
            host_crowd_paid(&w->crowd, late);
            return true;
        }
        t = now;
    }
    w->yields = w->yields / 2 < YIELD_MIN ? YIELD_MIN : w->yields / 2;
    return false;
}

// One round of waiting for the cell to leave state v.
void wait_change(que_hdr *q, std::atomic<uint64_t> &ctl, uint64_t v, bool pending, que_wait *w)
{
    bool quiet = w->quiet != 0;
    if (quiet)
        w->quiet--;
    bool spun = !quiet && writer_elsewhere(q);
    uint64_t t0 = spun ? host_now_ns() : 0;
    if (spun && spin(ctl, v, w->spin_ns, spin_look(w))) {
        w->spin_ns = w->spin_ns * 2 > SPIN_MAX_NS ? SPIN_MAX_NS : w->spin_ns * 2;
        host_crowd_paid(&w->crowd, false);
        return;
    }
    if (!quiet && yield_for(ctl, v, w)) {
        if (spun)
            fit_spin(w, t0, true);
        return;
    }
    uint32_t b = q->bell.load(std::memory_order_acquire);
    q->sleeping.store(1, std::memory_order_seq_cst);   // say so before the last look
    if (ctl.load(std::memory_order_seq_cst) == v)
        host_wait(&q->bell, b, pending ? SLEEP_PENDING_US : SLEEP_EMPTY_US);
    q->sleeping.store(0, std::memory_order_relaxed);
    if (spun)
        fit_spin(w, t0, ctl.load(std::memory_order_acquire) != v);
}

void fill(const que_cell &c, uint64_t v, uint32_t pos, que_elem *out)
{
    uint64_t d = c.data.load(std::memory_order_relaxed);
    out->value = (uint32_t)d;
    out->request = (uint16_t)(d >> 32);
    out->length = (uint16_t)(d >> 48);
    out->pid = host_token_pid(tok_of(v));
    out->priority = (uint8_t)(v >> 24);
    out->given = (v & GIVEN_BIT) != 0;
    out->code = code_of(pos);
}

// The owner's processor, for writers that share it; renewed once in 16
// elements.
void note_cpu(que_hdr *q)
{
    host_cpu_note(&q->owner_cpu, host_cpu_mine());
}

// Frees the head cell for the next lap.
void consume(que_hdr *q, que_wait *w, uint32_t pos)
{
    if ((pos & 15) == 0)
        note_cpu(q);
    cell_at(q, pos).ctl.store(pack(pos + QUE_CAP, 0, 0), std::memory_order_release);
    w->deq = pos + 1;
    __atomic_store_n(&q->deq, pos + 1, __ATOMIC_RELAXED);   // for those who look at the queue
}

// Whether the words a waiting owner depends on still say what the queue
// makes of them. The closed word is 0 while the owner reads. The tail is
// within a lap of the owner's position, and it passes a position only once
// that cell is reserved or published; a tail ahead of an empty head cell is
// rewritten (seen twice, since the tail's store may show before the cell's).
// False: no write will ever reach this owner, so its read fails.
bool still_sound(const que_hdr *q, const que_wait *w, uint64_t head_ctl, bool *suspect)
{
    if (q->closed.load(std::memory_order_acquire) != 0)
        return false;
    auto ahead = (int32_t)(q->enq.load(std::memory_order_acquire) - w->deq);
    if (ahead > (int32_t)QUE_CAP || ahead < -(int32_t)QUE_CAP)
        return false;
    bool odd = ahead > 0 && cell_state(state_of(head_ctl, w->deq), w->deq) == CELL_EMPTY;
    bool twice = odd && *suspect;
    *suspect = odd;
    return !twice;
}

// A peek by code: the element after the one the code names.
uint16_t peek_after(que_hdr *q, const que_wait *w, uint16_t element, que_elem *out)
{
    uint32_t deq = w->deq, named = deq + ((element - deq) & 0x7FFF);
    uint64_t v = state_of(cell_at(q, named).ctl.load(std::memory_order_acquire), named);
    if (named - deq >= QUE_CAP || code_of(named) != element || cell_state(v, named) != CELL_READY)
        return HERR_QUE_ELEMENT_NOT_EXIST;
    v = state_of(cell_at(q, named + 1).ctl.load(std::memory_order_acquire), named + 1);
    if (cell_state(v, named + 1) != CELL_READY)
        return HERR_QUE_EMPTY;
    fill(cell_at(q, named + 1), v, named + 1, out);
    return HERR_OK;
}
} // namespace

void host_que_init(void *base, void *owner_token)
{
    auto *q = (que_hdr *)base;          // the cells are zeroes: each free for its first lap
    q->owner = *(const uint32_t *)owner_token;
}

uint16_t host_que_put(que_hdr *q, uint32_t me, const que_elem *e, std::atomic<uint32_t> *next)
{
    uint32_t pos = q->enq.load(std::memory_order_relaxed);
    // Where our last write left the tail, when that is ahead of the shared
    // tail: it moves only once in TAIL_STEP positions.
    uint32_t left = next->load(std::memory_order_relaxed);
    if (left - pos - 1 < TAIL_STEP)
        pos = left;
    // Far ahead of an owner on our CPU: it reads only once we yield, and
    // what is in flight meanwhile leaves the caches. (An owner elsewhere is
    // left alone: on a crowded CPU a yield can cost us a time slice.) Looked
    // at once in 16 elements, so that it costs a writer next to nothing, and
    // before the put, so that no yield comes between a publish and the
    // caller's next step.
    if ((pos & 15) == 15 && pos - __atomic_load_n(&q->deq, __ATOMIC_RELAXED) > ahead(e->length)
        && host_cpu_shared(&q->owner_cpu, host_cpu_mine()))
        yield_to_owner(q, pos, e->length);
    for (;;) {
        que_cell &c = cell_at(q, pos);
        uint64_t raw = c.ctl.load(std::memory_order_acquire), v = state_of(raw, pos);
        int32_t d = seq_diff(v, pos);
        if (d == 0 && tok_of(v) == 0) {
            if (!c.ctl.compare_exchange_strong(raw, pack(pos, 0, me), std::memory_order_acquire,
                                               std::memory_order_relaxed))
                continue;
            next->store(pos + 1, std::memory_order_relaxed);
            if (pos % TAIL_STEP == TAIL_STEP - 1)
                advance_tail(q, pos + 1);
            // On the tail's line, which the reservation just had: where the
            // owner's wait learns whether spinning can help. A hint, renewed
            // once in 8 positions: a writer moves between CPUs seldom.
            if ((pos & 7) == 0)
                host_cpu_note(&q->writer_cpu, host_cpu_mine());
            c.data.store(e->value | (uint64_t)e->request << 32 | (uint64_t)e->length << 48,
                         std::memory_order_relaxed);
            // From our reservation only: the owner may have stepped over
            // the cell, taking us for dead, and a store would undo that.
            uint64_t mine = pack(pos, 0, me);
            if (!c.ctl.compare_exchange_strong(mine, pack(pos + 1, e->priority, me, e->given),
                                               std::memory_order_seq_cst))
                return HERR_QUE_NO_MEMORY;
            __builtin_prefetch(&cell_at(q, pos + 1), 1);   // the next write's cell
            wake_owner(q);
            return HERR_OK;
        }
        // Taken, or read already (the tail lags by up to TAIL_STEP, the
        // owner may be just past it): on to the tail, or the next cell.
        if (d == 0 || d == 1 || (d == (int32_t)QUE_CAP && tok_of(v) == 0 && read_past(q, pos))) {
            uint32_t t = q->enq.load(std::memory_order_relaxed);
            if ((int32_t)(t - (pos + 1)) > 0)
                pos = t;
            else
                advance_tail(q, ++pos);
            continue;
        }
        uint32_t now = q->enq.load(std::memory_order_relaxed);
        if (now == pos) {
            // The last lap's element, published or still being written, is
            // a full ring; any other sequence number here is damage.
            if (d == 1 - (int32_t)QUE_CAP || d == -(int32_t)QUE_CAP)
                return HERR_QUE_NO_MEMORY;
            return HERR_BAD_FORMAT;
        }
        pos = now;
    }
}

uint32_t host_que_tail(const que_hdr *q)
{
    auto *qq = const_cast<que_hdr *>(q);
    uint32_t t = q->enq.load(std::memory_order_relaxed), deq = __atomic_load_n(&q->deq, __ATOMIC_RELAXED);
    if ((int32_t)(deq - t) > 0)
        t = deq;
    for (uint32_t n = 0; n < 2 * TAIL_STEP; n++, t++) {
        int st = cell_state(state_of(cell_at(qq, t).ctl.load(std::memory_order_acquire), t), t);
        if (st != CELL_PENDING && st != CELL_READY)
            break;
    }
    return t;
}

void host_que_each_unread(que_hdr *q, const que_wait *w, void (*fn)(const que_elem *e))
{
    for (uint32_t pos = w->deq, n = 0; n < QUE_CAP; pos++, n++) {
        const que_cell &c = cell_at(q, pos);
        uint64_t v = state_of(c.ctl.load(std::memory_order_seq_cst), pos);
        int st = cell_state(v, pos);
        if (st == CELL_EMPTY || st == CELL_OTHER)
            return;
        if (st == CELL_READY) {
            que_elem e;
            fill(c, v, pos, &e);
            fn(&e);
        }
    }
}

namespace {
// Everything but a read that finds the head published: peeks by code,
// waits, writers that died, damage.
[[gnu::noinline]] uint16_t get_slow(que_hdr *q, uint16_t element, bool nowait, bool remove,
                                    que_wait *w, que_elem *out)
{
    if (element && !remove)
        return peek_after(q, w, element, out);
    uint64_t pending_since = 0, looked = 0;   // read the clock only once we wait
    bool long_pending = false, suspect = false;
    for (;;) {
        uint32_t pos = w->deq;
        que_cell &c = cell_at(q, pos);
        uint64_t raw = c.ctl.load(std::memory_order_acquire), v = state_of(raw, pos);
        int st = cell_state(v, pos);
        if (st == CELL_READY) {
            if (element && element != code_of(pos))
                return HERR_QUE_ELEMENT_NOT_EXIST;
            fill(c, v, pos, out);
            if (remove)
                consume(q, w, pos);
            return HERR_OK;
        }
        if (st == CELL_OTHER)
            return HERR_BAD_FORMAT;      // not a state this layout makes
        if (element)
            return HERR_QUE_ELEMENT_NOT_EXIST;
        if (st == CELL_PENDING) {
            uint64_t now = host_now_ns();
            if (!pending_since)
                pending_since = now;
            if ((nowait || now - pending_since >= PENDING_GRACE_NS) && !host_proc_alive(tok_of(v))) {
                consume(q, w, pos);      // its writer died before publishing
                pending_since = 0;
                continue;
            }
            long_pending = now - pending_since >= PENDING_LONG_NS;
        }
        if (nowait)
            return HERR_QUE_EMPTY;
        if (uint64_t now = host_now_ns(); !looked) {
            looked = now;
        } else if (now - looked >= SOUND_LOOK_NS) {
            if (!still_sound(q, w, raw, &suspect))
                return HERR_BAD_FORMAT;
            looked = now;
        }
        if (uint16_t rc = host_wait_over())
            return rc;                   // the caller's limit, or an interrupt
        wait_change(q, c.ctl, raw, st == CELL_PENDING && !long_pending, w);
    }
}
} // namespace

uint16_t host_que_get(que_hdr *q, uint16_t element, bool nowait, bool remove, que_wait *w,
                      que_elem *out)
{
    if (!element && remove) {            // the common read, kept small: the head is there
        uint32_t pos = w->deq;
        que_cell &c = cell_at(q, pos);
        uint64_t v = state_of(c.ctl.load(std::memory_order_acquire), pos);
        if (cell_state(v, pos) == CELL_READY) {
            fill(c, v, pos, out);
            consume(q, w, pos);
            w->run++;
            return HERR_OK;
        }
    }
    return get_slow(q, element, nowait, remove, w, out);
}
