// The thorough mode's tests against the model of faulty memory: the lines
// they print, and their bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/pattern_loops.h"
#include "engine_support.h"

namespace {

using namespace engine_test;
using namespace pattern_loops;

constexpr uint32_t FIRST_FRAME = 0x1000;

std::string line(const Region& r, const char* label, const char* what, uint32_t word, uint32_t value,
                 uint32_t expected) {
  const bool fill = std::string(what) == "fill failure";
  return format(fill ? "-%s-\t%s at addr 0x%p (virt 0x%p) is 0x%8x (intended 0x%8x)\n"
                     : "-%s-\t%s at addr 0x%p (virt 0x%p) is 0x%08x (intended 0x%08x)\n",
                label, what, ptr((uintptr_t{FIRST_FRAME} << 12) + word * 4u), ptr(r.word(word)), value, expected);
}

// An aggressor above its victim, next to it: every ascending test reads the
// victim before the aggressor's write forces it. March's descending element
// writes the aggressor first, and its read of the victim fails; the last
// element's read fails again, after an ascending element's rise of the
// aggressor forced the victim once more.
TEST(Thorough, MarchFindsAnAggressorAboveItsVictim) {
  constexpr uint32_t WORDS = 1024;
  Region r(WORDS * 4);
  PagemapFixture pagemap;
  pagemap.map_pages(r.base(), WORDS * 4, FIRST_FRAME);
  FaultyWords::clear();
  Fault f{FaultKind::IDEMPOTENT, r.word(100), 1, r.word(99)};
  f.victim_mask = 0x10;
  f.rising = true;
  f.value = 1;
  FaultyWords::add(f);
  Reports reports;
  EXPECT_EQ(march<FaultyWords>(r.base(), WORDS * 4), r.word(99));
  FaultyWords::clear();
  const std::string want = line(r, LABEL_MARCH, "fill failure", 99, 0x10, 0);
  EXPECT_EQ(reports.log(), want + want);
  EXPECT_EQ(reports.console(), want + want);
  EXPECT_EQ(r.at(99), 0x10u);
}

// A weak bit loses its value some time after the word's last write: a
// check right after the fill passes, one after a pause fails, with the
// value (a fill failure) or its inverse (an invert fill failure).
TEST(Thorough, RetentionFindsAWeakBitOnlyAfterThePause) {
  constexpr uint32_t WORDS = 1024;
  struct Case {
    uint32_t value, decays_to, read;
    const char* what;
  };
  const Case cases[] = {{RETENTION_VALUE, 0, 0x55555551, "fill failure"},
                        {~RETENTION_VALUE, 1, 0xaaaaaaae, "invert fill failure"}};
  for (const auto& c : cases) {
    for (uint64_t pause : {0u, 10000u}) {
      SCOPED_TRACE(testing::Message() << std::hex << c.value << " pause " << std::dec << pause);
      Region r(WORDS * 4);
      PagemapFixture pagemap;
      pagemap.map_pages(r.base(), WORDS * 4, FIRST_FRAME);
      FaultyWords::clear();
      Fault f{FaultKind::RETENTION, r.word(7), 4};
      f.value = c.decays_to;
      f.limit = 5000;  // operations: well over the 1024 between a word's fill and its check
      FaultyWords::add(f);
      Reports reports;
      retention_fill<FaultyWords>(r.base(), WORDS * 4, c.value);
      FaultyWords::pause(pause);
      const uintptr_t last = retention_check<FaultyWords>(r.base(), WORDS * 4, c.value);
      FaultyWords::clear();
      EXPECT_EQ(last, pause ? r.word(7) : 0);
      EXPECT_EQ(reports.console(), pause ? line(r, LABEL_RETENTION, c.what, 7, c.read, c.value) : "");
    }
  }
}

// A data line stuck at 1 fails each of March's five reads of zeros in
// every word: 64 lines in full, then one that counts the rest, the last of
// them in the last element's upward sweep.
TEST(Thorough, MarchReportsAreBounded) {
  constexpr uint32_t WORDS = 1024;
  Region r(WORDS * 4);
  PagemapFixture pagemap;
  pagemap.map_pages(r.base(), WORDS * 4, FIRST_FRAME);
  FaultyWords::clear();
  FaultyWords::add({FaultKind::STUCK_1, EVERY_WORD, 1, 0});
  Reports reports;
  EXPECT_EQ(march<FaultyWords>(r.base(), WORDS * 4), r.word(WORDS - 1));
  FaultyWords::clear();
  std::string want;
  for (uint32_t i = 0; i < 64; ++i) want += line(r, LABEL_MARCH, "fill failure", i, 1, 0);
  want += format("-%s-\t%u more failures in this pass, last at addr 0x%p (virt 0x%p)\n", LABEL_MARCH, 5 * WORDS - 64,
                 ptr((uintptr_t{FIRST_FRAME} << 12) + (WORDS - 1) * 4u), ptr(r.word(WORDS - 1)));
  EXPECT_EQ(reports.log(), want);
  EXPECT_EQ(reports.console(), want);
}

// Any two bits of one word: a coupling between them (every kind of
// idempotent and state coupling) is found by the March test or the
// backgrounds test, with no trial left to chance.
TEST(Thorough, MarchAndBackgroundsFindACouplingBetweenAnyTwoBitsOfAWord) {
  constexpr uint32_t WORDS = 16;
  Region r(4096);
  Reports reports;  // thousands of lines: kept from the test's output
  int missed = 0;
  for (uint32_t a = 0; a < 32; ++a) {
    for (uint32_t v = 0; v < 32; ++v) {
      if (a == v) continue;
      for (FaultKind kind : {FaultKind::IDEMPOTENT, FaultKind::STATE}) {
        for (uint32_t sub = 0; sub < 4; ++sub) {
          Fault f{kind, r.word(5), 1u << a, r.word(5)};
          f.victim_mask = 1u << v;
          f.rising = sub & 1;
          f.state = sub & 1;
          f.value = sub >> 1;
          FaultyWords::clear();
          FaultyWords::add(f);
          FaultyWords::restart();
          const bool found =
              march<FaultyWords>(r.base(), WORDS * 4) != 0 || backgrounds<FaultyWords>(r.base(), WORDS * 4) != 0;
          if (!found && ++missed <= 5)
            ADD_FAILURE() << "aggressor bit " << a << ", victim bit " << v << ", sub " << sub;
        }
      }
    }
  }
  FaultyWords::clear();
  EXPECT_EQ(missed, 0);
}

}  // namespace
