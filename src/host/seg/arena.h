// The segment arena: one shared object (a segment named by a file under the
// root) that every process using giveable segments attaches once. Blocks of six size classes are numbered
// 1..HOST_ARENA_BLOCKS, and block b is selector 0x8000|b in every process
// that holds it. A block records its holders (two process tokens); it is free
// when it has none, so allocating, giving and freeing are each one atomic
// step on that word and a process dying between steps leaves nothing half
// done. Holds of dead processes are reclaimed under allocation pressure and
// by host_arena_reclaim. What the tools use too (attaching, reclaiming, the
// use per class, the file name) is declared in host/admin.h.
#pragma once
#include <cstdint>
#include "host/admin.h"

constexpr uint16_t HOST_SEL_GIVEN = 0x8000;      // first selector of a block
constexpr unsigned HOST_ARENA_BLOCKS = 15360;   // all classes together
constexpr uint32_t HOST_SEG_MAX = 65536;        // largest segment (size 0)

// A block of at least size bytes held by the caller alone. HERR_NO_MEMORY
// when every class that fits is exhausted; never waits.
uint16_t host_arena_alloc(uint32_t size, uint16_t *sel);
// Adds token as a holder of the caller's block sel (HERR_INVALID_HANDLE when
// the caller does not hold it, HERR_NO_MEMORY when it has two holders).
uint16_t host_arena_give(uint16_t sel, uint32_t token);
// True when the caller holds sel and token holds it too (a block given to
// oneself: both holds are the caller's). One load, no system call.
bool host_arena_shared_with(uint16_t sel, uint32_t token);
// Drops token's hold of a block the caller holds as well: a give undone when
// the element that carried it was not written.
uint16_t host_arena_take_back(uint16_t sel, uint32_t token);
// Drops one hold of the caller; the block is free once no holder remains.
uint16_t host_arena_free(uint16_t sel);
// The block's first byte, when the caller holds it.
uint16_t host_arena_addr(uint16_t sel, void **addr);
// Where p lies in the arena: the bytes from p to the end of the caller's
// block that holds it, 0 for any other place of the arena (a block not the
// caller's, or one past the end of its own). False when p is not in it.
bool host_arena_span(const void *p, uint32_t *bytes);
// Holds of token (a block given to oneself counts twice); with token 0,
// the blocks in use by anyone.
unsigned host_arena_census(uint32_t token);
