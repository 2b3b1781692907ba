// The word loops of the bus and pattern tests, written once over a memory
// access type (word_access.h). The program instantiates them with real
// volatile words; tests instantiate them with a model of faulty memory.
// Regions are byte addresses: a worker's share may start off a word
// boundary, and only whole words from its start are tested.
#pragma once

#include <cstdint>

#include "failure_report.h"
#include "pattern_tables.h"
#include "ramcheck.h"

namespace pattern_loops {

inline constexpr uint32_t ADDRESS_PATTERN = 0xAAAAAAAA;
inline constexpr uint32_t ADDRESS_ANTIPATTERN = 0x55555555;
inline constexpr uint32_t SPECIFIC_VALUE = 0x55555555;
inline constexpr uint32_t RANDOM_SEED = 0x7DA4C39E;

// The table test's layout, in bytes from its region's start.
inline constexpr uintptr_t TABLE_OFFSET = 0x1FF000;
inline constexpr uintptr_t COPY_BLOCK = 0x200000;
inline constexpr uint32_t COPY_SHIFTS[4] = {8, 16, 32, 64};
inline constexpr int COPIES_PER_SHIFT = 3;
// Everything the table test touches lies below this offset.
inline constexpr uint32_t TABLE_TEST_BYTES = 2 * COPY_BLOCK + 64;

inline constexpr const char* LABEL_ADDRESS_BUS = "ramcheckAddressBus";
inline constexpr const char* LABEL_ARITHMETIC = "ddr_arithmatic_sequence_test";
inline constexpr const char* LABEL_SPECIFIC = "ddr_specific_value_test";
inline constexpr const char* LABEL_RANDOM = "ddr_random_value_test";
inline constexpr const char* LABEL_TABLE = "ddr_table_value_test";
inline constexpr const char* LABEL_CRC = "initCRC";

// One step of the pseudo-random sequence: a 32-bit shift register with
// taps at bits 0, 1, 21 and 31 feeding bit 31.
constexpr uint32_t random_step(uint32_t x) {
  const uint32_t b = (x ^ (x >> 1) ^ (x >> 21) ^ (x >> 31)) & 1u;
  return (x >> 1) | (b << 31);
}

constexpr uintptr_t word_at(uintptr_t base, uint32_t index) { return base + uintptr_t{index} * 4; }

// A test over one share in one pass reports its first REPORTED_FAILURES
// failing word checks in full and then only counts them: a stuck data line
// fails every word, and a line per word would fill the log's partition and
// hold the pass up for hours. One summary line at the end of the test names
// how many more failed and the last of them.
inline constexpr uint64_t REPORTED_FAILURES = 64;

struct BoundedReports {
  const char* label;
  uint64_t failures = 0;
  uintptr_t last = 0;  // the last failing word, 0 while none failed

  // One word's check. Past the reported ones the count is kept without a
  // branch on the outcome: a stuck line fails the random test's words at
  // random, and a mispredicted branch per word would cost more than the check.
  template <class Report>
  void check(uintptr_t word, bool failed, Report report) {
    if (failures < REPORTED_FAILURES) {
      if (failed) {
        ++failures;
        last = word;
        report();
      }
      return;
    }
    failures += failed;
    last = failed ? word : last;
  }
  void finish() const {
    if (failures > REPORTED_FAILURES) report_more_failures(label, failures - REPORTED_FAILURES, last);
  }
};

// Walking ones on one word; the first pattern that does not read back, or 0.
template <class Mem>
uint32_t data_bus(uintptr_t word) {
  for (uint32_t pattern = 1; pattern != 0; pattern <<= 1) {
    Mem::store(word, pattern);
    if (Mem::load(word) != pattern) return pattern;
  }
  return 0;
}

// Address lines: the words at every power-of-two word offset below the
// region's word count must each hold their own value. A region is seldom a
// power of two long (a slot's 0x6FC000 words), so the offsets are bounded
// by the count, not masked by it. Stops at the first failure; returns that
// word's address or 0.
template <class Mem>
uintptr_t address_bus(uintptr_t base, uint32_t size) {
  const uint32_t words = size / 4;  // at most 2^30: the offsets never overflow
  if (words == 0) return 0;
  for (uint32_t o = 1; o < words; o <<= 1) Mem::store(word_at(base, o), ADDRESS_PATTERN);
  Mem::store(base, ADDRESS_ANTIPATTERN);

  for (uint32_t o = 1; o < words; o <<= 1) {
    if (Mem::load(word_at(base, o)) != ADDRESS_PATTERN) {
      report_word_failure(WordFailure::STUCK_HIGH, LABEL_ADDRESS_BUS, word_at(base, o), Mem::load, ADDRESS_PATTERN);
      return word_at(base, o);
    }
  }

  Mem::store(base, ADDRESS_PATTERN);
  for (uint32_t t = 1; t < words; t <<= 1) {
    const uintptr_t tested = word_at(base, t);
    Mem::store(tested, ADDRESS_ANTIPATTERN);
    if (Mem::load(base) != ADDRESS_PATTERN) {
      report_word_failure(WordFailure::STUCK_LOW, LABEL_ADDRESS_BUS, tested, Mem::load, ADDRESS_ANTIPATTERN);
      return tested;
    }
    for (uint32_t o = 1; o < words; o <<= 1) {
      if (o != t && Mem::load(word_at(base, o)) != ADDRESS_PATTERN) {
        report_word_failure(WordFailure::SHORT, LABEL_ADDRESS_BUS, word_at(base, o), Mem::load, ADDRESS_PATTERN);
        return tested;
      }
    }
    Mem::store(tested, ADDRESS_PATTERN);
  }
  return 0;
}

// Word i holds i + 1, then its inverse. Stops at the first failing word.
template <class Mem>
uintptr_t arithmetic_sequence(uintptr_t base, uint32_t size) {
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

// Every word holds one value, then its inverse. Checks every word (reports
// bounded as above); returns the last failing one, or 0.
template <class Mem>
uintptr_t specific_value(uintptr_t base, uint32_t size, uint32_t value) {
  const uint32_t n = size / 4;
  BoundedReports reports{LABEL_SPECIFIC};
  for (uint32_t i = 0; i < n; ++i) Mem::store(word_at(base, i), value);
  for (uint32_t i = 0; i < n; ++i) {
    const uintptr_t w = word_at(base, i);
    reports.check(w, Mem::load(w) != value,
                  [&] { report_word_failure(WordFailure::FILL, LABEL_SPECIFIC, w, Mem::load, value); });
    Mem::store(w, ~value);
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uintptr_t w = word_at(base, i);
    reports.check(w, Mem::load(w) != ~value,
                  [&] { report_word_failure(WordFailure::INVERT_FILL, LABEL_SPECIFIC, w, Mem::load, ~value); });
  }
  reports.finish();
  return reports.last;
}

// The next RANDOM_BLOCK states after x, v[k] being the state after k + 1
// steps, computed together: for the first 11 steps the feedback bit is
// x[j] ^ x[j+1] ^ x[j+21] XOR the previous feedback bit (x[31] before the
// first), a prefix XOR over 11 bits. The values are then independent of
// each other, so the word loops are not held up by a serial chain of steps.
inline constexpr int RANDOM_BLOCK = 11;

constexpr void random_block(uint32_t x, uint32_t (&v)[RANDOM_BLOCK]) {
  uint32_t p = x ^ (x >> 1) ^ (x >> 21);
  p ^= p << 1;
  p ^= p << 2;
  p ^= p << 4;
  p ^= p << 8;
  const uint32_t feedback = (p ^ (0u - (x >> 31))) & ((1u << RANDOM_BLOCK) - 1);
#pragma GCC unroll 11
  for (int k = 1; k <= RANDOM_BLOCK; ++k) v[k - 1] = (x >> k) | (feedback << (32 - k));
}

// Runs one pass of the random-value test: body(word, expected) for every
// word in order, word i expecting the state after i + 1 steps from the seed.
template <class Body>
void for_each_random_word(uintptr_t base, uint32_t n, uint32_t seed, Body body) {
  uint32_t v[RANDOM_BLOCK];
  uint32_t x = seed;
  uint32_t i = 0;
  for (; n - i >= RANDOM_BLOCK; i += RANDOM_BLOCK) {
    random_block(x, v);
#pragma GCC unroll 11
    for (int k = 0; k < RANDOM_BLOCK; ++k) body(word_at(base, i + k), v[k]);
    x = v[RANDOM_BLOCK - 1];
  }
  random_block(x, v);
  for (int k = 0; i < n; ++i, ++k) body(word_at(base, i), v[k]);
}

// Like specific_value with a new pseudo-random value for every word; each
// pass restarts the sequence from the seed, which itself is never written.
template <class Mem>
uintptr_t random_value(uintptr_t base, uint32_t size, uint32_t seed) {
  const uint32_t n = size / 4;
  BoundedReports reports{LABEL_RANDOM};
  for_each_random_word(base, n, seed, [](uintptr_t w, uint32_t x) { Mem::store(w, x); });
  for_each_random_word(base, n, seed, [&reports](uintptr_t w, uint32_t x) {
    reports.check(w, Mem::load(w) != x,
                  [&] { report_word_failure(WordFailure::FILL, LABEL_RANDOM, w, Mem::load, x); });
    Mem::store(w, ~x);
  });
  for_each_random_word(base, n, seed, [&reports](uintptr_t w, uint32_t x) {
    reports.check(w, Mem::load(w) != ~x,
                  [&] { report_word_failure(WordFailure::INVERT_FILL, LABEL_RANDOM, w, Mem::load, ~x); });
  });
  reports.finish();
  return reports.last;
}

// Copies a table to dest and checks the copy's CRC as read back from
// memory: 1 when it matches, else a checksum report and 0. Each word read
// back is taken least significant byte first, the order of its bytes in
// (little-endian) memory.
template <class Mem>
int init_crc(uintptr_t dest, const PatternTable& table, uint32_t expected) {
  for (uint32_t i = 0; i < table.size(); ++i) Mem::store(word_at(dest, i), table[i]);
  const std::array<uint32_t, 256> crc_table = make_crc_table();
  uint32_t crc = 0;
  for (uint32_t i = 0; i < table.size(); ++i) {
    const uint32_t w = Mem::load(word_at(dest, i));
    for (int b = 0; b < 4; ++b) crc = crc_step(crc_table, crc, static_cast<uint8_t>(w >> (8 * b)));
  }
  if (crc == expected) return 1;
  report_checksum_failure(LABEL_CRC, crc, expected);
  return 0;
}

// Block copies of the first 2 MiB, with the table in its last 4 KiB, to
// shifted destinations; the table words of every copy must match.
// 0 when every check passed, 1 otherwise.
template <class Mem>
int table_value(uintptr_t base) {
  int crc_failures = 0;
  BoundedReports reports{LABEL_TABLE};
  const uintptr_t source_table = base + TABLE_OFFSET;
  for (uint32_t t = 0; t < 2; ++t) {
    if (init_crc<Mem>(source_table, pattern_tables[t], pattern_table_crc[t]) != 1) {
      ++crc_failures;
      continue;
    }
    for (uint32_t shift : COPY_SHIFTS) {
      const uintptr_t dest = base + COPY_BLOCK + shift;
      for (int copy = 0; copy < COPIES_PER_SHIFT; ++copy) {
        Mem::copy(dest, base, COPY_BLOCK);
        for (uint32_t j = 0; j < 1024; ++j) {
          const uintptr_t src = word_at(source_table, j);
          const uintptr_t dst = word_at(dest + TABLE_OFFSET, j);
          reports.check(dst, Mem::load(src) != Mem::load(dst),
                        [&] { report_table_failure(LABEL_TABLE, dst, src, Mem::load, t, 4 * j); });
        }
      }
    }
  }
  reports.finish();
  return crc_failures != 0 || reports.failures != 0 ? 1 : 0;
}

// The dispatcher: with TEST_ALL the four tests in order, each whatever the
// others found, and how many failed; with one test's selector 1 or 0; any
// other selector runs nothing.
template <class Mem>
int pattern_tests(uintptr_t start, uint32_t size, TestType type) {
  const bool all = type == TEST_ALL;
  int failed = 0;
  if (all || type == TEST_ARITHMETIC) failed += arithmetic_sequence<Mem>(start, size) != 0;
  if (all || type == TEST_SPECIFIC) failed += specific_value<Mem>(start, size, SPECIFIC_VALUE) != 0;
  if (all || type == TEST_RANDOM) failed += random_value<Mem>(start, size, RANDOM_SEED) != 0;
  // The table test needs 4 MiB + 64 bytes; on a smaller region it would
  // write past the region into a neighbour's share, so it is not run there.
  if ((all || type == TEST_TABLE) && size >= TABLE_TEST_BYTES) failed += table_value<Mem>(start) != 0;
  return failed;
}

}  // namespace pattern_loops
