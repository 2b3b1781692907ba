// The pool of locked, zero-filled memory slots under test.
#pragma once

#include <cstdint>

inline constexpr uint32_t MAX_SLOTS = 255;

extern int32_t slot_mb;
extern uint32_t slot_bytes;
extern uint32_t memcount;
extern int32_t max_memcount;

// MemFree + Cached in MB; 0 when /proc/meminfo cannot be read.
int free_memory_mb();
// The free memory (MemFree + Cached) a slot is never taken at or below:
// 128 MB, or twice the kernel's reserve (/proc/sys/vm/min_free_kbytes)
// plus one slot where that is more. Where the kernel gives MemAvailable, a
// slot is also taken only while MemAvailable is above one slot plus 32 MB.
int free_margin_mb();
// Why the last attempt to fill the pool took no slot, as a message line:
// /proc/meminfo unreadable, free or available memory at its margin (the
// margin in the text), or the allocation refused.
const char* empty_pool_cause();
int autoAllocateBlock(void** slots);
// add_slot and remove_slot say what they did on the status page, a message
// in the log too: through these (set in app/wiring.cpp to set_debug_lines
// and add_message_line; the engine includes nothing of the display).
struct PoolLines {
  void (*set_debug_lines)(const char* line1, const char* line2, const char* line3, const char* line4);
  void (*add_message_line)(const char* format, ...) __attribute__((format(printf, 1, 2)));
};
extern PoolLines pool_lines;
void add_slot(void** slots);
void remove_slot(void** slots);
int free_all_slots(void** slots);
