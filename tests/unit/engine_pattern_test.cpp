// The word loops against a model of faulty memory: which tests find which
// fault, with the exact report lines and results.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/pattern_instances.h"
#include "engine/pattern_loops.h"
#include "engine/pattern_registry.h"
#include "engine_support.h"

namespace {

using namespace engine_test;
using namespace pattern_loops;

constexpr uint32_t FIRST_FRAME = 0x1000;  // page p of a region is frame 0x1000 + p
constexpr int NONE = -1;

enum Label { ADDR, ARITH, SPEC, RAND };
const char* const LABELS[] = {"ramcheckAddressBus", "ddr_arithmatic_sequence_test", "ddr_specific_value_test",
                              "ddr_random_value_test"};

struct Line {
  Label label;
  const char* what;  // the failure text between the label and "at addr"
  uint32_t word;
  uint32_t value;
  uint32_t expected;
};

// The region's pages map to consecutive frames from FIRST_FRAME, so a word's
// physical address is 0x1000000 plus its byte offset.
std::string report_line(const Region& r, const Line& l) {
  const uintptr_t virt = r.word(l.word);
  const uintptr_t phys = (uintptr_t{FIRST_FRAME} << 12) + l.word * 4u;
  const bool fill = std::string(l.what) == "fill failure";
  return format(fill ? "-%s-\t%s at addr 0x%p (virt 0x%p) is 0x%8x (intended 0x%8x)\n"
                     : "-%s-\t%s at addr 0x%p (virt 0x%p) is 0x%08x (intended 0x%08x)\n",
                LABELS[l.label], l.what, ptr(phys), ptr(virt), l.value, l.expected);
}

struct FaultCase {
  const char* name;
  Fault fault;  // word and victim as word indexes, turned into addresses below
  uint32_t data_bus;
  int address_bus, arithmetic, specific, random;  // word index returned, or NONE
  std::vector<Line> lines;
};

constexpr uint32_t WORDS = 16384;  // 64 KiB: address offsets 1 ... 0x2000
constexpr uint32_t F = 0xFFFFFFFF;

TEST(PatternFaults, WhichTestFindsWhichFault) {
  const FaultCase cases[] = {
      // clang-format off
      {"bit 4 stuck at 0 in word 100", {FaultKind::STUCK_0, 100, 0x10, 0}, 0, NONE, 100, 100, 100,
       {{ARITH, "invert fill failure", 100, 0xffffff8a, 0xffffff9a},
        {SPEC, "fill failure", 100, 0x55555545, 0x55555555},
        {RAND, "fill failure", 100, 0x99e17c23, 0x99e17c33}}},
      {"bit 4 stuck at 1 in word 100", {FaultKind::STUCK_1, 100, 0x10, 0}, 0, NONE, 100, 100, 100,
       {{ARITH, "fill failure", 100, 0x75, 0x65},
        {SPEC, "invert fill failure", 100, 0xaaaaaaba, 0xaaaaaaaa},
        {RAND, "invert fill failure", 100, 0x661e83dc, 0x661e83cc}}},
      {"word 100 ignores writes", {FaultKind::IGNORES_WRITES, 100, 0, 0}, 0, NONE, 100, 100, 100,
       {{ARITH, "fill failure", 100, 0, 0x65},
        {SPEC, "fill failure", 100, 0, 0x55555555},
        {SPEC, "invert fill failure", 100, 0, 0xaaaaaaaa},
        {RAND, "fill failure", 100, 0, 0x99e17c33},
        {RAND, "invert fill failure", 100, 0, 0x661e83cc}}},
      {"a write to word 200 flips bit 0 of word 100", {FaultKind::COUPLING, 200, 1, 100}, 0, NONE, 100, 100, 100,
       {{ARITH, "fill failure", 100, 0x64, 0x65},
        {SPEC, "fill failure", 100, 0x55555554, 0x55555555},
        {SPEC, "invert fill failure", 100, 0xaaaaaaab, 0xaaaaaaaa},
        {RAND, "fill failure", 100, 0x99e17c32, 0x99e17c33},
        {RAND, "invert fill failure", 100, 0x661e83cd, 0x661e83cc}}},
      {"a write to word 8 flips bit 0 of word 0", {FaultKind::COUPLING, 8, 1, 0}, 0, 8, 0, 0, 0,
       {{ADDR, "addr bit stuck low failure", 8, 0x55555555, 0x55555555},
        {ARITH, "fill failure", 0, 0, 1},
        {SPEC, "fill failure", 0, 0x55555554, 0x55555555},
        {SPEC, "invert fill failure", 0, 0xaaaaaaab, 0xaaaaaaaa},
        {RAND, "fill failure", 0, 0x3ed261ce, 0x3ed261cf},
        {RAND, "invert fill failure", 0, 0xc12d9e31, 0xc12d9e30}}},
      {"word 0 stuck at 0", {FaultKind::STUCK_0, 0, F, 0}, 1, 1, 0, 0, 0,
       {{ADDR, "addr bit stuck low failure", 1, 0x55555555, 0x55555555},
        {ARITH, "fill failure", 0, 0, 1},
        {SPEC, "fill failure", 0, 0, 0x55555555},
        {SPEC, "invert fill failure", 0, 0, 0xaaaaaaaa},
        {RAND, "fill failure", 0, 0, 0x3ed261cf},
        {RAND, "invert fill failure", 0, 0, 0xc12d9e30}}},
      {"bit 31 of word 0 stuck at 0", {FaultKind::STUCK_0, 0, 0x80000000, 0}, 0x80000000, 1, 0, 0, 0,
       {{ADDR, "addr bit stuck low failure", 1, 0x55555555, 0x55555555},
        {ARITH, "invert fill failure", 0, 0x7ffffffe, 0xfffffffe},
        {SPEC, "invert fill failure", 0, 0x2aaaaaaa, 0xaaaaaaaa},
        {RAND, "invert fill failure", 0, 0x412d9e30, 0xc12d9e30}}},
      // The address-bus walk's ends: the top offset of a 16384-word region
      // is 0x2000, its first is 1.
      {"a write to word 0x2000 flips bit 0 of word 0", {FaultKind::COUPLING, 0x2000, 1, 0}, 0, 0x2000, 0, 0, 0,
       {{ADDR, "addr bit stuck low failure", 0x2000, 0x55555555, 0x55555555},
        {ARITH, "fill failure", 0, 0, 1},
        {SPEC, "fill failure", 0, 0x55555554, 0x55555555},
        {SPEC, "invert fill failure", 0, 0xaaaaaaab, 0xaaaaaaaa},
        {RAND, "fill failure", 0, 0x3ed261ce, 0x3ed261cf},
        {RAND, "invert fill failure", 0, 0xc12d9e31, 0xc12d9e30}}},
      // Words 0 and 1 share a block: each word is read, checked and written
      // before the next is read, so the flip of word 0's write in the check
      // and invert pass shows in word 1's check.
      {"a write to word 0 flips bit 0 of word 1", {FaultKind::COUPLING, 0, 1, 1}, 0, 1, 1, 1, 1,
       {{ADDR, "addr bit stuck high failure", 1, 0xaaaaaaab, 0xaaaaaaaa},
        {ARITH, "fill failure", 1, 0x3, 0x2},
        {SPEC, "fill failure", 1, 0x55555554, 0x55555555},
        {RAND, "fill failure", 1, 0x1f6930e6, 0x1f6930e7}}},
      {"no fault", {}, 0, NONE, NONE, NONE, NONE, {}},
      // clang-format on
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Region r(WORDS * 4);
    PagemapFixture pagemap;
    pagemap.map_pages(r.base(), WORDS * 4, FIRST_FRAME);
    FaultyWords::clear();
    Fault f = c.fault;
    f.word = r.word(static_cast<uint32_t>(f.word));
    f.victim = r.word(static_cast<uint32_t>(f.victim));
    if (f.kind != FaultKind::NONE) FaultyWords::add(f);

    auto index = [&](uintptr_t a) { return a == 0 ? NONE : static_cast<int>((a - r.base()) / 4); };
    Reports reports;
    EXPECT_EQ(data_bus<FaultyWords>(r.base()), c.data_bus);
    EXPECT_EQ(index(address_bus<FaultyWords>(r.base(), WORDS * 4)), c.address_bus);
    EXPECT_EQ(index(arithmetic_sequence<FaultyWords>(r.base(), WORDS * 4)), c.arithmetic);
    EXPECT_EQ(index(specific_value<FaultyWords>(r.base(), WORDS * 4, SPECIFIC_VALUE)), c.specific);
    EXPECT_EQ(index(random_value<FaultyWords>(r.base(), WORDS * 4, RANDOM_SEED)), c.random);
    FaultyWords::clear();

    std::string expected;
    for (const auto& l : c.lines) expected += report_line(r, l);
    EXPECT_EQ(reports.log(), expected);
    EXPECT_EQ(reports.console(), expected);
    EXPECT_EQ(reports.errors(), "");
  }
}

TEST(PatternFaults, ArithmeticStopsAtTheFirstFailure) {
  Region r(WORDS * 4);
  FaultyWords::clear();
  FaultyWords::add({FaultKind::STUCK_1, r.word(100), 0x10, 0});
  Reports reports;
  EXPECT_EQ(arithmetic_sequence<FaultyWords>(r.base(), WORDS * 4), r.word(100));
  FaultyWords::clear();
  EXPECT_EQ(r.at(99), ~100u);  // compared and inverted
  EXPECT_EQ(r.at(101), 102u);  // neither compared nor inverted
  EXPECT_EQ(r.at(WORDS - 1), WORDS);
}

TEST(PatternFaults, SpecificValueReportsEveryWordAndReturnsTheLast) {
  Region r(WORDS * 4);
  PagemapFixture pagemap;
  pagemap.map_pages(r.base(), WORDS * 4, FIRST_FRAME);
  FaultyWords::clear();
  FaultyWords::add({FaultKind::STUCK_0, r.word(300), 1, 0});
  FaultyWords::add({FaultKind::STUCK_0, r.word(100), 1, 0});
  Reports reports;
  EXPECT_EQ(specific_value<FaultyWords>(r.base(), WORDS * 4, SPECIFIC_VALUE), r.word(300));
  FaultyWords::clear();
  EXPECT_EQ(reports.console(), report_line(r, {SPEC, "fill failure", 100, 0x55555554, 0x55555555}) +
                                   report_line(r, {SPEC, "fill failure", 300, 0x55555554, 0x55555555}));
}

// A data line stuck at 1 fails a check of every word whose expected value
// has that bit clear: each test reports its first 64 failing checks in this
// share, then one line with the exact count of the rest and the last one.
TEST(PatternFaults, AStuckDataLineReportsABoundedNumberOfLinesPerTest) {
  constexpr uint32_t SHARE_WORDS = 1u << 18;  // 1 MiB
  Region r(SHARE_WORDS * 4);
  PagemapFixture pagemap;
  pagemap.map_pages(r.base(), SHARE_WORDS * 4, FIRST_FRAME);
  FaultyWords::clear();
  FaultyWords::add({FaultKind::STUCK_1, EVERY_WORD, 1, 0});

  // The random test's failing checks, counted independently of the loops.
  uint64_t random_failures = 0;
  uint32_t random_last = 0;
  for (int pass = 0; pass < 2; ++pass) {
    uint32_t x = RANDOM_SEED;
    for (uint32_t i = 0; i < SHARE_WORDS; ++i) {
      x = random_step(x);
      const uint32_t expected = pass == 0 ? x : ~x;
      if ((expected & 1) == 0) {
        ++random_failures;
        random_last = i;
      }
    }
  }

  Reports reports;
  EXPECT_EQ(pattern_tests<FaultyWords>(r.base(), SHARE_WORDS * 4, TEST_ALL), 3);
  FaultyWords::clear();

  auto more = [&](Label label, uint64_t count, uint32_t last) {
    return format("-%s-\t%llu more failures in this pass, last at addr 0x%p (virt 0x%p)\n", LABELS[label],
                  static_cast<unsigned long long>(count), ptr((uintptr_t{FIRST_FRAME} << 12) + last * 4u),
                  ptr(r.word(last)));
  };
  std::string expected = report_line(r, {ARITH, "fill failure", 1, 3, 2});  // stops at its first failure
  for (uint32_t i = 0; i < 64; ++i)
    expected += report_line(r, {SPEC, "invert fill failure", i, 0xaaaaaaab, 0xaaaaaaaa});
  expected += more(SPEC, SHARE_WORDS - 64, SHARE_WORDS - 1);
  const std::string log = reports.log();
  EXPECT_EQ(log.substr(0, expected.size()), expected);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1 + 65 + 65);
  EXPECT_TRUE(log.ends_with(more(RAND, random_failures - 64, random_last))) << log.substr(log.size() - 200);
  EXPECT_EQ(reports.console(), log);
}

// The bound's edge: exactly REPORTED_FAILURES failing checks are all
// reported, with no summary line; one more is counted in the summary. The
// random test's bound spans both its passes.
TEST(PatternFaults, TheBoundsEdge) {
  struct Case {
    Label label;
    uint32_t words;
    uint32_t mask;  // stuck at 1 (specific value) or at 0 (random value) in every word
    uint64_t more;
    uint32_t last;
  };
  const Case cases[] = {
      {SPEC, 64, 1, 0, 0},
      {SPEC, 65, 1, 1, 64},
      {RAND, 32, ~0u, 0, 0},
      {RAND, 33, ~0u, 2, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << LABELS[c.label] << ", " << c.words << " words");
    Region r(4096);
    PagemapFixture pagemap;
    pagemap.map_pages(r.base(), 4096, FIRST_FRAME);
    FaultyWords::clear();
    FaultyWords::add({c.label == SPEC ? FaultKind::STUCK_1 : FaultKind::STUCK_0, EVERY_WORD, c.mask, 0});
    Reports reports;
    const uintptr_t last = c.label == SPEC ? specific_value<FaultyWords>(r.base(), c.words * 4, SPECIFIC_VALUE)
                                           : random_value<FaultyWords>(r.base(), c.words * 4, RANDOM_SEED);
    FaultyWords::clear();

    std::string expected;
    if (c.label == SPEC) {
      for (uint32_t i = 0; i < 64; ++i)
        expected += report_line(r, {SPEC, "invert fill failure", i, 0xaaaaaaab, 0xaaaaaaaa});
    } else {
      std::vector<uint32_t> x(c.words);
      for (uint32_t i = 0, s = RANDOM_SEED; i < c.words; ++i) x[i] = s = random_step(s);
      for (uint32_t i = 0; i < c.words; ++i) expected += report_line(r, {RAND, "fill failure", i, 0, x[i]});
      for (uint32_t i = 0; i < 64 - c.words; ++i)
        expected += report_line(r, {RAND, "invert fill failure", i, 0, ~x[i]});
    }
    const uint32_t last_word = c.more ? c.last : c.label == SPEC ? 63 : 31;
    if (c.more)
      expected += format("-%s-\t%llu more failures in this pass, last at addr 0x%p (virt 0x%p)\n", LABELS[c.label],
                         static_cast<unsigned long long>(c.more), ptr((uintptr_t{FIRST_FRAME} << 12) + c.last * 4u),
                         ptr(r.word(c.last)));
    EXPECT_EQ(reports.log(), expected);
    EXPECT_EQ(reports.console(), expected);
    EXPECT_EQ(last, r.word(last_word));
  }
}

TEST(PatternFaults, RandomSequenceStartsAfterTheSeed) {
  uint32_t x = RANDOM_SEED;
  const uint32_t first[] = {0x3ED261CF, 0x1F6930E7, 0x8FB49873, 0x47DA4C39};
  for (uint32_t want : first) EXPECT_EQ(x = random_step(x), want);

  // The words hold the sequence step by step, whatever the region's length
  // modulo the block the loops compute at once.
  for (uint32_t seed : {RANDOM_SEED, 0x80000001u, 0xFFFFFFFFu, 0x00200003u}) {
    for (uint32_t words : {1u, 10u, 11u, 12u, 1000u}) {
      SCOPED_TRACE(testing::Message() << std::hex << seed << " " << std::dec << words);
      Region r(4096);
      EXPECT_EQ(random_value<AlignedWords>(r.base(), words * 4 + 3, seed), 0u);
      uint32_t s = seed;
      for (uint32_t i = 0; i < words; ++i) ASSERT_EQ(r.at(i), ~(s = random_step(s))) << i;
      EXPECT_EQ(r.at(words), 0u);
    }
  }

  Region r(4096);
  Reports reports;
  EXPECT_EQ(ddr_random_value_test(r.bytes(), 4096, RANDOM_SEED), nullptr);
  EXPECT_EQ(r.at(0), 0xC12D9E30u);  // the inverse of the first value, left by the last pass
  EXPECT_EQ(reports.console(), "");
}

TEST(PatternFaults, AddressBusOnOneWordWritesOnlyThatWord) {
  Region r(4096);
  memset(r.bytes(), 0xEE, 4096);
  Reports reports;
  EXPECT_EQ(ramcheckAddressBus(r.bytes(), 4), nullptr);
  EXPECT_EQ(r.at(0), ADDRESS_PATTERN);
  for (uint32_t i = 1; i < 1024; ++i) ASSERT_EQ(r.at(i), 0xEEEEEEEEu) << i;
  EXPECT_EQ(reports.console(), "");
}

// A real decoder fault: a virtual page of the region is the physical page of
// another. Page 8 is page 0 (word 0x2000 is word 0) or page 4 (word 0x2000
// is word 0x1000); in a region of 0x18000 words, like a slot not a power of
// two long, page 64 is page 0 (word 0x10000 is word 0).
TEST(PatternFaults, DoubleMappedPagesFailTheAddressBusAndPatternTests) {
  struct Case {
    size_t pages, page, target;
    const char* what;
    uint32_t reported, returned;
  };
  const Case cases[] = {
      {16, 8, 0, "addr bit stuck high failure", 0x2000, 0x2000},
      {16, 8, 4, "addr bit stuck short failure", 0x2000, 0x1000},
      {96, 64, 0, "addr bit stuck high failure", 0x10000, 0x10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << " at word " << std::hex << c.reported);
    AliasedRegion r(c.pages, {{c.page, c.target}});
    const uint32_t size = static_cast<uint32_t>(c.pages * 4096);
    PagemapFixture pagemap;
    Reports reports;
    EXPECT_EQ(ramcheckAddressBus(r.bytes(), size), ptr(r.word(c.returned)));
    EXPECT_EQ(ddr_arithmatic_sequence_test(r.bytes(), size), ptr(r.word(c.target * 1024)));
    EXPECT_NE(ddr_specific_value_test(r.bytes(), size, SPECIFIC_VALUE), nullptr);
    EXPECT_NE(ddr_random_value_test(r.bytes(), size, RANDOM_SEED), nullptr);

    const std::string console = reports.console();
    const std::string first_line = console.substr(0, console.find('\n') + 1);
    EXPECT_EQ(first_line,
              format("-ramcheckAddressBus-\t%s at addr 0x%p (virt 0x%p) is 0x55555555 (intended 0xaaaaaaaa)\n", c.what,
                     ptr(0), ptr(r.word(c.reported))));
    // The arithmetic test reads the aliased page's value where the target page's first word should be.
    const uint32_t w = static_cast<uint32_t>(c.target * 1024);
    EXPECT_NE(console.find(format("-ddr_arithmatic_sequence_test-\tfill failure at addr 0x%p (virt 0x%p) is 0x%8x "
                                  "(intended 0x%8x)\n",
                                  ptr(0), ptr(r.word(w)), static_cast<uint32_t>(c.page * 1024 + 1), w + 1)),
              std::string::npos);
    EXPECT_EQ(reports.log(), console);
  }
}

}  // namespace
