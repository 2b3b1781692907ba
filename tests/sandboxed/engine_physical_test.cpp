// The lookup against the kernel's own page map: run without a user
// namespace, where root sees real frame numbers, a report on a word of a
// locked page above 4 GiB names exactly that page's physical address.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "../unit/engine_support.h"

namespace {

using namespace engine_test;

constexpr size_t BUFFER = 64u << 20;
constexpr uint64_t HIGHEST_FRAME_BELOW_4GIB = 0xFFFFF;

TEST(PhysicalAddress, AReportNamesTheWordsRealAddressAbove4GiB) {
  if (getenv("RAMCHECK_EMULATED")) GTEST_SKIP() << "qemu-user does not translate the page map";
  const long page = sysconf(_SC_PAGESIZE);
  ASSERT_EQ(page_size, static_cast<uint32_t>(page));
  Region buffer(BUFFER);
  ASSERT_NE(buffer.bytes(), nullptr);
  ASSERT_EQ(mlock(buffer.bytes(), BUFFER), 0) << strerror(errno);
  memset(buffer.bytes(), 0x5A, BUFFER);

  // The page map read here independently of the lookup under test.
  const int own = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(own, 0) << strerror(errno);
  uintptr_t word = 0;
  uint64_t frame = 0;
  for (size_t off = 0; off < BUFFER && word == 0; off += static_cast<size_t>(page)) {
    uint64_t entry = 0;
    const uintptr_t v = buffer.base() + off;
    ASSERT_EQ(pread(own, &entry, 8, static_cast<off_t>(v / page * 8)), 8);
    ASSERT_TRUE(entry & PAGE_PRESENT);
    frame = entry & ((uint64_t{1} << 55) - 1);
    ASSERT_NE(frame, 0u) << "frame numbers hidden: not root in the machine's user namespace";
    if (frame > HIGHEST_FRAME_BELOW_4GIB) word = v + 0x190;
  }
  close(own);
  if (word == 0) GTEST_SKIP() << "no page of the buffer lies above 4 GiB on this machine";

  pagemap_open();
  ASSERT_GE(pagemap_fd, 0);
  const uint64_t phys = frame * static_cast<uint64_t>(page) + 0x190;
  EXPECT_EQ(pagemap_phys(word), phys);
  {
    Reports reports;
    report_word_failure(WordFailure::FILL, "ddr_specific_value_test", word, AlignedWords::load, 0x55555555);
    const std::string line = format(
        "-ddr_specific_value_test-\tfill failure at addr 0x0x%llx (virt 0x%p) is 0x5a5a5a5a "
        "(intended 0x55555555)\n",
        static_cast<unsigned long long>(phys), ptr(word));
    EXPECT_EQ(reports.log(), line);
    EXPECT_EQ(reports.console(), line);
  }
  close(pagemap_fd);
  pagemap_fd = -1;
}

}  // namespace
