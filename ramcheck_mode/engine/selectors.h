// The selectors of the pattern tests: the one a worker runs (TEST_ALL in a
// default pass, TEST_THOROUGH in a thorough one), each test's own, and the
// retention test's halves. The tests they select are the rows of
// pattern_registry.h.
#pragma once

#include <cstdint>

enum TestType : int32_t {
  TEST_ALL = 0,
  TEST_ARITHMETIC = 1,
  TEST_SPECIFIC = 2,
  TEST_RANDOM = 3,
  TEST_TABLE = 4,
  // The thorough mode's tests (5 to 7 run nothing): the March and the
  // backgrounds test alone, the four tests and then those two, and the
  // retention test's fill and check, with its value and with the inverse.
  TEST_MARCH = 8,
  TEST_BACKGROUNDS = 9,
  TEST_THOROUGH = 10,
  TEST_RETENTION_FILL = 11,
  TEST_RETENTION_CHECK = 12,
  TEST_RETENTION_FILL_INVERSE = 13,
  TEST_RETENTION_CHECK_INVERSE = 14,
};
