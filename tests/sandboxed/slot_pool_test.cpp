// The slot pool against fixture figures of free memory: /proc/meminfo is
// replaced by a bind-mounted file, or by a FIFO that serves one reading per
// open, so free memory can drop as slots are taken; the kernel's reserve
// (/proc/sys/vm/min_free_kbytes) by a bind-mounted file.
#include "engine/slot_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/run_state.h"
#include "device/meminfo.h"
#include "fixture.h"

namespace {

constexpr const char* MEMINFO = "/proc/meminfo";
constexpr const char* MIN_FREE = "/proc/sys/vm/min_free_kbytes";

// available_kb < 0: a kernel without MemAvailable.
std::string meminfo(long long free_kb, long long cached_kb, long long available_kb = 2000000) {
  const std::string available = available_kb < 0 ? "" : "MemAvailable:    " + std::to_string(available_kb) + " kB\n";
  return "MemTotal:        3800000 kB\nMemFree:         " + std::to_string(free_kb) + " kB\n" + available +
         "Buffers:           10000 kB\nCached:          " + std::to_string(cached_kb) +
         " kB\nSwapCached:        99999 kB\nHugePages_Total:       0\nHugepagesize:       2048 kB\n";
}
std::string meminfo_mb(int free_mb, int available_mb = 1953) {
  return meminfo(free_mb * 1024LL, 0, available_mb < 0 ? -1 : available_mb * 1024LL);
}

// A regular file bound over a procfs file; rewrite() changes what the next
// read sees.
class ProcFile {
 public:
  ProcFile(const char* target, const std::string& content) : target_(target) {
    path_ = std::string("/tmp/fixture") + strrchr(target, '/');
    rewrite(content);
    EXPECT_EQ(mount(path_.c_str(), target_, nullptr, MS_BIND, nullptr), 0) << target_ << ": " << strerror(errno);
  }
  ~ProcFile() {
    umount2(target_, MNT_DETACH);
    unlink(path_.c_str());
  }
  void rewrite(const std::string& content) { ASSERT_TRUE(fixture::write_file(path_, content)); }

 private:
  const char* target_;
  std::string path_;
};

struct MeminfoFile : ProcFile {
  explicit MeminfoFile(const std::string& content) : ProcFile(MEMINFO, content) {}
};

// A FIFO over /proc/meminfo: each open reads the next content, the last one
// again once the list is used up. The feeder holds the FIFO open for reading
// and writing, so a content written waits in the pipe for the next reader;
// the next content is written once a reader has drained the last. Every
// content holds both wanted lines, so a reader stops before it needs EOF.
class MeminfoFeed {
 public:
  explicit MeminfoFeed(std::vector<std::string> contents) : contents_(std::move(contents)) {
    unlink(path_);
    EXPECT_EQ(mkfifo(path_, 0600), 0);
    fd_ = open(path_, O_RDWR);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(mount(path_, MEMINFO, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    feeder_ = std::thread([this] { serve(); });
  }
  ~MeminfoFeed() {
    stop_ = true;
    feeder_.join();
    umount2(MEMINFO, MNT_DETACH);
    close(fd_);
    unlink(path_);
  }

 private:
  void serve() {
    for (size_t i = 0; !stop_; ++i) {
      const std::string& c = contents_[i < contents_.size() ? i : contents_.size() - 1];
      if (write(fd_, c.data(), c.size()) != static_cast<ssize_t>(c.size())) ADD_FAILURE() << "short write";
      int pending = 1;
      while (!stop_ && ioctl(fd_, FIONREAD, &pending) == 0 && pending > 0) usleep(20);
    }
  }
  const char* path_ = "/tmp/meminfo.fifo";
  std::vector<std::string> contents_;
  int fd_ = -1;
  std::thread feeder_;
  std::atomic<bool> stop_{false};
};

class SlotPool : public ::testing::Test {
 protected:
  void SetUp() override {
    slot_mb = 28;
    slot_bytes = 64 * 1024;  // small slots: the pool may grow to 255 in a test
    memcount = 0;
    max_memcount = 0;
    test_status.memsize = 0;
    for (auto& s : slots) s = nullptr;
    reserve_.rewrite("22528\n");  // a 4 KiB kernel's 22 MB: the margin is the 128 MB floor
  }
  void TearDown() override {
    free_all_slots(slots);
    slot_bytes = 28u << 20;
  }
  void* slots[MAX_SLOTS];
  ProcFile reserve_{MIN_FREE, "22528\n"};
};

TEST_F(SlotPool, FreeMemoryIsMemFreePlusCached) {
  struct Case {
    const char* name;
    std::string content;
    int mb;
    std::string console = "";
  };
  const std::string impossible = "Error reading /proc/meminfo - Cannot autodetect RAM space\n";
  const Case cases[] = {
      {"the two figures, in kB", meminfo(100 * 1024, 40 * 1024 + 1023), 140},
      {"SwapCached does not count", "MemFree: 2048 kB\nSwapCached: 9999999 kB\nCached: 1024 kB\n", 3},
      {"Cached before MemFree", "Cached: 1024 kB\nMemFree: 1024 kB\n", 2},
      {"end of file before Cached", "MemTotal: 5 kB\nMemFree: 204800 kB\n", 200},
      {"empty", "", 0},
      {"a kernel without MemAvailable", meminfo(100 * 1024, 1024, -1), 101},
      {"figures past 2^31 kB", "MemFree: 4294967296 kB\nCached: 0 kB\n", 4194304},
      {"two figures just below 2^41 kB: held at INT_MAX", meminfo((1LL << 41) - 1, (1LL << 41) - 1), INT_MAX},
      {"2^41 kB cannot be true", meminfo(1LL << 41, 0), 0, impossible},
      {"LLONG_MAX kB", meminfo(LLONG_MAX, 1024), 0, impossible},
      {"past LLONG_MAX", "MemFree: 99999999999999999999 kB\nCached: 0 kB\n", 0, impossible},
      {"negative", meminfo(1024, -4096), 0, impossible},
      {"no number", "MemFree: lots kB\nCached: 1024 kB\n", 0, impossible},
      {"MemAvailable that cannot be true", meminfo(1024, 1024, 1LL << 41), 0, impossible},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeminfoFile file(c.content);
    fixture::Capture out(1);
    EXPECT_EQ(free_memory_mb(), c.mb);
    EXPECT_EQ(out.stop(), c.console);
    if (!c.console.empty()) {
      EXPECT_STREQ(empty_pool_cause(), "Nothing tested: no meminfo");
    }
  }
}

// The start line's MemTotal is read by the same rule as the pool's figures,
// and says nothing on the console when it cannot be had.
TEST_F(SlotPool, MemTotalIsReadByTheSameRule) {
  const struct {
    const char* name;
    std::string content;
    int32_t mb;
  } cases[] = {
      {"a phone's meminfo", meminfo(100 * 1024, 0), 3710},
      {"MemTotal after another figure", "MemFree: 1024 kB\nMemTotal: 2048 kB\n", 2},
      {"no MemTotal", "MemFree: 1024 kB\nCached: 1024 kB\n", 0},
      {"empty", "", 0},
      {"no number", "MemTotal: lots kB\n", 0},
      {"2^41 kB cannot be true", "MemTotal: 2199023255552 kB\n", 0},
      {"just below 2^41 kB", "MemTotal: 2199023255551 kB\n", INT32_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeminfoFile file(c.content);
    fixture::Capture out(1);
    EXPECT_EQ(mem_total_mb(), c.mb);
    EXPECT_EQ(out.stop(), "");
  }
}

TEST_F(SlotPool, AutoAllocateStopsAtTheMarginOrABound) {
  struct Case {
    const char* name;
    std::vector<int> free_mb;  // one reading per measurement
    int32_t max_memcount;
    int result;
    uint32_t memcount;
  };
  const Case cases[] = {
      {"128 MB free: nothing", {128}, 0, 0, 0},
      {"129 MB free: one slot, then the next reading stops", {129, 101}, 0, 1, 1},
      {"free memory drops with every slot", {300, 250, 200, 150, 128}, 0, 1, 4},
      {"bound of 3", {100000}, 3, 1, 3},
      {"no bound: 255 slots", {100000}, 0, 1, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    max_memcount = c.max_memcount;
    std::vector<std::string> contents;
    for (int mb : c.free_mb) contents.push_back(meminfo_mb(mb));
    MeminfoFeed feed(contents);
    EXPECT_EQ(autoAllocateBlock(slots), c.result);
    EXPECT_EQ(memcount, c.memcount);
    EXPECT_EQ(test_status.memsize, static_cast<int32_t>(c.memcount) * 28);
    for (uint32_t i = 0; i < memcount; ++i) {
      ASSERT_NE(slots[i], nullptr);
      EXPECT_EQ(static_cast<unsigned char*>(slots[i])[slot_bytes - 1], 0);  // zero-filled
    }
    EXPECT_EQ(slots[memcount < MAX_SLOTS ? memcount : MAX_SLOTS - 1] == nullptr, memcount < MAX_SLOTS);
    TearDown();
  }
}

// The margin grows with the kernel's reserve: twice min_free_kbytes plus a
// slot, never below 128 MB. A 16 KiB kernel at 2 GiB keeps 99 MB; a fixed
// 128 MB left it deadlocked on memory.
TEST_F(SlotPool, MarginStaysAboveTheKernelsReserve) {
  struct Case {
    const char* name;
    std::string min_free;
    int32_t slot_mb;
    int margin;
  };
  const Case cases[] = {
      {"4 KiB kernel, 22 MB: the floor", "22528\n", 28, 128},
      {"50 MB and a 28 MB slot: exactly the floor", "51200\n", 28, 128},
      {"51 MB", "52224\n", 28, 130},
      {"16 KiB kernel at 2 GiB, 98.9 MB taken as 99", "101264\n", 28, 226},
      {"16 KiB kernel at 4.5 GiB, 222.4 MB taken as 223, 36 MB slots", "227696\n", 36, 482},
      {"empty: the floor", "", 28, 128},
      {"no number: the floor", "lots\n", 28, 128},
      {"negative: the floor", "-409600\n", 28, 128},
      {"2^41 kB cannot be true: the floor", "2199023255552\n", 28, 128},
      {"just below 2^41 kB: held at INT_MAX", "2199023255551\n", 28, INT_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reserve_.rewrite(c.min_free);
    slot_mb = c.slot_mb;
    EXPECT_EQ(free_margin_mb(), c.margin);
  }
}

TEST_F(SlotPool, FillingStopsAtTheReserveOrAtMemAvailable) {
  struct Case {
    const char* name;
    std::string min_free;
    std::vector<std::string> readings;  // one per measurement
    uint32_t memcount;
    const char* cause;  // when the pool stays empty
  };
  const Case cases[] = {
      // clang-format off
      {"99 MB reserve: 227 MB free takes a slot, 226 MB does not", "101264\n",
       {meminfo_mb(300), meminfo_mb(227), meminfo_mb(226)}, 2, nullptr},
      {"99 MB reserve, 226 MB free: nothing, and the text names the margin", "101264\n", {meminfo_mb(226)}, 0,
       "Nothing tested: <=226MB free"},
      {"MemAvailable must stay 32 MB above one slot", "22528\n",
       {meminfo_mb(1000, 200), meminfo_mb(1000, 61), meminfo_mb(1000, 60)}, 2, nullptr},
      {"MemAvailable at one slot plus 32 MB: nothing", "22528\n", {meminfo_mb(1000, 60)}, 0,
       "Nothing tested: <=60MB avail"},
      {"below both: the free margin is named", "101264\n", {meminfo_mb(200, 50)}, 0,
       "Nothing tested: <=226MB free"},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    reserve_.rewrite(c.min_free);
    MeminfoFeed feed(c.readings);
    EXPECT_EQ(autoAllocateBlock(slots), c.memcount > 0 ? 1 : 0);
    EXPECT_EQ(memcount, c.memcount);
    if (c.cause) {
      EXPECT_STREQ(empty_pool_cause(), c.cause);
    }
    TearDown();
  }
  // A kernel without MemAvailable (before 3.14): the free margin alone. A
  // file, not the feed: the reading goes on to the end of the file.
  {
    SetUp();
    max_memcount = 2;
    MeminfoFile file(meminfo_mb(129, -1));
    EXPECT_EQ(autoAllocateBlock(slots), 1);
    EXPECT_EQ(memcount, 2u);
    TearDown();
  }
  // More memory keeps the same margins.
  reserve_.rewrite("101264\n");
  MeminfoFile file(meminfo_mb(226));
  add_slot(slots);
  EXPECT_EQ(memcount, 0u);
  file.rewrite(meminfo_mb(227, 60));
  add_slot(slots);
  EXPECT_EQ(memcount, 0u);
  file.rewrite(meminfo_mb(227, 61));
  add_slot(slots);
  EXPECT_EQ(memcount, 1u);
}

TEST_F(SlotPool, AddAndRemoveOneSlot) {
  MeminfoFile file(meminfo_mb(1000));
  max_memcount = 3;
  for (int i = 0; i < 4; ++i) add_slot(slots);  // the fourth is over the bound
  EXPECT_EQ(memcount, 3u);
  EXPECT_EQ(slots[3], nullptr);
  EXPECT_EQ(test_status.memsize, 84);

  remove_slot(slots);
  EXPECT_EQ(memcount, 2u);
  EXPECT_EQ(slots[2], nullptr);
  EXPECT_EQ(test_status.memsize, 56);

  file.rewrite(meminfo_mb(128));
  add_slot(slots);  // no room left
  EXPECT_EQ(memcount, 2u);

  EXPECT_EQ(free_all_slots(slots), 0);
  EXPECT_EQ(memcount, 0u);
  EXPECT_EQ(slots[0], nullptr);
  EXPECT_EQ(slots[1], nullptr);
  EXPECT_EQ(test_status.memsize, 56);  // not updated by the release at exit

  remove_slot(slots);  // empty pool: nothing changes
  EXPECT_EQ(memcount, 0u);
}

TEST_F(SlotPool, UnreadableMeminfoAddsNothing) {
  ASSERT_EQ(mount("none", "/proc", "tmpfs", 0, nullptr), 0) << strerror(errno);
  fixture::Capture out(1);
  EXPECT_EQ(free_memory_mb(), 0);
  EXPECT_EQ(autoAllocateBlock(slots), 0);
  add_slot(slots);
  const std::string printed = out.stop();
  umount2("/proc", MNT_DETACH);
  const std::string line = "Error opening /proc/meminfo - Cannot autodetect RAM space\n";
  EXPECT_EQ(printed, line + line + line);
  EXPECT_EQ(memcount, 0u);
}

TEST_F(SlotPool, AnEmptyPoolNamesItsCause) {
  {
    MeminfoFile file(meminfo_mb(128));
    EXPECT_EQ(autoAllocateBlock(slots), 0);
    EXPECT_STREQ(empty_pool_cause(), "Nothing tested: <=128MB free");
  }
  ASSERT_EQ(mount("none", "/proc", "tmpfs", 0, nullptr), 0) << strerror(errno);
  fixture::Capture out(1);
  EXPECT_EQ(autoAllocateBlock(slots), 0);
  out.stop();
  umount2("/proc", MNT_DETACH);
  EXPECT_STREQ(empty_pool_cause(), "Nothing tested: no meminfo");
  // A refused allocation: AllocationFailureIsReportedAndLeavesThePool.
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// With the address space limited, the next slot cannot be allocated.
int allocate_until_refused(void* which) {
  static void* slots[MAX_SLOTS];
  slot_bytes = 200u << 20;  // larger than any block freed before: no reuse
  memcount = 1;             // as if one slot were held
  // A little more than the address space in use now: no room for a slot.
  unsigned long vm_pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (!statm || fscanf(statm, "%lu", &vm_pages) != 1) return 3;
  fclose(statm);
  const rlim_t limit = vm_pages * 4096 + (8u << 20);
  const rlimit lim = {limit, limit};
  if (setrlimit(RLIMIT_AS, &lim) != 0) return 2;
  if (which) {
    add_slot(slots);
  } else {
    autoAllocateBlock(slots);
  }
  fflush(stdout);
  if (!which && strcmp(empty_pool_cause(), "Nothing tested: alloc failed") != 0) return 4;
  return memcount == 1 && slots[1] == nullptr ? 0 : 1;
}

TEST_F(SlotPool, AllocationFailureIsReportedAndLeavesThePool) {
  if (SANITIZED) GTEST_SKIP() << "sanitizer allocators do not return null";
  if (getenv("RAMCHECK_EMULATED")) GTEST_SKIP() << "qemu-user keeps an address-space limit to itself";
  MeminfoFile file(meminfo_mb(100000));
  struct Case {
    void* which;
    const char* ln;
  };
  const Case cases[] = {{nullptr, "Ln 251 autoAllocateBlock ramcheck_mode/slot_pool.cpp \n"},
                        {reinterpret_cast<void*>(1), "Ln 504 main ramcheck_mode/slot_pool.cpp \n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ln);
    fixture::Capture out(1);
    const int status = fixture::run_in_child(allocate_until_refused, c.which);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(out.stop(), std::string(c.ln) + "Request to Malloc more memory failed. memcount=1\n");
  }
}

}  // namespace
