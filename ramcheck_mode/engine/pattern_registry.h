// The pattern tests, one row each: the selector that runs it alone, the
// label its reports carry, its word loop, and the passes it is part of.
// The dispatcher below and the program's entry points
// (pattern_instances.cpp) are driven by the table, and the run report's
// list of word-test labels is checked against it (tests/layout). A new
// test is its loop (pattern_loops.h), one row here and its paragraph in
// docs/engine.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "engine/pattern_loops.h"
#include "engine/selectors.h"

namespace pattern_loops {

// The passes a test is part of besides its own selector: TEST_ALL (the
// default pass) and TEST_THOROUGH (the thorough mode's pass).
enum Passes : uint8_t { ALONE = 0, IN_PASS = 1, IN_THOROUGH = 2 };

// What a test's failures are reported as: word reports (fill and invert fill
// failures under its label, which the run report reads by label), the
// table test's copy and checksum reports, or none (the retention fills).
enum class Reported : uint8_t { WORDS, TABLE_COPIES, NOTHING };

template <class Mem>
struct PatternTest {
  TestType selector;
  const char* label;
  // The word loop over [base, base + size) with arg, the test's value or
  // seed: non-zero when it found a failure (the failing word's address, or
  // 1 for the table test).
  uintptr_t (*loop)(uintptr_t base, uint32_t size, uint32_t arg);
  uint32_t arg;
  uint32_t min_bytes;  // a region smaller than this is not tested
  uint8_t passes;
  Reported reported;
};

// The loops that take no argument, or find nothing, in a row's form.
template <class Mem>
uintptr_t arithmetic_loop(uintptr_t base, uint32_t size, uint32_t) {
  return arithmetic_sequence<Mem>(base, size);
}
template <class Mem>
uintptr_t table_loop(uintptr_t base, uint32_t, uint32_t) {
  return table_value<Mem>(base);
}
template <class Mem>
uintptr_t march_loop(uintptr_t base, uint32_t size, uint32_t) {
  return march<Mem>(base, size);
}
template <class Mem>
uintptr_t backgrounds_loop(uintptr_t base, uint32_t size, uint32_t) {
  return backgrounds<Mem>(base, size);
}
template <class Mem>
uintptr_t retention_fill_loop(uintptr_t base, uint32_t size, uint32_t value) {
  retention_fill<Mem>(base, size, value);
  return 0;
}

// Selector, label, loop, the loop's argument, the least region, the passes
// it is part of, what it reports.
template <class Mem>
inline constexpr PatternTest<Mem> PATTERN_TESTS[] = {
    {TEST_ARITHMETIC, LABEL_ARITHMETIC, arithmetic_loop<Mem>, 0, 0, IN_PASS | IN_THOROUGH, Reported::WORDS},
    {TEST_SPECIFIC, LABEL_SPECIFIC, specific_value<Mem>, SPECIFIC_VALUE, 0, IN_PASS | IN_THOROUGH, Reported::WORDS},
    {TEST_RANDOM, LABEL_RANDOM, random_value<Mem>, RANDOM_SEED, 0, IN_PASS | IN_THOROUGH, Reported::WORDS},
    // It touches 4 MiB + 64 bytes from its start: on a smaller region it
    // would write into a neighbour's share.
    {TEST_TABLE, LABEL_TABLE, table_loop<Mem>, 0, TABLE_TEST_BYTES, IN_PASS | IN_THOROUGH, Reported::TABLE_COPIES},
    {TEST_MARCH, LABEL_MARCH, march_loop<Mem>, 0, 0, IN_THOROUGH, Reported::WORDS},
    {TEST_BACKGROUNDS, LABEL_BACKGROUNDS, backgrounds_loop<Mem>, 0, 0, IN_THOROUGH, Reported::WORDS},
    // The retention test's halves, each over the whole pool, with the
    // event loop's pause between them.
    {TEST_RETENTION_FILL, LABEL_RETENTION, retention_fill_loop<Mem>, RETENTION_VALUE, 0, ALONE, Reported::NOTHING},
    {TEST_RETENTION_CHECK, LABEL_RETENTION, retention_check<Mem>, RETENTION_VALUE, 0, ALONE, Reported::WORDS},
    {TEST_RETENTION_FILL_INVERSE, LABEL_RETENTION, retention_fill_loop<Mem>, ~RETENTION_VALUE, 0, ALONE,
     Reported::NOTHING},
    {TEST_RETENTION_CHECK_INVERSE, LABEL_RETENTION, retention_check<Mem>, ~RETENTION_VALUE, 0, ALONE, Reported::WORDS},
};

// Whether test t runs under a selector: its own, or a pass it is part of.
template <class Mem>
constexpr bool runs_under(const PatternTest<Mem>& t, TestType type) {
  return t.selector == type || (type == TEST_ALL && (t.passes & IN_PASS) != 0) ||
         (type == TEST_THOROUGH && (t.passes & IN_THOROUGH) != 0);
}

// The dispatcher: every test the selector runs, in the table's order, each
// whatever the others found, and how many of them found a failure (with
// TEST_ALL 0 to 4, with one test's selector 1 or 0; the retention fills
// find none). Any other selector runs nothing.
template <class Mem>
int pattern_tests(uintptr_t start, uint32_t size, TestType type) {
  int failed = 0;
  for (const PatternTest<Mem>& t : PATTERN_TESTS<Mem>)
    if (runs_under(t, type) && size >= t.min_bytes) failed += t.loop(start, size, t.arg) != 0;
  return failed;
}

// The row of a selector; the table's size when no test has it.
template <class Mem>
constexpr size_t row_of(TestType type) {
  size_t row = 0;
  while (row < std::size(PATTERN_TESTS<Mem>) && PATTERN_TESTS<Mem>[row].selector != type) ++row;
  return row;
}

}  // namespace pattern_loops
