// The segment arena (see arena.h). Layout: header, the blocks' hold words,
// an index of the blocks in use, then each class's data. The hold word of a
// block is the only truth about it: allocating, giving and freeing are each
// one atomic step on it (a compare-and-swap, or a store where no other
// process may write the word: see lo_half), so a kill at any instruction
// leaves a block either free or held, never both and never neither. The
// index is a hint that finds a free block in a few loads: one bit per block
// (set: in use) and one bit per index word (set: all 64 in use). A process
// killed between its step on a hold word and its step on the index leaves a
// wrong bit, which costs no block: a bit clear on a held block is set by the
// claim that fails on it, a bit set on a free block is cleared by the next
// reclaim (at a process's attach, and at most every 10 ms while allocations
// fail), which rebuilds the index from the hold words.
// Orderings: every change of a hold word is an acq_rel compare-and-swap or
// a release store. A claim acquires what the free before it released, so
// the last holder's reads and writes of the block come before the new
// holder's; a giver writes the block, then gives (release), and the receiver
// loads the hold word with acquire (host_arena_addr) before it reads, as it
// also does the queue element that carried the selector. The index is only
// a hint: relaxed loads, since a wrong bit costs a failed claim, never a block.
// Each thread keeps the blocks it freed last, per class, in a small ring of
// its own (tcache): its free marks its half of the hold word CACHED instead
// of clearing it, and once no other holder remains the block counts as free
// (census, classes, reclaim) but stays out of the index, so that the thread's
// next allocation takes it back with one compare-and-swap and the shared
// index is not touched on the queue's road. A CACHED half is no hold: anyone
// may take such a block by compare-and-swap (a reclaim frees it, a give
// replaces it), so a ring entry is only a guess that the owner checks.
#include "host/seg/arena.h"
#include "host/process/process.h"
#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <pthread.h>

namespace {
constexpr uint16_t ARENA_VERSION = 5;
constexpr unsigned NCLASS = 6;
constexpr uint32_t CLS_SIZE[NCLASS] = {64, 256, 1024, 4096, 16384, 65536};
constexpr uint32_t CLS_COUNT[NCLASS] = {8192, 2048, 2048, 1024, 1024, 1024};
constexpr uint64_t RECLAIM_GAP_NS = 10000000;   // pressure reclaims: 10 ms apart
constexpr uint64_t DATA_BYTES = 8192ull * 64 + 2048ull * 256 + 2048ull * 1024 + 1024ull * 4096
                                + 1024ull * 16384 + 1024ull * 65536;
constexpr unsigned NUSED_WORDS = HOST_ARENA_BLOCKS / 64;     // bit b - 1: block b
constexpr unsigned NFULL_WORDS = (NUSED_WORDS + 63) / 64;
constexpr unsigned INDEX_TRIES = 8;     // stale bits stepped over before giving up
// In a low half: the token's hold was freed, the block waits in that
// thread's cache. A token's pid is at most 4096, so bit 15 is never a token's.
constexpr uint32_t CACHED = 0x8000;
static_assert(HOST_MAX_PROCS < CACHED);
constexpr uint64_t LO_HALF = 0xFFFFFFFF, HI_HALF = ~LO_HALF;
constexpr unsigned TC_SLOTS = 256;      // blocks a thread keeps back, per class
// Classes whose blocks a thread keeps (up to 4 KiB): for larger ones the
// copies outweigh the index, and blocks kept in order of freeing are colder
// than those the index hands out again.
constexpr unsigned KEEP_CLASSES = 4;
// A cache line holds 8 hold words; block b's word is the (b / 8)th of
// column b % 8, so neighbours (a writer's next block beside the one its
// reader frees) never share a line.
constexpr unsigned HOLD_ROW = 2048;     // a power of two: a shift and an or
constexpr unsigned HOLD_SLOTS = 8 * HOLD_ROW;
static_assert(HOST_ARENA_BLOCKS / 8 < HOLD_ROW);

struct arena_hdr {
    host_objhdr obj;
    uint32_t nblocks;                    // HOST_ARENA_BLOCKS, checked on attach
    uint32_t nclass;
    // Holders of each block: two tokens, low and high half, 0 = none. Block
    // 0 is unused: selector 0x8000 names no block. Spread (see hold_of) so
    // that blocks taken one after another have their words on other lines.
    alignas(64) std::atomic<uint64_t> hold[HOLD_SLOTS];
    // The index (a hint, see above): a set bit of used is a block in use, a
    // set bit of full a word of used with all its bits set.
    alignas(64) std::atomic<uint64_t> used[NUSED_WORDS];
    alignas(64) std::atomic<uint64_t> full[NFULL_WORDS];
};

struct class_table {
    uint32_t first[NCLASS + 1];          // first block number of each class
    uint64_t offset[NCLASS + 1];         // first data byte of each class; [NCLASS]: arena size
};

constexpr class_table make_table(void)
{
    class_table t = {};
    t.first[0] = 1;
    t.offset[0] = (sizeof(arena_hdr) + 0xFFFF) & ~uint64_t(0xFFFF);
    for (unsigned k = 0; k < NCLASS; k++) {
        t.first[k + 1] = t.first[k] + CLS_COUNT[k];
        t.offset[k + 1] = t.offset[k] + (uint64_t)CLS_SIZE[k] * CLS_COUNT[k];
    }
    return t;
}

constexpr class_table TABLE = make_table();
constexpr uint64_t ARENA_SIZE = TABLE.offset[NCLASS];
static_assert(ARENA_SIZE - TABLE.offset[0] == DATA_BYTES);
static_assert(TABLE.offset[0] % HOST_SEG_MAX == 0);
static_assert(TABLE.first[NCLASS] == HOST_ARENA_BLOCKS + 1);
static_assert(CLS_SIZE[NCLASS - 1] == HOST_SEG_MAX);
static_assert(HOST_ARENA_BLOCKS % 64 == 0);
constexpr bool classes_on_words(void)
{
    for (unsigned k = 0; k <= NCLASS; k++)
        if ((TABLE.first[k] - 1) % 64)
            return false;
    return true;
}
static_assert(classes_on_words(), "no index word spans two classes");

std::atomic<arena_hdr *> arena;
std::atomic<uint32_t> arena_me;         // our token once attached: every call's first look
host_obj arena_obj = {-1, nullptr, 0, ""};
std::mutex attach_mu;
std::atomic<uint64_t> last_reclaim;
std::mutex reclaim_mu;

uint32_t lo(uint64_t v) { return (uint32_t)v; }
uint32_t hi(uint64_t v) { return (uint32_t)(v >> 32); }

// Whether the hold word v names t as a holder (a CACHED half names nobody).
bool holds(uint64_t v, uint32_t t) { return lo(v) == t || hi(v) == t; }

// Whether me and token both hold v; a block given to oneself is held twice.
bool held_by_both(uint64_t v, uint32_t me, uint32_t token)
{
    return token == me ? lo(v) == me && hi(v) == me : holds(v, me) && holds(v, token);
}
// Someone holds the block: a CACHED low half is no hold (CACHED is only
// ever set in the low half).
bool in_use(uint64_t v) { return hi(v) || (lo(v) && !(lo(v) & CACHED)); }

unsigned class_of_size(uint32_t size)
{
    unsigned k = 0;
    while (k < NCLASS - 1 && CLS_SIZE[k] < size)
        k++;
    return k;
}

// Every class starts on a multiple of 1024 blocks: the class of block b is
// an entry of a table by (b - 1) / 1024.
constexpr unsigned CLS_STEP = 1024;
struct step_table {
    uint8_t cls[HOST_ARENA_BLOCKS / CLS_STEP];
};
constexpr step_table make_steps(void)
{
    step_table t = {};
    for (unsigned i = 0; i < HOST_ARENA_BLOCKS / CLS_STEP; i++)
        while (t.cls[i] < NCLASS - 1 && i * CLS_STEP + 1 >= TABLE.first[t.cls[i] + 1])
            t.cls[i]++;
    return t;
}
constexpr step_table STEPS = make_steps();
constexpr bool classes_on_steps(void)
{
    for (unsigned k = 0; k <= NCLASS; k++)
        if ((TABLE.first[k] - 1) % CLS_STEP)
            return false;
    return true;
}
static_assert(classes_on_steps(), "a step of the table spans no two classes");

unsigned class_of_block(uint32_t b) { return STEPS.cls[(b - 1) / CLS_STEP]; }

// Block number of a selector, 0 when it names no block.
uint32_t block_of(uint16_t sel)
{
    uint32_t b = sel & ~HOST_SEL_GIVEN;
    return (sel & HOST_SEL_GIVEN) && b >= 1 && b <= HOST_ARENA_BLOCKS ? b : 0;
}

void *block_addr(arena_hdr *a, uint32_t b)
{
    unsigned k = class_of_block(b);
    return (char *)a + TABLE.offset[k] + (uint64_t)(b - TABLE.first[k]) * CLS_SIZE[k];
}

std::atomic<uint64_t> &hold_of(arena_hdr *a, uint32_t b)
{
    return a->hold[(b & 7) * HOLD_ROW | b >> 3];
}

// The low half of a hold word as a word of its own. No other process writes
// a half that a live holder holds, unless it is kept (CACHED): a claim wants
// the word 0, a reclaim a dead or kept half, a give or free a hold of its
// own. So the giver of a block it holds alone stores the whole word, and a
// giver that keeps its block back marks its own half, each with one plain
// store that any compare-and-swap on the word sees; this saves the queue's
// road a locked instruction each. (The one holder that could race such a
// store is another thread of the same process giving or freeing the same
// selector at the same instant, which no caller may do.)
static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);
std::atomic<uint32_t> &lo_half(std::atomic<uint64_t> &w)
{
    constexpr bool little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    return reinterpret_cast<std::atomic<uint32_t> *>(&w)[little ? 0 : 1];
}

void init(void *base, void *)
{
    auto *a = (arena_hdr *)base;        // the segment is zeroes: every block free
    a->nblocks = HOST_ARENA_BLOCKS;
    a->nclass = NCLASS;
}

bool claim(arena_hdr *a, uint32_t b, uint32_t me)
{
    uint64_t free_word = 0;
    return hold_of(a, b).compare_exchange_strong(free_word, me, std::memory_order_acq_rel,
                                                  std::memory_order_relaxed);
}

// The first index word of class k's range.
unsigned word_lo(unsigned k) { return (TABLE.first[k] - 1) / 64; }

void note_full(arena_hdr *a, unsigned w)
{
    a->full[w / 64].fetch_or(1ull << (w % 64));
    // A block freed meanwhile may have found the bit still clear: look again,
    // so that a word is not left marked full with a free block in it.
    if (a->used[w].load() != ~0ull)
        a->full[w / 64].fetch_and(~(1ull << (w % 64)));
}

void mark_used(arena_hdr *a, uint32_t b)
{
    unsigned w = (b - 1) / 64;
    uint64_t bit = 1ull << ((b - 1) % 64);
    if ((a->used[w].fetch_or(bit) | bit) == ~0ull)
        note_full(a, w);
}

__attribute__((noinline)) void mark_free(arena_hdr *a, uint32_t b)
{
    unsigned w = (b - 1) / 64;
    uint64_t wbit = 1ull << (w % 64);
    uint64_t old = a->used[w].fetch_and(~(1ull << ((b - 1) % 64)));
    if (old == ~0ull || (a->full[w / 64].load(std::memory_order_relaxed) & wbit))
        a->full[w / 64].fetch_and(~wbit);
}

// A clear bit of class k's index, 0 when the index shows none. The search
// starts at a word of the class chosen by our pid, so that processes
// allocating at once mostly try different words, and takes the first clear
// bit from there round the class: the blocks freed last, still in the
// caches, are taken again first.
uint32_t index_next(arena_hdr *a, unsigned k)
{
    unsigned lo = word_lo(k), n = word_lo(k + 1) - lo;
    unsigned w = lo + (host_self_pid() * 37u) % n;
    for (unsigned i = 0; i < n; i++, w = w + 1 == lo + n ? lo : w + 1) {
        uint64_t avail = ~a->used[w].load(std::memory_order_relaxed);
        if (avail)
            return w * 64 + (unsigned)__builtin_ctzll(avail) + 1;
    }
    return 0;
}

// Claims a block through the index: its bit is set before the claim, so a
// failed claim leaves the bit of a block that is in use.
uint32_t take_indexed(arena_hdr *a, unsigned k, uint32_t me)
{
    for (unsigned i = 0; i < INDEX_TRIES; i++) {
        uint32_t b = index_next(a, k);
        if (!b)
            return 0;
        mark_used(a, b);
        if (claim(a, b, me))
            return b;
    }
    return 0;
}

// Sets class k's index from its hold words. Marks made meanwhile may be
// lost, which costs a failed claim or waits for the next reclaim, never a
// block.
void index_rebuild(arena_hdr *a, unsigned k)
{
    for (unsigned w = word_lo(k); w < word_lo(k + 1); w++) {
        uint64_t u = 0;
        for (unsigned i = 0; i < 64; i++)
            u |= (uint64_t)(hold_of(a, w * 64 + i + 1).load(std::memory_order_relaxed) != 0) << i;
        a->used[w].store(u, std::memory_order_relaxed);
        if (u == ~0ull)
            note_full(a, w);
        else
            a->full[w / 64].fetch_and(~(1ull << (w % 64)));
    }
}

// The smallest class that fits first, larger ones after.
uint32_t take(arena_hdr *a, unsigned k0, uint32_t me)
{
    for (unsigned k = k0; k < NCLASS; k++)
        if (uint32_t b = take_indexed(a, k, me))
            return b;
    return 0;
}

// Liveness answers for one reclaim pass, by host pid.
struct live_cache {
    uint32_t token[HOST_MAX_PROCS + 1];
    bool alive[HOST_MAX_PROCS + 1];
};
live_cache cache;

bool alive(uint32_t t)
{
    uint16_t pid = host_token_pid(t);
    if (pid == 0 || pid > HOST_MAX_PROCS)
        return false;
    if (cache.token[pid] != t) {
        cache.token[pid] = t;
        cache.alive[pid] = host_proc_alive(t);
    }
    return cache.alive[pid];
}

// Clears the halves of b held by ended processes; true when b became free.
bool reclaim_block(arena_hdr *a, uint32_t b)
{
    std::atomic<uint64_t> &w = hold_of(a, b);
    uint64_t v = w.load(std::memory_order_acquire);
    while (v) {
        uint64_t keep = v;
        // A cached block goes back to everyone: a live thread's ring finds
        // it gone and takes another from the index.
        if (lo(v) && ((lo(v) & CACHED) || !alive(lo(v))))
            keep &= HI_HALF;
        if (hi(v) && !alive(hi(v)))
            keep &= LO_HALF;
        if (keep == v)
            return false;
        if (w.compare_exchange_weak(v, keep, std::memory_order_acq_rel, std::memory_order_acquire)) {
            if (keep == 0)
                mark_free(a, b);
            return keep == 0 && in_use(v);   // a cached block was free already
        }
    }
    return false;
}

// mapped's first use in a process (or a forked child): attach, learn the token.
__attribute__((noinline)) arena_hdr *mapped_slow(uint32_t *me)
{
    arena_hdr *a = arena.load(std::memory_order_acquire);
    if ((!a || !host_self_pid()) && host_arena_attach() == HERR_OK)
        a = arena.load(std::memory_order_acquire);
    *me = host_self_token();
    if (!host_self_pid())
        return nullptr;
    if (a)
        arena_me.store(*me, std::memory_order_relaxed);
    return a;
}

// The arena, attached if need be, and the caller's token. Null when either
// cannot be had (a forked child inherits the attachment but not the token).
inline arena_hdr *mapped(uint32_t *me)
{
    arena_hdr *a = arena.load(std::memory_order_acquire);
    if (a && (*me = arena_me.load(std::memory_order_relaxed)))
        return a;                        // a token changes only in a forked child
    return mapped_slow(me);
}

// The blocks this thread freed, oldest first, per class: a ring of
// TC_SLOTS with free-running 8-bit ends (one slot stays empty). Made at the
// thread's first free; a thread that ends gives back what its rings still
// name (the key's destructor). The pointer alone is thread-local, in the
// initial-exec model, so that reaching it costs one load, not a call.
struct tcache {
    uint16_t ring[NCLASS][TC_SLOTS];
    uint8_t head[NCLASS];
    uint8_t tail[NCLASS];
};
static_assert(TC_SLOTS == 256, "the ends wrap by themselves");
__attribute__((tls_model("initial-exec"))) thread_local tcache *tc;
pthread_key_t tc_key;
pthread_once_t tc_once = PTHREAD_ONCE_INIT;
tcache *tc_make(void);

// Turns our cached claim of b into nothing: free once no holder remains.
// A claim that is no longer there (taken by a reclaim or a give) costs nothing.
__attribute__((noinline)) void uncache(arena_hdr *a, uint32_t b, uint32_t me)
{
    std::atomic<uint64_t> &w = hold_of(a, b);
    uint64_t v = w.load(std::memory_order_relaxed);
    while (lo(v) == (me | CACHED)) {
        if (w.compare_exchange_weak(v, v & HI_HALF, std::memory_order_acq_rel,
                                    std::memory_order_relaxed)) {
            if (hi(v) == 0)
                mark_free(a, b);
            return;
        }
    }
}

// Room in this thread's ring of class k (made at its first free). A full
// ring is one whose reader is far behind: the block is then freed plainly,
// in the same step, rather than one more kept and an older one let go.
bool tc_room(unsigned k)
{
    if (!tc && !(tc = tc_make()))
        return false;
    return (uint8_t)(tc->tail[k] + 1) != tc->head[k];
}

// Notes b, whose low half we just made CACHED, after tc_room said yes.
void tc_push(unsigned k, uint32_t b)
{
    tc->ring[k][tc->tail[k]++] = (uint16_t)b;
}

// The oldest block of class k this thread freed, once nobody else holds it.
// The load first: while the reader still holds it the line stays shared.
uint32_t tc_take(arena_hdr *a, unsigned k, uint32_t me)
{
    if (!tc)
        return 0;
    tcache &t = *tc;
    while (t.head[k] != t.tail[k]) {
        uint32_t b = t.ring[k][t.head[k]];
        uint64_t v = hold_of(a, b).load(std::memory_order_relaxed);
        if (v == (me | CACHED)
            && hold_of(a, b).compare_exchange_strong(v, me, std::memory_order_acq_rel,
                                                  std::memory_order_relaxed)) {
            t.head[k]++;
            return b;
        }
        if (lo(v) == (me | CACHED))
            return 0;                    // still held by its reader: keep it for later
        t.head[k]++;                     // no longer ours
    }
    return 0;
}

void tc_flush(tcache *c, arena_hdr *a, uint32_t me)
{
    if (!c)
        return;
    tcache &t = *c;
    for (unsigned k = 0; k < NCLASS; k++)
        for (; t.head[k] != t.tail[k]; t.head[k]++)
            if (a && me)
                uncache(a, t.ring[k][t.head[k]], me);
}

void tc_end(void *c)
{
    tc_flush((tcache *)c, arena.load(std::memory_order_acquire),
             arena_me.load(std::memory_order_relaxed));
    free(c);
}

void tc_key_make(void)
{
    if (pthread_key_create(&tc_key, tc_end))
        tc_key = (pthread_key_t)-1;
}

// This thread's rings, zeroed; null when they cannot be had (a thread
// without them frees as before).
__attribute__((noinline)) tcache *tc_make(void)
{
    pthread_once(&tc_once, tc_key_make);
    if (tc_key == (pthread_key_t)-1)
        return nullptr;
    auto *c = (tcache *)calloc(1, sizeof(tcache));
    if (c && pthread_setspecific(tc_key, c)) {
        free(c);
        return nullptr;
    }
    return c;
}

uint16_t attach_locked(void)
{
    host_obj o = {-1, nullptr, 0, ""};
    uint16_t rc = host_nslock_take();
    if (!rc)
        rc = host_obj_open(HOST_KIND_ARENA, ARENA_VERSION, "\\SEG\\ARENA", &o);
    if (rc == HERR_FILE_NOT_FOUND)
        rc = host_obj_create(HOST_KIND_ARENA, ARENA_VERSION, "\\SEG\\ARENA", ARENA_SIZE, init,
                             nullptr, &o);
    host_nslock_release();
    if (rc)
        return rc;
    auto *a = (arena_hdr *)o.base;
    if (o.size != ARENA_SIZE || a->nblocks != HOST_ARENA_BLOCKS || a->nclass != NCLASS) {
        host_obj_close(&o);
        return HERR_BAD_FORMAT;
    }
    arena_obj = o;
    arena.store(a, std::memory_order_release);
    return HERR_OK;
}
} // namespace

void host_arena_forget(void)
{
    // A forked child holds no block (its token is new) and must not keep
    // the parent's hold on the file either: it attaches the arena afresh when
    // it asks for a segment.
    if (arena_obj.base)
        host_obj_close(&arena_obj);
    arena.store(nullptr, std::memory_order_relaxed);
    arena_me.store(0, std::memory_order_relaxed);
    tc_flush(tc, nullptr, 0);           // the parent's claims, not ours
    new (&attach_mu) std::mutex();
    new (&reclaim_mu) std::mutex();
}

uint16_t host_arena_attach(void)
{
    uint16_t rc = host_attach();
    if (rc || arena.load(std::memory_order_acquire))
        return rc;
    {
        host_guard<std::mutex> g(attach_mu);
        if (arena.load(std::memory_order_acquire))
            return HERR_OK;
        rc = attach_locked();
    }
    if (rc == HERR_OK)
        host_arena_reclaim();           // what earlier processes left behind
    return rc;
}

uint16_t host_arena_alloc(uint32_t size, uint16_t *sel)
{
    uint32_t me;
    arena_hdr *a = mapped(&me);
    if (!a) {
        uint16_t rc = host_arena_attach();   // the reason, such as another IPC namespace
        return rc ? rc : HERR_NO_MEMORY;
    }
    if (size == 0 || size > HOST_SEG_MAX)
        return HERR_INVALID_PARAMETER;
    unsigned k = class_of_size(size);
    // Our own freed blocks first, then the index of the class; only then
    // what we keep back, before a larger class is taken.
    uint32_t b = tc_take(a, k, me);
    if (!b)
        b = take_indexed(a, k, me);
    if (!b) {
        tc_flush(tc, a, me);
        b = take(a, k, me);
    }
    if (!b) {
        // Full, or the index misses blocks a killed process left or other
        // threads keep back: reclaim (which frees those and rebuilds the
        // index), though not at every call, so that a full arena costs a
        // refusal, not a walk over all its blocks.
        uint64_t now = host_now_ns(), last = last_reclaim.load(std::memory_order_relaxed);
        if (now - last < RECLAIM_GAP_NS && last != 0)
            return HERR_NO_MEMORY;
        last_reclaim.store(now, std::memory_order_relaxed);
        host_arena_reclaim();
        if (!(b = take(a, k, me)))
            return HERR_NO_MEMORY;
    }
    *sel = (uint16_t)(HOST_SEL_GIVEN | b);
    return HERR_OK;
}

namespace {
// Changes the hold word of the caller's block sel as step(v, me, &nv) says
// (HERR_OK and the new word, or the code that leaves it as it is), with a
// token to hand it to or take it from.
template <class F> uint16_t change_hold(uint16_t sel, uint32_t token, F step)
{
    uint32_t me, b = block_of(sel);
    arena_hdr *a = mapped(&me);
    if (!a || !b || !token)
        return HERR_INVALID_HANDLE;
    std::atomic<uint64_t> &w = hold_of(a, b);
    uint64_t v = w.load(std::memory_order_relaxed), nv;
    do {
        if (uint16_t rc = step(v, me, &nv))
            return rc;
    } while (!w.compare_exchange_weak(v, nv, std::memory_order_acq_rel, std::memory_order_relaxed));
    return HERR_OK;
}
} // namespace

uint16_t host_arena_give(uint16_t sel, uint32_t token)
{
    // A block we hold alone is written by nobody else while we live: the
    // word with the recipient's half is one store.
    uint32_t self, b = block_of(sel);
    arena_hdr *a = mapped(&self);
    if (a && b && token) {
        std::atomic<uint64_t> &w = hold_of(a, b);
        if (w.load(std::memory_order_relaxed) == self) {
            w.store(self | (uint64_t)token << 32, std::memory_order_release);
            return HERR_OK;
        }
    }
    return change_hold(sel, token, [&](uint64_t v, uint32_t me, uint64_t *nv) -> uint16_t {
        if (!holds(v, me))
            return HERR_INVALID_HANDLE;
        if (lo(v) == 0 || (lo(v) & CACHED))
            *nv = (v & HI_HALF) | token;  // a cached claim is no hold
        else if (hi(v) == 0)
            *nv = v | (uint64_t)token << 32;
        else
            return HERR_NO_MEMORY;
        return HERR_OK;
    });
}

bool host_arena_shared_with(uint16_t sel, uint32_t token)
{
    uint32_t b = block_of(sel);
    arena_hdr *a = arena.load(std::memory_order_acquire);
    uint32_t me = arena_me.load(std::memory_order_relaxed);   // 0 until mapped by us
    if (!a || !b || !token || !me)
        return false;
    uint64_t v = hold_of(a, b).load(std::memory_order_acquire);
    return held_by_both(v, me, token);
}

uint16_t host_arena_take_back(uint16_t sel, uint32_t token)
{
    return change_hold(sel, token, [&](uint64_t v, uint32_t me, uint64_t *nv) -> uint16_t {
        if (!held_by_both(v, me, token))
            return HERR_INVALID_HANDLE;
        *nv = hi(v) == token ? v & LO_HALF : v & HI_HALF;
        return HERR_OK;
    });
}

uint16_t host_arena_free(uint16_t sel)
{
    uint32_t me, b = block_of(sel);
    arena_hdr *a = mapped(&me);
    if (!a || !b)
        return HERR_INVALID_HANDLE;
    std::atomic<uint64_t> &w = hold_of(a, b);
    uint64_t v = w.load(std::memory_order_relaxed), nv;
    unsigned k = class_of_block(b);
    bool keep = lo(v) == me && k < KEEP_CLASSES && tc_room(k);
    // A block given to oneself is held twice by one token, and two threads
    // may free it at once: only a compare-and-swap tells them apart.
    if (keep && hi(v) != me) {           // ours again once the other holder lets go
        lo_half(w).store(me | CACHED, std::memory_order_release);
        tc_push(k, b);
        return HERR_OK;
    }
    do {
        if (lo(v) == me)
            nv = keep ? v | CACHED : v & HI_HALF;
        else if (hi(v) == me)
            nv = v & LO_HALF;
        else
            return HERR_INVALID_HANDLE;
    } while (!w.compare_exchange_weak(v, nv, std::memory_order_acq_rel, std::memory_order_relaxed));
    if (lo(v) == me && keep)
        tc_push(k, b);
    else if (nv == 0)
        mark_free(a, b);
    return HERR_OK;
}

uint16_t host_arena_addr(uint16_t sel, void **addr)
{
    uint32_t me, b = block_of(sel);
    arena_hdr *a = mapped(&me);
    if (!a || !b)
        return HERR_INVALID_HANDLE;
    uint64_t v = hold_of(a, b).load(std::memory_order_acquire);
    if (!holds(v, me))
        return HERR_INVALID_HANDLE;
    *addr = block_addr(a, b);
    return HERR_OK;
}

unsigned host_arena_reclaim(void)
{
    arena_hdr *a = arena.load(std::memory_order_acquire);
    if (!a)
        return 0;
    host_guard<std::mutex> g(reclaim_mu);
    memset(cache.token, 0, sizeof cache.token);
    unsigned n = 0;
    for (uint32_t b = 1; b <= HOST_ARENA_BLOCKS; b++)
        n += reclaim_block(a, b);
    for (unsigned k = 0; k < NCLASS; k++)
        index_rebuild(a, k);            // what killed processes left in it
    return n;
}

unsigned host_arena_census(uint32_t token)
{
    arena_hdr *a = arena.load(std::memory_order_acquire);
    unsigned n = 0;
    for (uint32_t b = 1; a && b <= HOST_ARENA_BLOCKS; b++) {
        uint64_t v = hold_of(a, b).load(std::memory_order_relaxed);
        n += token ? (lo(v) == token) + (hi(v) == token) : in_use(v);
    }
    return n;
}

void host_arena_file(char file[HOST_FILE_MAX])
{
    host_name_file(HOST_KIND_ARENA, "\\SEG\\ARENA", file);
}

void host_arena_classes(uint32_t size[6], unsigned used[6])
{
    arena_hdr *a = arena.load(std::memory_order_acquire);
    for (unsigned k = 0; k < NCLASS; k++) {
        size[k] = CLS_SIZE[k];
        used[k] = 0;
        for (uint32_t b = TABLE.first[k]; a && b < TABLE.first[k + 1]; b++)
            used[k] += in_use(hold_of(a, b).load(std::memory_order_relaxed));
    }
}

bool host_arena_span(const void *p, uint32_t *bytes)
{
    arena_hdr *a = arena.load(std::memory_order_acquire);
    auto at = (uintptr_t)p, base = (uintptr_t)a;
    if (!a || at < base || at - base > ARENA_SIZE)
        return false;
    *bytes = 0;
    uint64_t off = at - base;
    if (off < TABLE.offset[0] || off == ARENA_SIZE)
        return true;                     // the hold words, or past the last block
    unsigned k = 0;
    while (k < NCLASS - 1 && off >= TABLE.offset[k + 1])
        k++;
    uint32_t b = TABLE.first[k] + (uint32_t)((off - TABLE.offset[k]) / CLS_SIZE[k]);
    uint64_t v = hold_of(a, b).load(std::memory_order_acquire);
    uint32_t me = host_self_token();
    if (me && holds(v, me))
        *bytes = (uint32_t)((uintptr_t)block_addr(a, b) + CLS_SIZE[k] - at);
    return true;
}
