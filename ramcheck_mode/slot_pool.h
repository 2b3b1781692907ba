// The pool of locked, zero-filled memory slots under test.
#pragma once

#include <cstdint>

inline constexpr uint32_t MAX_SLOTS = 255;

extern int32_t slot_mb;
extern uint32_t slot_bytes;
extern uint32_t memcount;
extern int32_t max_memcount;

int free_memory_mb();
// Why the last attempt to fill the pool took no slot, as a message line:
// /proc/meminfo unreadable, no free memory above the margin, or the
// allocation refused.
const char* empty_pool_cause();
int autoAllocateBlock(void** slots);
void add_slot(void** slots);
void remove_slot(void** slots);
int free_all_slots(void** slots);
