// The table-copy test and the dispatcher: checksum failures, mismatching
// copies, the bounds of the memory they touch, and clean regions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/pattern_instances.h"
#include "engine/pattern_loops.h"
#include "engine/pattern_registry.h"
#include "engine_support.h"

namespace {

using namespace engine_test;
using namespace pattern_loops;

constexpr size_t REGION = TABLE_TEST_BYTES + 4096;

// Byte offset of table word j in the copy made with `shift`.
constexpr uintptr_t copied_word(uint32_t shift, uint32_t j) { return COPY_BLOCK + shift + TABLE_OFFSET + 4 * j; }

std::string table_line(const Region& r, uintptr_t offset, uint32_t table, uint32_t byte_offset, uint32_t value,
                       uint32_t expected) {
  return format(
      "-ddr_table_value_test-\tfill failure at addr 0x%p (virt 0x%p, tbl 0x%08x byte offset 0x%08x) is "
      "0x%08x (intended 0x%08x)\n",
      ptr(0), ptr(r.base() + offset), table, byte_offset, value, expected);
}

std::string checksum_line(uint32_t crc, uint32_t expected) {
  return format("-ddrTableTest-initCRC-\tchecksum fails.  newCRC is 0x%08x (intended 0x%08x)\n", crc, expected);
}

std::string times3(const std::string& s) { return s + s + s; }

TEST(TableTest, ChecksumFailureSkipsOnlyThatTable) {
  // Bit 0 of table word 5 reads 0: table 0 (all ones there) is corrupted,
  // table 1 (0x20 there) is not. Bit 3 of the shift-8 copy of word 3 reads 0:
  // only table 1 (8 there) mismatches, in each of the three copies.
  Region r(REGION);
  PagemapFixture pagemap;  // no entries: physical address 0
  FaultyWords::clear();
  FaultyWords::add({FaultKind::STUCK_0, r.base() + TABLE_OFFSET + 4 * 5, 1, 0});
  FaultyWords::add({FaultKind::STUCK_0, r.base() + copied_word(8, 3), 8, 0});
  Reports reports;
  EXPECT_EQ(table_value<FaultyWords>(r.base()), 1);
  FaultyWords::clear();

  PatternTable corrupted = pattern_tables[0];
  corrupted[5] = 0xFFFFFFFE;
  const std::string expected =
      checksum_line(table_crc(corrupted), 0x930202e8) + times3(table_line(r, copied_word(8, 3), 1, 0xc, 0, 8));
  EXPECT_EQ(reports.console(), expected);
  EXPECT_EQ(reports.log(), expected);
}

TEST(TableTest, EveryMismatchInEveryCopyIsReported) {
  // Bit 31 stuck at 1 in one word is table word 3 of the shift-8 copies and
  // table word 1 of the shift-16 copies, in both tables.
  Region r(REGION);
  PagemapFixture pagemap;
  FaultyWords::clear();
  FaultyWords::add({FaultKind::STUCK_1, r.base() + copied_word(8, 3), 0x80000000, 0});
  Reports reports;
  EXPECT_EQ(table_value<FaultyWords>(r.base()), 1);
  FaultyWords::clear();

  const uintptr_t w = copied_word(8, 3);
  const std::string expected =
      times3(table_line(r, w, 0, 0xc, 0x80000000, 0)) + times3(table_line(r, w, 0, 0x4, 0x80000000, 0)) +
      times3(table_line(r, w, 1, 0xc, 0x80000008, 8)) + times3(table_line(r, w, 1, 0x4, 0x80000002, 2));
  EXPECT_EQ(reports.console(), expected);
  EXPECT_EQ(reports.log(), expected);
}

// Bit 31 stuck at 1 in the first 128 words of the shift-8 copies' table
// (and so in other table words of the other shifts' copies): far more than
// 64 mismatches, of which the first 64 are reported and the rest counted in
// one summary line naming the last.
TEST(TableTest, MoreThan64MismatchesEndInOneSummaryLine) {
  Region r(REGION);
  PagemapFixture pagemap;
  constexpr uint32_t FIRST = copied_word(8, 0) / 4, WORDS = 128;
  FaultyWords::clear();
  FaultyWords::add({FaultKind::STUCK_1, r.base() + FIRST * 4, 0x80000000, 0, WORDS});
  Reports reports;
  EXPECT_EQ(table_value<FaultyWords>(r.base()), 1);
  FaultyWords::clear();

  // Every copied table word in the stuck run whose source has bit 31 clear
  // fails, in each of the three copies.
  std::string lines;
  uint64_t failures = 0;
  uintptr_t last = 0;
  for (uint32_t t = 0; t < 2; ++t) {
    for (uint32_t shift : COPY_SHIFTS) {
      for (int copy = 0; copy < COPIES_PER_SHIFT; ++copy) {
        for (uint32_t j = 0; j < 1024; ++j) {
          const uint32_t word = static_cast<uint32_t>(copied_word(shift, j) / 4);
          const uint32_t source = pattern_tables[t][j];
          if (word < FIRST || word >= FIRST + WORDS || (source & 0x80000000) != 0) continue;
          if (++failures <= 64) lines += table_line(r, copied_word(shift, j), t, 4 * j, source | 0x80000000, source);
          last = r.base() + copied_word(shift, j);
        }
      }
    }
  }
  ASSERT_GT(failures, 64u);
  lines += format("-ddr_table_value_test-\t%llu more failures in this pass, last at addr 0x%p (virt 0x%p)\n",
                  static_cast<unsigned long long>(failures - 64), ptr(0), ptr(last));
  EXPECT_EQ(reports.console(), lines);
  EXPECT_EQ(reports.log(), lines);
}

TEST(TableTest, InitCrcChecksTheCopyInMemory) {
  Region r(4096);
  Reports reports;
  EXPECT_EQ(initCRC(r.bytes(), pattern_tables[1].data(), 0x93e929d8), 1);
  for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(r.at(i), pattern_tables[1][i]);
  EXPECT_EQ(initCRC(r.bytes(), pattern_tables[1].data(), 0x930202e8), 0);
  EXPECT_EQ(reports.console(), checksum_line(0x93e929d8, 0x930202e8));
  EXPECT_EQ(reports.log(), reports.console());
}

TEST(Dispatcher, CountsFailedTestsPerSelector) {
  // A word of the table that ignores writes fails all four tests.
  struct Case {
    TestType type;
    int failed;
  };
  // clang-format off
  const Case cases[] = {{TEST_ALL, 4},      {TEST_ARITHMETIC, 1},           {TEST_SPECIFIC, 1},
                        {TEST_RANDOM, 1},   {TEST_TABLE, 1},                {static_cast<TestType>(5), 0},
                        {TEST_THOROUGH, 6}, {TEST_MARCH, 1},                {TEST_BACKGROUNDS, 1},
                        {TEST_RETENTION_FILL, 0}, {TEST_RETENTION_FILL_INVERSE, 0}, {static_cast<TestType>(7), 0},
                        {static_cast<TestType>(15), 0}};
  // clang-format on
  Region r(REGION);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    FaultyWords::clear();
    FaultyWords::add({FaultKind::IGNORES_WRITES, r.base() + TABLE_OFFSET, 0, 0});
    Reports reports;
    EXPECT_EQ(pattern_tests<FaultyWords>(r.base(), TABLE_TEST_BYTES, c.type), c.failed);
    FaultyWords::clear();
  }
}

// Every row of the registry runs under its own selector, and its failure
// lines carry its label: the label the run report reads them by.
TEST(Dispatcher, EveryTestReportsUnderTheLabelOfItsRow) {
  Region r(REGION);
  for (const PatternTest<FaultyWords>& t : PATTERN_TESTS<FaultyWords>) {
    SCOPED_TRACE(t.label);
    FaultyWords::clear();
    FaultyWords::add({FaultKind::IGNORES_WRITES, r.base() + TABLE_OFFSET, 0, 0});
    Reports reports;
    const int failed = pattern_tests<FaultyWords>(r.base(), TABLE_TEST_BYTES, t.selector);
    FaultyWords::clear();
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = reports.console().find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(reports.console().substr(at, end - at));
    if (t.reported == Reported::NOTHING) {
      EXPECT_EQ(failed, 0);
      EXPECT_TRUE(lines.empty());
      continue;
    }
    EXPECT_EQ(failed, 1);
    ASSERT_FALSE(lines.empty());
    const std::string head = "-" + std::string(t.label) + "-\t";
    for (const std::string& line : lines) {
      const bool checksum = t.reported == Reported::TABLE_COPIES && line.rfind("-ddrTableTest-initCRC-\t", 0) == 0;
      EXPECT_TRUE(line.rfind(head, 0) == 0 || checksum) << line;
    }
    EXPECT_EQ(reports.log(), reports.console());
  }
}

TEST(Dispatcher, UnknownSelectorTouchesNothing) {
  Region r(8192);
  memset(r.bytes(), 0xEE, 8192);
  Reports reports;
  EXPECT_EQ(run_pattern_tests("Thread0", r.bytes(), 8192, static_cast<TestType>(5)), 0);
  for (uint32_t i = 0; i < 2048; ++i) ASSERT_EQ(r.at(i), 0xEEEEEEEEu);
  EXPECT_EQ(reports.console(), "");
}

// Clean memory gives no report over repeated passes, aligned and 2 bytes
// past a word boundary; nothing below the region or past its last whole
// word (nor past 4 MiB + 64 bytes) is touched.
TEST(Dispatcher, CleanRegionsPassSilentlyWithinTheirBounds) {
  for (uintptr_t skew : {uintptr_t{0}, uintptr_t{2}}) {
    SCOPED_TRACE(skew);
    Region r(REGION);
    memset(r.bytes(), 0xEE, REGION);
    const uint32_t size = TABLE_TEST_BYTES + 2;  // the last 2 bytes belong to no word
    unsigned char* start = r.bytes() + skew;
    Reports reports;
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(run_pattern_tests("Thread1", start, size, TEST_ALL), 0);
    EXPECT_EQ(reports.console(), "");
    EXPECT_EQ(reports.log(), "");
    for (uintptr_t i = 0; i < skew; ++i) EXPECT_EQ(r.bytes()[i], 0xEE);
    for (uintptr_t i = skew + TABLE_TEST_BYTES; i < REGION; ++i) ASSERT_EQ(r.bytes()[i], 0xEE) << i;
  }
}

}  // namespace
