// The test pass driver: one pass over one slot with one worker per core.
#pragma once

#include <cstdint>

enum TestType : int32_t {
  TEST_ALL = 0,
  TEST_ARITHMETIC = 1,
  TEST_SPECIFIC = 2,
  TEST_RANDOM = 3,
  TEST_TABLE = 4,
};

// Copy of memcount taken by the loop before each cycle.
extern int32_t cycle_memcount;

// 0 when every loop passed, -1 on any failure, -2 for a null slot.
int32_t memmain(uint32_t size, void* slot, int loops, TestType test_type);
