// engine/, the memory test engine: the slot pool, the pass driver, the bus
// and pattern tests, the hammer test and the failure reports. It may
// include device/, log/ and core/; what it says on the status page goes
// through hooks (slot_pool.h).
//
// The test pass driver: one pass over one slot with one worker per core.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "engine/selectors.h"

inline constexpr uint32_t MAX_WORKERS = 8;

// One worker's share of the slot and its result.
struct TestThread {
  void* start;  // first byte of the share; shares may begin off a word boundary
  uint32_t size;
  TestType test_type;
  char name[30];
  int32_t result;
};

extern TestThread test_threads[MAX_WORKERS];

// Copy of memcount taken by the loop before each cycle.
extern int32_t cycle_memcount;
// Slot announcements made since start-up.
extern uint32_t announced_slots;

// 0 when every loop passed, -1 on any failure, -2 for a null slot.
int32_t memmain(uint32_t size, void* slot, int loops, TestType test_type);
// One half of the thorough mode's retention test over a slot (phase: one
// of the TEST_RETENTION_ selectors), the shares and workers as memmain's,
// without the bus tests, whose writes would spoil what was filled: 0 when
// it passed, -1 when a check failed (the log flushed and synced), -2 for a
// null slot.
int32_t retention_pass(uint32_t size, void* slot, TestType phase);
// A worker: runs the pattern tests on its record and posts its completion.
void* test_thread(void* record);

// What a pass runs and how it starts a worker. The program uses the real
// tests and pthread_create; tests of the driver substitute their own.
struct PassHooks {
  uint32_t (*data_bus)(void* word);
  void* (*address_bus)(void* start, uint32_t size);
  int (*pattern_tests)(const char* name, void* start, uint32_t size, TestType type);
  int (*start_worker)(pthread_t* thread, void* (*body)(void*), void* record);
};

extern PassHooks pass_hooks;
extern const PassHooks SHIPPED_PASS_HOOKS;
