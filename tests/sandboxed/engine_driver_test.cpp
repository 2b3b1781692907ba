// The test pass driver: alignment, shares, announcements, loops, results
// and the "Ln" lines, over recording stand-ins for the tests; then the whole
// engine on double-mapped memory with eight workers.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../unit/engine_support.h"
#include "core/run_state.h"
#include "engine/ramcheck.h"
#include "log/run_log.h"

namespace {

using namespace engine_test;

struct Share {
  uintptr_t start;
  uint32_t size;
  bool operator==(const Share&) const = default;
};

// What the stand-ins saw, and what they answer.
struct Recorder {
  std::mutex m;
  std::vector<uintptr_t> data_bus;
  std::vector<Share> address_bus;
  std::vector<Share> shares;
  uint32_t data_bus_answer = 0;
  int fail_first_patterns = 0;  // how many pattern calls report one failure
  // Zero matches no share because the slots used here start at 0x40000000 or above.
  uintptr_t failing_share = 0;  // the start of a share whose tests fail, or 0
  int refuse_worker = -1;       // record index whose thread cannot be created
} rec;

uint32_t fake_data_bus(void* w) {
  rec.data_bus.push_back(reinterpret_cast<uintptr_t>(w));
  return rec.data_bus_answer;
}
void* fake_address_bus(void* s, uint32_t size) {
  rec.address_bus.push_back({reinterpret_cast<uintptr_t>(s), size});
  return nullptr;
}
// The call is recorded before the answer is chosen, so failing calls count too. A pending
// fail_first_patterns is used up first, by whichever worker gets here; only then does the share's
// start address decide. Arrival order depends on scheduling, so tests compare sorted_shares() or
// just the number of calls.
int fake_patterns(const char*, void* s, uint32_t size, TestType) {
  std::lock_guard<std::mutex> g(rec.m);
  rec.shares.push_back({reinterpret_cast<uintptr_t>(s), size});
  if (rec.fail_first_patterns > 0) {
    --rec.fail_first_patterns;
    return 1;
  }
  return reinterpret_cast<uintptr_t>(s) == rec.failing_share ? 1 : 0;
}
// Identifies the worker by the address of its record in test_threads and returns the error number
// as pthread_create would. Any other worker gets a real thread.
int fake_start(pthread_t* t, void* (*body)(void*), void* record) {
  if (rec.refuse_worker >= 0 && record == &test_threads[rec.refuse_worker]) return EAGAIN;
  return pthread_create(t, nullptr, body, record);
}

class Driver : public ::testing::Test {
 protected:
  // Tests that loop over cases call this again at the top of each one, so a case must set its own
  // answers and num_cores after the call, or they are overwritten.
  void SetUp() override {
    rec.data_bus.clear();
    rec.address_bus.clear();
    rec.shares.clear();
    rec.data_bus_answer = 0;
    rec.fail_first_patterns = 0;
    rec.failing_share = 0;
    rec.refuse_worker = -1;
    pass_hooks = {fake_data_bus, fake_address_bus, fake_patterns, fake_start};
    log_file = tmpfile();
    // With no slots in the cycle no announcement is due, which is why the expected console texts
    // of most tests hold no "Slot" line.
    cycle_memcount = 0;
    num_cores = 4;
  }
  // The hooks and streams are globals that outlive the test. memmain leaves report_stream pointing
  // at log_file, so it must be cleared once that file is closed.
  void TearDown() override {
    pass_hooks = SHIPPED_PASS_HOOKS;
    fclose(log_file);
    log_file = nullptr;
    report_stream = nullptr;
  }
  // The same stream is written by the driver and read here, so it has to be flushed and
  // repositioned before the switch to reading.
  std::string log_text() {
    fflush(log_file);
    rewind(log_file);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, log_file)) > 0) s.append(buf, n);
    return s;
  }
  // Size breaks ties because empty shares have the same start: with 8 workers on 100 bytes, seven
  // shares of 0 bytes and the last one of 100 all begin at the slot's first byte.
  std::vector<Share> sorted_shares() {
    auto v = rec.shares;
    std::sort(v.begin(), v.end(),
              [](const Share& a, const Share& b) { return a.start != b.start ? a.start < b.start : a.size < b.size; });
    return v;
  }
};

constexpr uint32_t MIB28 = 28u << 20;

// The stand-ins touch no memory, so the slot can be any address.
TEST_F(Driver, AlignsTheSlotAndSplitsItIntoEqualShares) {
  struct Case {
    const char* name;
    uintptr_t slot;
    uint32_t slot_size, cores;
    uintptr_t start;
    uint32_t region, share, last_share;
  };
  // For 5 workers at 0x40000010, the start rounds up to 0x40010000 and the region is 29360128 -
  // 65536 = 29294592 bytes. A fifth is 5858918, cut to a multiple of 64 gives 5858880, and the
  // last worker gets the rest: 29294592 - 4 * 5858880 = 5859072.
  const Case cases[] = {
      {"aligned slot: from its first byte, full size", 0x40000000, MIB28, 4, 0x40000000, MIB28, MIB28 / 4, MIB28 / 4},
      {"8 bytes past a boundary: a whole 64 KiB less", 0x40000008, MIB28, 4, 0x40010000, MIB28 - 65536,
       (MIB28 - 65536) / 4, (MIB28 - 65536) / 4},
      {"5 workers on 28 MiB: shares of whole cache lines, the last one longer", 0x40000010, MIB28, 5, 0x40010000,
       29294592, 5858880, 5859072},
      {"3 workers on a 28 MiB slot on a 64 KiB boundary", 0x40000000, MIB28, 3, 0x40000000, MIB28, 9786688, 9786752},
      {"8 workers on 100 bytes: all of them the last one's", 0x40000000, 100, 8, 0x40000000, 100, 0, 100},
      {"one worker", 0x40000000, MIB28, 1, 0x40000000, MIB28, MIB28, MIB28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    num_cores = c.cores;
    fixture::Capture out(1);
    EXPECT_EQ(memmain(c.slot_size, ptr(c.slot), 1, TEST_ALL), 0);
    EXPECT_EQ(out.stop(), "Pass mem test\n");
    EXPECT_EQ(rec.data_bus, std::vector<uintptr_t>{c.start});
    EXPECT_EQ(rec.address_bus, (std::vector<Share>{{c.start, c.region}}));
    std::vector<Share> want;
    for (uint32_t k = 0; k < c.cores; ++k)
      want.push_back({c.start + uintptr_t{k} * c.share, k + 1 < c.cores ? c.share : c.last_share});
    EXPECT_EQ(sorted_shares(), want);
    EXPECT_EQ(uint64_t{c.share} * (c.cores - 1) + c.last_share, c.region);  // every byte is some worker's
  }
}

// A fault in one share only, each share in turn: every worker's result
// counts, the last one's too.
TEST_F(Driver, AFailureInAnyOneShareFailsThePass) {
  for (uint32_t cores : {4u, 5u, 8u}) {
    const uint32_t share = MIB28 / cores / 64 * 64;
    for (uint32_t k = 0; k < cores; ++k) {
      SCOPED_TRACE(testing::Message() << cores << " workers, share " << k);
      SetUp();
      num_cores = cores;
      rec.failing_share = 0x40000000 + uintptr_t{k} * share;
      fixture::Capture out(1);
      EXPECT_EQ(memmain(MIB28, ptr(0x40000000), 1, TEST_ALL), -1);
      EXPECT_EQ(out.stop(), "Ln 701 memmain ramcheck_mode/ramcheck.cpp \nPass mem test\n");
    }
  }
}

// A null slot has its own result, -2, and returns before any bus or pattern test. report_stream is
// checked because it must be set even on this early way out.
TEST_F(Driver, NullSlot) {
  fixture::Capture out(1);
  EXPECT_EQ(memmain(MIB28, nullptr, 1, TEST_ALL), -2);
  EXPECT_EQ(out.stop(), "Error: malloc failed\nLn 632 memmain ramcheck_mode/ramcheck.cpp \n");
  EXPECT_TRUE(rec.data_bus.empty());
  EXPECT_TRUE(rec.shares.empty());
  EXPECT_EQ(report_stream, log_file);
}

TEST_F(Driver, FailuresAndLoops) {
  struct Case {
    const char* name;
    int loops;
    uint32_t data_bus_answer;
    int fail_first_patterns;
    int32_t result;
    const char* console;
    size_t pattern_calls;
  };
  // The pattern calls are 4 workers times the loops. A worker's failure sticks: the second loop is
  // clean, yet its 701 line is printed again and the result stays -1. A data bus failure also
  // gives -1, but prints only the 667 line.
  const Case cases[] = {
      {"clean pass", 1, 0, 0, 0, "Pass mem test\n", 4},
      {"loops 0: nothing runs", 0, 0, 0, 0, "Pass mem test\n", 0},
      {"data bus fails: no address bus, workers still run", 1, 0x80000000, 0, -1,
       "Ln 667 memmain ramcheck_mode/ramcheck.cpp \nPass mem test\n", 4},
      {"a worker fails in the first of 2 loops: the 701 line after both", 2, 0, 1, -1,
       "Ln 701 memmain ramcheck_mode/ramcheck.cpp \nLn 701 memmain ramcheck_mode/ramcheck.cpp \nPass mem test\n", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    rec.data_bus_answer = c.data_bus_answer;
    rec.fail_first_patterns = c.fail_first_patterns;
    fixture::Capture out(1);
    EXPECT_EQ(memmain(MIB28, ptr(0x40000000), c.loops, TEST_ALL), c.result);
    EXPECT_EQ(out.stop(), c.console);
    EXPECT_EQ(rec.data_bus.size(), static_cast<size_t>(c.loops));
    EXPECT_EQ(rec.address_bus.size(), c.data_bus_answer ? 0u : static_cast<size_t>(c.loops));
    EXPECT_EQ(rec.shares.size(), c.pattern_calls);
  }
}

TEST_F(Driver, AnnouncesWhileFewerAnnouncementsThanSlotsInTheCycle) {
  PagemapFixture pagemap;
  // A physical address is the frame number times 4096 plus the offset in the page: frame 0x123
  // with offset 8 gives 0x123008, and frame 0x456 gives 0x456000. Both the slot's first address
  // and the rounded one need an entry.
  pagemap.set_entry(0x40000008, PAGE_PRESENT | 0x123);
  pagemap.set_entry(0x40010000, PAGE_PRESENT | 0x456);
  // SetUp does not reset this counter, so the test must do so for its first call to announce.
  announced_slots = 0;
  cycle_memcount = 1;
  fixture::Capture out(1);
  EXPECT_EQ(memmain(MIB28, ptr(0x40000008), 0, TEST_ALL), 0);
  EXPECT_EQ(memmain(MIB28, ptr(0x40000008), 0, TEST_ALL), 0);  // 1 announcement already, 1 slot
  EXPECT_EQ(out.stop(), format("Slot 0x00 Allocated=0x%p (virt 0x%p),Roundup to=0x%p (virt 0x%p), Running 0 loops\n"
                               "Pass mem test\nPass mem test\n",
                               ptr(0x123008), ptr(0x40000008), ptr(0x456000), ptr(0x40010000)));
  // The log's line differs from the console's by a space before the comma, and "Pass mem test"
  // does not go to the log.
  EXPECT_EQ(log_text(), format("Slot 0x00 Allocated=0x%p (virt 0x%p) ,Roundup to=0x%p (virt 0x%p), Running 0 loops\n",
                               ptr(0x123008), ptr(0x40000008), ptr(0x456000), ptr(0x40010000)));
  EXPECT_EQ(announced_slots, 1u);
}

TEST_F(Driver, AWorkerThatCannotStartHasItsShareTestedHere) {
  for (int refused : {0, 2}) {
    SCOPED_TRACE(refused);
    SetUp();
    rec.refuse_worker = refused;
    // If the refused worker's old result were still counted, the pass would return a failure
    // instead of 0.
    test_threads[refused].result = 7;  // stale, from an earlier call
    fixture::Capture out(1), err(2);
    EXPECT_EQ(memmain(MIB28, ptr(0x40000000), 1, TEST_ALL), 0);
    EXPECT_EQ(out.stop(), "Pass mem test\n");
    EXPECT_EQ(err.stop(), format("Failed to create worker Thread%d: Resource temporarily unavailable\n", refused));
    EXPECT_EQ(sorted_shares().size(), 4u);
    // Sorted by start, the shares stand in worker order, so the index of the refused worker finds
    // its share: for worker 2, 0x40000000 + 2 * 0x700000 = 0x40e00000.
    EXPECT_EQ(sorted_shares()[refused], (Share{0x40000000 + uintptr_t(refused) * (MIB28 / 4), MIB28 / 4}));
  }
}

// The real engine: 8 workers on a 36 MiB slot in which every share has one
// page double-mapped onto another page of the same share. Every worker must
// report, and every line must arrive whole, on the console and in the log.
TEST(Engine, EightWorkersOnDoubleMappedMemory) {
  constexpr uint32_t SLOT = 36u << 20;
  // This test does not use the Driver fixture, so it sets the globals it depends on and clears the
  // streams itself at the end.
  num_cores = 8;
  pass_hooks = SHIPPED_PASS_HOOKS;
  cycle_memcount = 0;
  log_file = tmpfile();
  pagemap_open();  // the sandbox's own page map: frame numbers read as 0

  AliasedRegion slot(SLOT / 4096);
  const uintptr_t start = (slot.base() + 65535) & ~uintptr_t{65535};
  const uint32_t region = start == slot.base() ? SLOT : SLOT - 65536;
  // Needs no rounding to cache lines: the region divides into 4718592 bytes a share when the base
  // is aligned and 4710400 otherwise, both multiples of 64.
  const uint32_t share = region / 8;
  for (uint32_t k = 0; k < 8; ++k) {
    // The page 1 MiB into the share shows the page 64 KiB before it.
    const size_t page = (start + uintptr_t{k} * share + 0x100000 - slot.base()) / 4096;
    // Pages are counted from the region's base, not from the aligned start. Sixteen pages of 4096
    // bytes are the 64 KiB, so both views lie in one share and only that share's worker meets the
    // fault.
    slot.alias(page, page - 16);
  }

  fixture::Capture out(1);
  EXPECT_EQ(memmain(SLOT, slot.bytes(), 1, TEST_ALL), -1);
  const std::string console = out.stop();
  fflush(log_file);
  rewind(log_file);
  std::string log;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, log_file)) > 0) log.append(buf, n);
  fclose(log_file);
  log_file = nullptr;
  report_stream = nullptr;

  // Group 5 is the virtual address, which check() uses to find the share. The doubled "0x0x" comes
  // from a literal prefix before a pointer that prints its own, and a null physical address prints
  // as "(nil)".
  const std::regex report(
      "-(ramcheckAddressBus|ddr_arithmatic_sequence_test|ddr_specific_value_test|ddr_random_value_test|"
      "ddr_table_value_test)-\t(fill failure|invert fill failure|addr bit stuck (high|low|short) failure) at addr "
      "0x(\\(nil\\)|0x[0-9a-f]+) \\(virt 0x(0x[0-9a-f]+)(, tbl 0x[0-9a-f]{8} byte offset 0x[0-9a-f]{8})?\\) is 0x[ "
      "0-9a-f]{8} "
      "\\(intended 0x[ 0-9a-f]{8}\\)");
  const std::regex more(
      "-(ddr_specific_value_test|ddr_random_value_test|ddr_table_value_test)-\t[0-9]+ more "
      "failures in this pass, last at addr 0x(\\(nil\\)|0x[0-9a-f]+) \\(virt 0x0x[0-9a-f]+\\)");
  const std::regex other("Ln (667|701) memmain ramcheck_mode/ramcheck.cpp |Pass mem test");
  // Each line must match a pattern from end to end, so a line cut short or mixed with another
  // worker's fits none. Summary lines are accepted but not counted, and the driver's own lines are
  // allowed on the console only.
  auto check = [&](const std::string& text, bool console_side) {
    std::vector<size_t> per_share(8);
    size_t reports = 0;
    std::istringstream lines(text);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
      if (std::regex_match(line, m, report)) {
        ++reports;
        const uintptr_t virt = std::stoull(m[5].str(), nullptr, 16);
        // The range check also keeps the index within the eight counters.
        if (virt >= start && virt < start + uintptr_t{8} * share) ++per_share[(virt - start) / share];
      } else if (!std::regex_match(line, more)) {
        EXPECT_TRUE(console_side && std::regex_match(line, other)) << "torn or unknown line: " << line;
      }
    }
    for (uint32_t k = 0; k < 8; ++k) EXPECT_GT(per_share[k], 0u) << "share " << k;
    return reports;
  };
  const size_t on_console = check(console, true);
  // Each report is written to both places, so the counts must agree.
  EXPECT_EQ(check(log, false), on_console);
  EXPECT_GT(on_console, 8u);
}

}  // namespace
