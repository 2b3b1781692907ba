// The word loops of the bus and pattern tests, written once over a memory
// access type (word_access.h). The program instantiates them with real
// volatile words; tests instantiate them with a model of faulty memory.
// Regions are byte addresses: a worker's share may start off a word
// boundary, and only whole words from its start are tested.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include "engine/block_values.h"
#include "engine/failure_report.h"
#include "engine/pattern_tables.h"
#include "engine/word_access.h"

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
// The thorough mode's tests.
inline constexpr const char* LABEL_MARCH = "ddr_march_test";
inline constexpr const char* LABEL_BACKGROUNDS = "ddr_background_test";
inline constexpr const char* LABEL_RETENTION = "ddr_retention_test";
inline constexpr uint32_t RETENTION_VALUE = 0x55555555;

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

  // One block's check, word by word in lane order: the same reports, count
  // and last word as checking its words one at a time. A clean block costs a
  // compare and a branch; past the reported failures a failing block is only
  // counted. The reports are the cold part of the function (report_word_failure
  // itself is out of line), and the count and last word stay in registers:
  // nothing takes their address.
  template <class Mem>
  void check_block(uintptr_t a, Block got, Block want, WordFailure kind) {
    // No [[likely]] here: it would move the counting below into the cold
    // part, which a stuck data line runs on every block.
    if (!block_values::differs(got, want)) return;
    const uint32_t failing = block_values::failing_lanes(got, want);
    if (failures < REPORTED_FAILURES) [[unlikely]] {
      // Unrolled: a lane taken by a variable index would keep a copy of
      // every block on the stack, in the hot path too.
#pragma GCC unroll 8
      for (uint32_t k = 0; k < BLOCK_WORDS; ++k) {
        if ((failing >> k & 1) == 0) continue;
        const uintptr_t w = a + 4 * k;
        const uint32_t expected = want[k];
        check(w, true, [&] { report_word_failure(kind, label, w, Mem::load, expected); });
      }
      return;
    }
    failures += block_values::lane_count(failing);
    last = a + 4 * block_values::last_lane(failing);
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

// The first failing word of the arithmetic test's block at a, which read
// got: reported, and its index in the block returned.
template <class Mem>
[[gnu::cold, gnu::noinline]] uint32_t arithmetic_failure(uintptr_t a, Block got, Block want, WordFailure kind) {
  const uint32_t k = static_cast<uint32_t>(__builtin_ctz(block_values::failing_lanes(got, want)));
  report_word_failure(kind, LABEL_ARITHMETIC, a + 4 * k, Mem::load, want[k]);
  return k;
}

// Word i holds i + 1, then its inverse. Stops at the first failing word.
template <class Mem>
uintptr_t arithmetic_sequence(uintptr_t base, uint32_t size) {
  const uint32_t n = size / 4;
  const uint32_t whole = n - n % BLOCK_WORDS;  // words in whole blocks
  const Block step = block_values::splat(BLOCK_WORDS);
  Block want = block_values::counting_from(1);
  uint32_t i = 0;
  uintptr_t a = base;
  for (; i < whole; i += BLOCK_WORDS, a += BLOCK_BYTES, want += step) Mem::store_block(a, want);
  for (; i < n; ++i, a += 4) Mem::store(a, i + 1);

  // The words before a failing one are inverted already: check_then_store_block
  // writes each word before it reads the next.
  uintptr_t stopped = 0;
  auto fill_failure = [&stopped](uintptr_t w, uint32_t x) {
    report_word_failure(WordFailure::FILL, LABEL_ARITHMETIC, w, Mem::load, x);
    stopped = w;
    return false;
  };
  for (i = 0, a = base; i < whole; i += BLOCK_WORDS, a += BLOCK_BYTES) {
    const bool clean = check_then_store_block<Mem>(
        a, [i](uint32_t k) { return i + 1 + k; }, [i](uint32_t k) { return ~(i + 1 + k); }, fill_failure);
    if (!clean) [[unlikely]]
      return stopped;
  }
  for (; i < n; ++i, a += 4) {
    if (Mem::load(a) != i + 1) {
      report_word_failure(WordFailure::FILL, LABEL_ARITHMETIC, a, Mem::load, i + 1);
      return a;
    }
    Mem::store(a, ~(i + 1));
  }

  want = block_values::counting_from(1);
  for (i = 0, a = base; i < whole; i += BLOCK_WORDS, a += BLOCK_BYTES, want += step) {
    const Block got = Mem::load_block(a);
    if (block_values::differs(got, ~want)) [[unlikely]]
      return a + 4 * arithmetic_failure<Mem>(a, got, ~want, WordFailure::INVERT_FILL);
  }
  for (; i < n; ++i, a += 4) {
    if (Mem::load(a) != ~(i + 1)) {
      report_word_failure(WordFailure::INVERT_FILL, LABEL_ARITHMETIC, a, Mem::load, ~(i + 1));
      return a;
    }
  }
  return 0;
}

// One ascending sweep a block at a time, the words after the last whole
// block one by one: each word checked against `want` (CHECK) and then given
// `store` (STORE), its failures reported under the reports' label as kind.
// A sweep that checks and stores goes a word at a time within each block
// too (check_then_store_block); one that only reads or only writes moves
// whole blocks, where the order of a block's words changes nothing.
template <class Mem, bool CHECK, bool STORE>
void sweep(BoundedReports& reports, uintptr_t base, uint32_t size, uint32_t want, WordFailure kind, uint32_t store) {
  const uint32_t n = size / 4;
  const uintptr_t blocks_end = base + uintptr_t{n / BLOCK_WORDS} * BLOCK_BYTES;
  const uintptr_t end = word_at(base, n);
  const Block want_block = block_values::splat(want);
  const Block store_block = block_values::splat(store);
  uintptr_t a;
  for (a = base; a < blocks_end; a += BLOCK_BYTES) {
    if constexpr (CHECK && STORE) {
      check_then_store_block<Mem>(
          a, [want](uint32_t) { return want; }, [store](uint32_t) { return store; },
          [&](uintptr_t w, uint32_t x) {
            reports.check(w, true, [&] { report_word_failure(kind, reports.label, w, Mem::load, x); });
            return true;
          });
    } else if constexpr (CHECK) {
      reports.check_block<Mem>(a, Mem::load_block(a), want_block, kind);
    } else if constexpr (STORE) {
      Mem::store_block(a, store_block);
    }
  }
  for (; a < end; a += 4) {
    if constexpr (CHECK)
      reports.check(a, Mem::load(a) != want, [&] { report_word_failure(kind, reports.label, a, Mem::load, want); });
    if constexpr (STORE) Mem::store(a, store);
  }
}

// Every word holds one value, then its inverse. Checks every word (reports
// bounded as above); returns the last failing one, or 0.
template <class Mem>
uintptr_t specific_value(uintptr_t base, uint32_t size, uint32_t value) {
  BoundedReports reports{LABEL_SPECIFIC};
  sweep<Mem, false, true>(reports, base, size, 0, WordFailure::FILL, value);
  sweep<Mem, true, true>(reports, base, size, value, WordFailure::FILL, ~value);
  sweep<Mem, true, false>(reports, base, size, ~value, WordFailure::INVERT_FILL, 0);
  reports.finish();
  return reports.last;
}

// Each step shifts the state right and feeds a bit in at the top, so the
// state m steps after s is the low 32 bits of (s | t << 32) >> m, t being
// the state 32 steps after s. The random test takes its values in groups
// of 32 words, each a 32-step jump and then a window over those 64 bits:
// no value waits for the one before it.
inline constexpr uint32_t RANDOM_GROUP = 32;

// XOR of every bit at or below each bit at a distance that is a multiple
// of 1, 2 or 4 bits.
constexpr uint32_t prefix_xor1(uint32_t v) {
  v ^= v << 1;
  v ^= v << 2;
  v ^= v << 4;
  v ^= v << 8;
  return v ^ (v << 16);
}
constexpr uint32_t prefix_xor2(uint32_t v) {
  v ^= v << 2;
  v ^= v << 4;
  v ^= v << 8;
  return v ^ (v << 16);
}
constexpr uint32_t prefix_xor4(uint32_t v) {
  v ^= v << 4;
  v ^= v << 8;
  return v ^ (v << 16);
}

// The state 32 steps after x, in a chain of a dozen operations instead of
// 32. The 32 bits fed in obey n[k] = n[k-1] ^ n[k-11] ^ c[k], c[k] taking
// the taps at 31 and 32 steps back (bits of x, and n[1] itself for k = 32)
// and, for k <= 11, the tap 11 back: with P the prefix XOR, n = P(c ^ n << 11),
// and as P commutes with the shift, n = P c ^ P^2 c << 11 ^ P^3 c << 22
// (P^2 being the prefix XOR at stride 2, P^3 the one at stride 4 of c ^ c << 1).
constexpr uint32_t random_jump32(uint32_t x) {
  const uint32_t taps = x ^ (x >> 1) ^ (x >> 21) ^ (x >> 31);  // bit 0: n[1]
  const uint32_t c = taps ^ (taps << 31);
  return prefix_xor1(c) ^ (prefix_xor2(c) << 11) ^ (prefix_xor4(c ^ (c << 1)) << 22);
}

constexpr uint32_t random_steps(uint32_t x, uint32_t n) {
  for (; n > 0; --n) x = random_step(x);
  return x;
}
static_assert(random_jump32(RANDOM_SEED) == random_steps(RANDOM_SEED, 32));
static_assert(random_jump32(0xFFFFFFFF) == random_steps(0xFFFFFFFF, 32));
static_assert(random_jump32(0x80000001) == random_steps(0x80000001, 32));

// One pass of the random-value test from a: block(a, values, from) for the
// whole blocks of every group of 32 words, then word(a, value) for each word
// left, word i having the state after i + 1 steps from the seed. from holds
// the block's words as 32-bit windows: word k is the low 32 bits of from >> k.
template <class BlockBody, class WordBody>
[[gnu::always_inline]] inline void random_pass(uintptr_t a, uint32_t n, uint32_t seed, BlockBody block, WordBody word) {
  uint32_t s = random_step(seed);
  for (uint32_t groups = n / RANDOM_GROUP; groups > 0; --groups) {
    const uint32_t next = random_jump32(s);
    const uint64_t bits = s | uint64_t{next} << 32;
    block_values::Window window(bits);
#pragma GCC unroll 16
    for (uint32_t m = 0; m < RANDOM_GROUP; m += BLOCK_WORDS, a += BLOCK_BYTES) {
      block(a, window.block(), bits >> m);
      window.advance();
    }
    s = next;
  }
  for (uint32_t left = n % RANDOM_GROUP; left > 0; --left, a += 4) {
    word(a, s);
    s = random_step(s);
  }
}

// Like specific_value with a new pseudo-random value for every word; each
// pass restarts the sequence from the seed, which itself is never written.
template <class Mem>
uintptr_t random_value(uintptr_t base, uint32_t size, uint32_t seed) {
  const uint32_t n = size / 4;
  BoundedReports reports{LABEL_RANDOM};
  random_pass(
      base, n, seed, [](uintptr_t a, Block x, uint64_t) { Mem::store_block(a, x); },
      [](uintptr_t a, uint32_t x) { Mem::store(a, x); });
  random_pass(
      base, n, seed,
      [&reports](uintptr_t a, Block, uint64_t from) {
        auto want = [from](uint32_t k) { return static_cast<uint32_t>(from >> k); };
        check_then_store_block<Mem>(
            a, want, [want](uint32_t k) { return ~want(k); },
            [&](uintptr_t w, uint32_t x) {
              reports.check(w, true, [&] { report_word_failure(WordFailure::FILL, LABEL_RANDOM, w, Mem::load, x); });
              return true;
            });
      },
      [&reports](uintptr_t a, uint32_t x) {
        reports.check(a, Mem::load(a) != x,
                      [&] { report_word_failure(WordFailure::FILL, LABEL_RANDOM, a, Mem::load, x); });
        Mem::store(a, ~x);
      });
  random_pass(
      base, n, seed,
      [&reports](uintptr_t a, Block x, uint64_t) {
        reports.check_block<Mem>(a, Mem::load_block(a), ~x, WordFailure::INVERT_FILL);
      },
      [&reports](uintptr_t a, uint32_t x) {
        reports.check(a, Mem::load(a) != ~x,
                      [&] { report_word_failure(WordFailure::INVERT_FILL, LABEL_RANDOM, a, Mem::load, ~x); });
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

// The thorough mode's March test (docs/engine.md#the-thorough-mode): March
// LR (14 operations per word), whose elements with two transitions of a
// word find linked couplings, with a read sweep of its own before each of
// two elements that begin with a read of the same value, so that each value
// is read twice with no write between (a read that disturbs its cell yet
// returns the right value): 16 operations per word. 0 and 1 are all zeros
// and all ones in a word.
enum class MarchOrder : uint8_t { UP, DOWN };
enum MarchOp : uint8_t { R0, R1, W0, W1 };
struct MarchElement {
  MarchOrder order;
  uint8_t count;
  std::array<MarchOp, 6> ops;
};
inline constexpr MarchElement THOROUGH_MARCH[] = {
    {MarchOrder::UP, 1, {W0}},
    {MarchOrder::UP, 1, {R0}},
    {MarchOrder::DOWN, 2, {R0, W1}},
    {MarchOrder::UP, 1, {R1}},
    {MarchOrder::UP, 4, {R1, W0, R0, W1}},
    {MarchOrder::UP, 2, {R1, W0}},
    {MarchOrder::UP, 4, {R0, W1, R1, W0}},
    {MarchOrder::UP, 1, {R0}},
};

// One element, a word at a time in its address order, each word's
// operations before the next word's: a block's loads would all come before
// its stores, and two words of one block would not see each other's writes
// in the element's order. A read of 0 that fails is a fill failure, of 1 an
// invert fill failure.
template <class Mem, MarchElement E>
void march_element(BoundedReports& reports, uintptr_t base, uintptr_t end) {
  auto word = [&reports](uintptr_t a) {
#pragma GCC unroll 6
    for (uint32_t j = 0; j < E.count; ++j) {
      const MarchOp op = E.ops[j];
      if (op == W0 || op == W1) {
        Mem::store(a, op == W0 ? 0u : ~0u);
        continue;
      }
      const uint32_t want = op == R0 ? 0u : ~0u;
      reports.check(a, Mem::load(a) != want, [&] {
        report_word_failure(op == R0 ? WordFailure::FILL : WordFailure::INVERT_FILL, LABEL_MARCH, a, Mem::load, want);
      });
    }
  };
  if constexpr (E.order == MarchOrder::UP) {
    for (uintptr_t a = base; a < end; a += 4) word(a);
  } else {
    for (uintptr_t a = end; a > base;) word(a -= 4);
  }
}

template <class Mem, size_t... I>
void march_elements(BoundedReports& reports, uintptr_t base, uintptr_t end, std::index_sequence<I...>) {
  (march_element<Mem, THOROUGH_MARCH[I]>(reports, base, end), ...);
}

// The thorough March over the region's whole words; returns the last
// failing word, or 0.
template <class Mem>
uintptr_t march(uintptr_t base, uint32_t size) {
  BoundedReports reports{LABEL_MARCH};
  march_elements<Mem>(reports, base, word_at(base, size / 4), std::make_index_sequence<std::size(THOROUGH_MARCH)>{});
  reports.finish();
  return reports.last;
}

// Backgrounds that between them give every pair of bits of a word unequal
// values (bit i and bit j differ in some bit of i XOR j); March's zeros and
// ones give every pair equal ones.
inline constexpr uint32_t BACKGROUNDS[] = {0x55555555, 0x33333333, 0x0F0F0F0F, 0x00FF00FF, 0x0000FFFF};

// For each background b, sweep after sweep: every word b; checked and
// inverted; checked and restored; checked. Every bit of a word rises and
// falls while each other bit holds the other value, which finds a coupling
// between two bits of one word. A background that fails is a fill failure,
// its inverse an invert fill failure. Returns the last failing word, or 0.
template <class Mem>
uintptr_t backgrounds(uintptr_t base, uint32_t size) {
  BoundedReports reports{LABEL_BACKGROUNDS};
  for (uint32_t b : BACKGROUNDS) {
    sweep<Mem, false, true>(reports, base, size, 0, WordFailure::FILL, b);
    sweep<Mem, true, true>(reports, base, size, b, WordFailure::FILL, ~b);
    sweep<Mem, true, true>(reports, base, size, ~b, WordFailure::INVERT_FILL, b);
    sweep<Mem, true, false>(reports, base, size, b, WordFailure::FILL, 0);
  }
  reports.finish();
  return reports.last;
}

// The retention test's two halves, with a pause between them that the
// caller makes: every word gets one value, and later must still hold it.
// RETENTION_VALUE gives fill failures, its inverse invert fill failures.
template <class Mem>
void retention_fill(uintptr_t base, uint32_t size, uint32_t value) {
  BoundedReports reports{LABEL_RETENTION};
  sweep<Mem, false, true>(reports, base, size, 0, WordFailure::FILL, value);
}

template <class Mem>
uintptr_t retention_check(uintptr_t base, uint32_t size, uint32_t value) {
  BoundedReports reports{LABEL_RETENTION};
  const WordFailure kind = value == RETENTION_VALUE ? WordFailure::FILL : WordFailure::INVERT_FILL;
  sweep<Mem, true, false>(reports, base, size, value, kind, 0);
  reports.finish();
  return reports.last;
}

}  // namespace pattern_loops
