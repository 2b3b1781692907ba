// The word loops against the plainest loops that do the same work: one
// access per word, the pseudo-random sequence stepped word by word
// (faultmodel/word_by_word.h). Under the faulty-memory model both must
// print the same lines in the same order, return the same words and leave
// the same memory behind, for every test selector, region length (whole
// blocks, tails) and start (block-aligned, word-aligned only, off a word
// boundary), a write inside a block that disturbs the next word too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/pattern_loops.h"
#include "engine/pattern_registry.h"
#include "engine_support.h"
#include "log/run_log.h"
#include "word_by_word.h"

namespace {

using namespace engine_test;
using namespace pattern_loops;

// Faults by word index from the region's start; EVERY_WORD stays as it is.
struct FaultAt {
  FaultKind kind;
  uint32_t word;
  uint32_t mask;
  uint32_t victim;
};
constexpr uint32_t EVERY = ~0u;

struct Outcome {
  int result;
  std::string log, console;
  std::vector<unsigned char> memory;
};

// One run through the model over a region filled with 0xEE first, so that
// two runs over one region start alike (and print the same addresses).
template <class Run>
Outcome run_on(Region& r, size_t region_bytes, uintptr_t skew, const std::vector<FaultAt>& faults, Run run) {
  memset(r.bytes(), 0xEE, region_bytes);
  const uintptr_t start = r.base() + skew;
  FaultyWords::clear();
  for (const auto& f : faults) {
    const uintptr_t word = f.word == EVERY ? EVERY_WORD : start + uintptr_t{f.word} * 4;
    FaultyWords::add({f.kind, word, f.mask, start + uintptr_t{f.victim} * 4});
  }
  PagemapFixture pagemap;
  pagemap.map_pages(r.base(), region_bytes, 0x4000);
  Outcome o;
  {
    log_start_run();  // each run its own: the log's limit would cut the later ones short
    Reports reports;
    o.result = run(start);
    o.log = reports.log();
    o.console = reports.console();
  }
  FaultyWords::clear();
  o.memory.assign(r.bytes(), r.bytes() + region_bytes);
  return o;
}

void expect_same(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.result, want.result);
  EXPECT_EQ(got.log, want.log);
  EXPECT_EQ(got.console, want.console);
  EXPECT_TRUE(got.memory == want.memory) << "the memory left behind differs";
}

TEST(WordLoops, MatchTheWordByWordLoopsUnderFaults) {
  struct Case {
    const char* name;
    std::vector<FaultAt> faults;
  };
  const Case cases[] = {
      {"clean", {}},
      {"bit 4 stuck at 0 in word 1 (inside a block)", {{FaultKind::STUCK_0, 1, 0x10, 0}}},
      {"bit 31 stuck at 1 in word 38, word 6 ignores writes",
       {{FaultKind::STUCK_1, 38, 0x80000000, 0}, {FaultKind::IGNORES_WRITES, 6, 0, 0}}},
      {"the last word of a 1000-word region stuck at 0", {{FaultKind::STUCK_0, 999, ~0u, 0}}},
      {"a write to word 70 flips bit 3 of word 5 and one to word 9 bit 0 of word 200",
       {{FaultKind::COUPLING, 70, 8, 5}, {FaultKind::COUPLING, 9, 1, 200}}},
      {"data line 0 stuck at 1: the bound, crossed inside a block", {{FaultKind::STUCK_1, EVERY, 1, 0}}},
      {"data lines 2 and 17 stuck at 0", {{FaultKind::STUCK_0, EVERY, 0x20004, 0}}},
      {"a write to word 0 flips bit 0 of word 1, one to word 30 bit 5 of word 29",
       {{FaultKind::COUPLING, 0, 1, 1}, {FaultKind::COUPLING, 30, 0x20, 29}}},
      {"a write to word 41 flips bit 2 of word 42 and word 42 ignores writes",
       {{FaultKind::COUPLING, 41, 4, 42}, {FaultKind::IGNORES_WRITES, 42, 0, 0}}},
  };
  // Word counts around whole blocks and whole 32-word groups of the random test.
  const uint32_t words[] = {1, 3, 4, 5, 31, 32, 33, 37, 64, 100, 1000, 4099};
  const uintptr_t skews[] = {0, 4, 2};
  const TestType selectors[] = {TEST_ARITHMETIC, TEST_SPECIFIC, TEST_RANDOM, TEST_ALL, static_cast<TestType>(5)};
  for (const auto& c : cases) {
    for (uint32_t n : words) {
      for (uintptr_t skew : skews) {
        for (TestType type : selectors) {
          SCOPED_TRACE(testing::Message() << c.name << ", " << n << " words, start +" << skew << ", selector " << type);
          const uint32_t size = n * 4 + 3;  // the last 3 bytes belong to no word
          const size_t bytes = (size + skew + 4095) / 4096 * 4096 + 4096;
          Region r(bytes);
          const Outcome want = run_on(r, bytes, skew, c.faults,
                                      [&](uintptr_t s) { return word_by_word::dispatch<FaultyWords>(s, size, type); });
          expect_same(
              run_on(r, bytes, skew, c.faults, [&](uintptr_t s) { return pattern_tests<FaultyWords>(s, size, type); }),
              want);
        }
      }
    }
  }
}

// The table test runs on a region of 4 MiB + 64 bytes, here with every
// selector over one: the word tests' leftovers are what its copies carry.
TEST(WordLoops, MatchTheWordByWordLoopsWithTheTableTest) {
  const std::vector<FaultAt> faults = {{FaultKind::STUCK_1, (TABLE_OFFSET + COPY_BLOCK + 8) / 4 + 3, 0x100, 0},
                                       {FaultKind::STUCK_0, 12345, 0x2, 0}};
  const uint32_t size = TABLE_TEST_BYTES + 20;
  for (TestType type : {TEST_ALL, TEST_TABLE}) {
    SCOPED_TRACE(type);
    const size_t bytes = size + 8192;
    Region r(bytes);
    expect_same(
        run_on(r, bytes, 0, faults, [&](uintptr_t s) { return pattern_tests<FaultyWords>(s, size, type); }),
        run_on(r, bytes, 0, faults, [&](uintptr_t s) { return word_by_word::dispatch<FaultyWords>(s, size, type); }));
  }
}

}  // namespace
