// The pool of locked, zero-filled memory slots under test.
#pragma once

#include <cstdint>

inline constexpr uint32_t MAX_SLOTS = 255;

extern int32_t slot_mb;
extern uint32_t slot_bytes;
extern uint32_t memcount;
extern int32_t max_memcount;

int free_memory_mb();
int autoAllocateBlock(void** slots);
void add_slot(void** slots);
void remove_slot(void** slots);
int free_all_slots(void** slots);
