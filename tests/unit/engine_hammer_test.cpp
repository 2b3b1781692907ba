// The hammer test's algorithm on the model of faulty memory, with the rows
// by physical address as the test picks them: what it finds and reports,
// what a refresh interval does to it, and the memory it never touches. The
// program's own loop (arm64's cache flushes) runs on the emulated phone
// only, never here.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/hammer.h"
#include "engine/hammer_loops.h"
#include "engine_support.h"

namespace {

using namespace engine_test;
using namespace hammer;

constexpr uint32_t PAGE = 4096;
constexpr uint32_t ROW_PAGES = HAMMER_ROW_BYTES / PAGE;
constexpr uint64_t FIRST_FRAME = 0x80000;  // 2 GiB

// A pool of `rows` rows whose pages lie in physical memory in the order
// given, page k of the region at frame FIRST_FRAME + frame_of[k]; pages
// listed in `foreign` are someone else's (left out of the pool's list).
struct Pool {
  Region memory;
  std::vector<uint64_t> frames;
  std::vector<Page> pages;

  Pool(uint32_t rows, std::vector<uint32_t> foreign = {}) : memory(size_t{rows} * HAMMER_ROW_BYTES) {
    const uint32_t n = rows * ROW_PAGES;
    for (uint32_t k = 0; k < n; ++k) {
      // Each row's pages in reverse, and every other row swapped with the
      // next: virtual order is not physical order.
      const uint32_t row = k / ROW_PAGES, in_row = k % ROW_PAGES;
      const uint32_t phys_row = row % 2 == 0 && row + 1 < rows ? row + 1 : row % 2 == 1 ? row - 1 : row;
      frames.push_back(FIRST_FRAME + uint64_t{phys_row} * ROW_PAGES + (ROW_PAGES - 1 - in_row));
    }
    for (uint32_t k = 0; k < n; ++k)
      if (std::find(foreign.begin(), foreign.end(), frames[k] - FIRST_FRAME) == foreign.end())
        pages.push_back({frames[k] * PAGE, memory.base() + uintptr_t{k} * PAGE});
    std::sort(pages.begin(), pages.end(), [](const Page& a, const Page& b) { return a.phys < b.phys; });
    FaultyWords::clear();
    FaultyWords::watch(memory.base(), size_t{rows} * HAMMER_ROW_BYTES);
    FaultyWords::set_frames(memory.base(), frames.size(), frames.data());
  }
  ~Pool() {
    FaultyWords::clear();
    FaultyWords::unwatch();
    FaultyWords::set_timing(0, 0);
  }
  // The virtual address of the word at physical offset `at` from the pool's start.
  uintptr_t virt(uint64_t at) const {
    for (const Page& p : pages)
      if (p.phys == (FIRST_FRAME * PAGE + at) / PAGE * PAGE) return p.virt + at % PAGE;
    return 0;
  }
  Outcome run() {
    return hammer_pages<FaultyWords>(pages.data(), pages.size(), PAGE, [] { return true; });
  }
};

// Rows within the window of the pool's ends have no room for their
// aggressors' surroundings: of 40 rows, victims 17 to 22 are hammered.
constexpr uint32_t WINDOW_ROWS = HAMMER_WINDOW_BYTES / HAMMER_ROW_BYTES;

// A cell of row 20 that decays after 2^14 activations of rows 19 and 21:
// the hammer of its row finds it, with the value it decays from, and
// reports the word as the word tests report theirs.
TEST(Hammer, FindsADisturbedCellAndReportsIt) {
  for (uint32_t decays_to : {1u, 0u}) {
    SCOPED_TRACE(decays_to);
    Pool pool(40);
    const uint64_t at = 20 * uint64_t{HAMMER_ROW_BYTES} + 0x1234 * 4;
    const uintptr_t victim = pool.virt(at);
    Fault f{FaultKind::DISTURBANCE, 0, 0, victim};
    f.victim_mask = 0x10;
    f.value = decays_to;
    f.row_bytes = HAMMER_ROW_BYTES;
    f.limit = 1u << 14;
    FaultyWords::add(f);
    FaultyWords::restart();
    PagemapFixture pagemap;
    for (uint32_t k = 0; k < pool.frames.size(); ++k)
      pagemap.set_entry(pool.memory.word(k * 1024), PAGE_PRESENT | pool.frames[k]);
    Reports reports;
    const Outcome out = pool.run();
    EXPECT_EQ(out.hammered, 22 - WINDOW_ROWS);
    EXPECT_EQ(out.skipped, 40 - out.hammered);
    EXPECT_EQ(out.failures, 1u);
    EXPECT_EQ(out.last, victim);
    const std::string want =
        decays_to == 1 ? format("-ddr_hammer_test-\tfill failure at addr 0x%p (virt 0x%p) is 0x%8x (intended 0x%8x)\n",
                                ptr(FIRST_FRAME * PAGE + at), ptr(victim), 0x10u, 0u)
                       : format(
                             "-ddr_hammer_test-\tinvert fill failure at addr 0x%p (virt 0x%p) is 0x%08x (intended "
                             "0x%08x)\n",
                             ptr(FIRST_FRAME * PAGE + at), ptr(victim), ~0x10u, ~0u);
    EXPECT_EQ(reports.log(), want);
    EXPECT_EQ(reports.console(), want);
  }
}

// The memory refreshes its rows once an interval: a cell needs its
// activations within one. An interval of 100,000 operations holds 50,000
// rounds of the two reads, 100,000 activations of the victim's neighbours:
// a cell that wants 2^16 of them decays, one that wants 2^17 does not.
TEST(Hammer, ActivationsCountWithinOneRefreshInterval) {
  for (uint64_t limit : {uint64_t{1} << 16, uint64_t{1} << 17}) {
    SCOPED_TRACE(limit);
    Pool pool(40);
    FaultyWords::set_timing(100000, 0);
    Fault f{FaultKind::DISTURBANCE, 0, 0, pool.virt(20 * uint64_t{HAMMER_ROW_BYTES} + 64)};
    f.victim_mask = 1;
    f.value = 1;
    f.row_bytes = HAMMER_ROW_BYTES;
    f.limit = limit;
    FaultyWords::add(f);
    FaultyWords::restart();
    Reports reports;  // its line, with no page map
    EXPECT_EQ(pool.run().failures, limit < 100000 ? 1u : 0u);
  }
}

// A page of someone else's in row 32 of 100: every aggressor lies at least
// the window away from it, so no page nearer than the window less a row
// is read or written; victims 50 to 82 are hammered, the rest skipped.
TEST(Hammer, NeverTouchesMemoryNearWhatIsNotThePools) {
  const uint32_t foreign = 32 * ROW_PAGES + 5;
  Pool pool(100, {foreign});
  memset(pool.memory.bytes(), 0xEE, size_t{100} * HAMMER_ROW_BYTES);
  const Outcome out = pool.run();
  EXPECT_EQ(out.hammered, 82 - 50 + 1u);
  EXPECT_EQ(out.skipped, 100 - out.hammered);
  EXPECT_EQ(out.failures, 0u);
  const uint64_t near = HAMMER_WINDOW_BYTES - HAMMER_ROW_BYTES;
  const uint64_t hole = uint64_t{foreign} * PAGE;
  for (uint32_t k = 0; k < pool.frames.size(); ++k) {
    const uint64_t at = (pool.frames[k] - FIRST_FRAME) * PAGE;
    if (at + PAGE <= hole - near || at >= hole + PAGE + near) continue;
    const auto* w = reinterpret_cast<const uint32_t*>(pool.memory.word(k * 1024));
    ASSERT_TRUE(std::all_of(w, w + 1024, [](uint32_t v) { return v == 0xEEEEEEEE; })) << "page at " << std::hex << at;
  }
}

// Only the arm64 build has the loop; every other refuses (the arm64 build
// is not asked here: its check runs the flush, which no test runs under
// qemu-user).
TEST(Hammer, OtherBuildsRefuseIt) {
#if defined(__aarch64__)
  GTEST_SKIP() << "the arm64 build hammers on the emulated phone";
#else
  ASSERT_NE(hammer_refusal(), nullptr);
#if defined(__arm__)
  EXPECT_STREQ(hammer_refusal(), "32-bit ARM gives user programs no instruction to flush a cache line");
#else
  EXPECT_STREQ(hammer_refusal(),
               "built for the phones' arm64 target only: this build never hammers the machine it runs on");
#endif
  EXPECT_EQ(hammer_pool(nullptr, 0, 0, nullptr), -2);
#endif
}

}  // namespace
