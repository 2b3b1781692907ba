// The default pass's pattern tests one access per word, the pseudo-random
// sequence stepped word by word: the loops as they were before the tests
// read and wrote a block at a time, and the plainest loops that do the same
// work. The engine's tests compare the shipped loops with them under the
// model of faulty memory; the coverage tool can run a pass of them beside
// the shipped one (fault_coverage --word-by-word).
#pragma once

#include <cstdint>

#include "engine/failure_report.h"
#include "engine/pattern_loops.h"
#include "engine/selectors.h"

namespace word_by_word {

using namespace pattern_loops;

// Every failing check counts; the first REPORTED_FAILURES are printed.
struct Bound {
  const char* label;
  uint64_t failures = 0;
  uintptr_t last = 0;
  template <class Report>
  void check(uintptr_t w, bool failed, Report report) {
    if (!failed) return;
    ++failures;
    last = w;
    if (failures <= REPORTED_FAILURES) report();
  }
  void finish() const {
    if (failures > REPORTED_FAILURES) report_more_failures(label, failures - REPORTED_FAILURES, last);
  }
};

template <class Mem>
uintptr_t arithmetic(uintptr_t base, uint32_t size) {
  const uint32_t n = size / 4;
  for (uint32_t i = 0; i < n; ++i) Mem::store(word_at(base, i), i + 1);
  for (uint32_t i = 0; i < n; ++i) {
    const uintptr_t w = word_at(base, i);
    if (Mem::load(w) != i + 1) {
      report_word_failure(WordFailure::FILL, LABEL_ARITHMETIC, w, Mem::load, i + 1);
      return w;
    }
    Mem::store(w, ~(i + 1));
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uintptr_t w = word_at(base, i);
    if (Mem::load(w) != ~(i + 1)) {
      report_word_failure(WordFailure::INVERT_FILL, LABEL_ARITHMETIC, w, Mem::load, ~(i + 1));
      return w;
    }
  }
  return 0;
}

// The fill, check-and-invert and check passes; each pass starts again from
// the seed and takes one step before each word.
template <class Mem>
uintptr_t three_passes(const char* label, uintptr_t base, uint32_t size, uint32_t seed, uint32_t (*step)(uint32_t)) {
  const uint32_t n = size / 4;
  Bound bound{label};
  uint32_t x = seed;
  for (uint32_t i = 0; i < n; ++i) Mem::store(word_at(base, i), x = step(x));
  x = seed;
  for (uint32_t i = 0; i < n; ++i) {
    const uintptr_t w = word_at(base, i);
    const uint32_t want = x = step(x);
    bound.check(w, Mem::load(w) != want, [&] { report_word_failure(WordFailure::FILL, label, w, Mem::load, want); });
    Mem::store(w, ~want);
  }
  x = seed;
  for (uint32_t i = 0; i < n; ++i) {
    const uintptr_t w = word_at(base, i);
    const uint32_t want = ~(x = step(x));
    bound.check(w, Mem::load(w) != want,
                [&] { report_word_failure(WordFailure::INVERT_FILL, label, w, Mem::load, want); });
  }
  bound.finish();
  return bound.last;
}

constexpr uint32_t same(uint32_t x) { return x; }

template <class Mem>
uintptr_t specific(uintptr_t base, uint32_t size, uint32_t value) {
  return three_passes<Mem>(LABEL_SPECIFIC, base, size, value, same);
}

template <class Mem>
uintptr_t random(uintptr_t base, uint32_t size, uint32_t seed) {
  return three_passes<Mem>(LABEL_RANDOM, base, size, seed, random_step);
}

// The dispatcher's selectors of the default pass's tests, as
// pattern_loops::pattern_tests runs them (the table test is the shipped one:
// it always went a word at a time).
template <class Mem>
int dispatch(uintptr_t start, uint32_t size, TestType type) {
  const bool all = type == TEST_ALL;
  int failed = 0;
  if (all || type == TEST_ARITHMETIC) failed += arithmetic<Mem>(start, size) != 0;
  if (all || type == TEST_SPECIFIC) failed += specific<Mem>(start, size, SPECIFIC_VALUE) != 0;
  if (all || type == TEST_RANDOM) failed += random<Mem>(start, size, RANDOM_SEED) != 0;
  if ((all || type == TEST_TABLE) && size >= TABLE_TEST_BYTES) failed += table_value<Mem>(start) != 0;
  return failed;
}

}  // namespace word_by_word
