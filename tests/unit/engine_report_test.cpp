// Physical-address lookup through a page-map fixture, and the form and
// order of the failure reports.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "engine_support.h"

namespace {

using namespace engine_test;

// Each case plants one raw entry in a fresh fixture and looks the address up. The expected result
// is frame * page size + offset in page: frame 5 at 4096 bytes with offset 0x10 gives 0x5010. Zero
// stands for "no address".
TEST(Pagemap, FrameNumberFlagsAndPageSize) {
  struct Case {
    const char* name;
    uint32_t page;
    uintptr_t virt;
    uint64_t entry;
    uint64_t phys;
  };
  constexpr uint64_t P = PAGE_PRESENT;
  const Case cases[] = {
      {"frame 5, page offset 0x10", 4096, 0x7f005010, P | 5, 0x5010},
      {"frame 0x123456: above 4 GiB, no bit lost", 4096, 0x7f007abc, P | 0x123456, 0x123456abc},
      // A frame bit above 51 would drop out of frame * page size, so flag
      // bits taken for frame bits show only as a frame that is not 0.
      {"bit 55 (soft-dirty) with frame 0: no address", 4096, 0x1010, P | (uint64_t{1} << 55), 0},
      {"flags 56, 57 and 61 with frame 0: no address", 4096, 0x1010,
       P | (uint64_t{1} << 61) | (uint64_t{1} << 57) | (uint64_t{1} << 56), 0},
      {"flags beside frame 0x20000000007", 4096, 0x1010, P | (uint64_t{1} << 61) | (uint64_t{1} << 55) | 0x20000000007,
       0x20000000007010},
      {"not present (swapped out): no address", 4096, 0x1000, (uint64_t{1} << 62) | 0x7, 0},
      {"present, frame hidden by the kernel: no address", 4096, 0x1010, P, 0},
      {"16 KiB pages: page map and offset by 16 KiB", 16384, 0x7f00f010, P | 0x8a00b, 0x22802f010},
  };
  // page_size is a global shared with the lookup and the fixture, so it is put back after the loop
  // for the tests that follow.
  const uint32_t saved = page_size;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This has to come before set_entry, which divides by page_size to place the entry. At 16384
    // the offset of 0x7f00f010 is 0x3010, and 0x8a00b * 0x4000 + 0x3010 = 0x22802f010.
    page_size = c.page;
    PagemapFixture pagemap;
    pagemap.set_entry(c.virt, c.entry);
    // An entry that yields no address must give 0 silently; the error lines belong to failed seeks
    // and reads.
    fixture::Capture err(2);
    EXPECT_EQ(pagemap_phys(c.virt), c.phys);
    EXPECT_EQ(err.stop(), "");
  }
  page_size = saved;
}

// Zero prints as "(nil)", as glibc's %p does, so expected lines can be built with %p from a
// pointer of the same value.
TEST(Pagemap, PhysicalAddressPrintsLikeAPointerOnEveryBuild) {
  EXPECT_STREQ(phys_text(0).text, "(nil)");
  EXPECT_STREQ(phys_text(0x5010).text, "0x5010");
  EXPECT_STREQ(phys_text(0x1a2b3c010).text, "0x1a2b3c010");
  EXPECT_STREQ(phys_text(~uint64_t{0}).text, "0xffffffffffffffff");
  // The report of a word above 4 GiB names the whole address.
  const uint32_t saved = page_size;
  // With 4096-byte pages 0x5010 is offset 0x10 of page 5, so frame 0x1a2b3c gives 0x1a2b3c010,
  // which needs more than 32 bits.
  page_size = 4096;
  {
    PagemapFixture pagemap;
    pagemap.set_entry(0x5010, PAGE_PRESENT | 0x1a2b3c);
    Reports reports;
    report_word_failure(
        WordFailure::INVERT_FILL, "ddr_random_value_test", 0x5010, [](uintptr_t) { return 7u; }, 8);
    // The doubled "0x0x" is expected: the message has a literal 0x and the address text brings its
    // own.
    EXPECT_EQ(reports.console(),
              format("-ddr_random_value_test-\tinvert fill failure at addr 0x0x1a2b3c010 (virt 0x%p) "
                     "is 0x00000007 (intended 0x00000008)\n",
                     ptr(0x5010)));
  }
  page_size = saved;
}

TEST(Pagemap, FailedLookupsGiveZeroAndAnErrorLine) {
  {
    const int saved = pagemap_fd;
    pagemap_fd = -1;
    fixture::Capture err(2);
    EXPECT_EQ(pagemap_phys(0x5010), 0u);
    EXPECT_EQ(err.stop(), "32bit:fail to seek pagemap: Bad file descriptor\n");
    pagemap_fd = saved;
  }
  {
    // Seeking past the end of a file succeeds, so the failure shows only in the read, which
    // returns 0 bytes and sets no errno; hence the byte count in the message.
    PagemapFixture pagemap;  // empty: every entry lies past the end
    fixture::Capture err(2);
    EXPECT_EQ(pagemap_phys(0x5010), 0u);
    EXPECT_EQ(err.stop(), "32bit:fail to read pagemap: short read (0 of 8 bytes)\n");
  }
  {
    const int saved = pagemap_fd;
    // A directory can be opened and seeked but not read, which reaches the read error that does
    // set errno.
    pagemap_fd = open("/tmp", O_RDONLY | O_DIRECTORY);
    fixture::Capture err(2);
    EXPECT_EQ(pagemap_phys(0x5010), 0u);
    EXPECT_EQ(err.stop(), "32bit:fail to read pagemap: Is a directory\n");
    close(pagemap_fd);
    pagemap_fd = saved;
  }
}

// Each destination reads the word afresh; this reader shows which read
// went where.
uint32_t reads = 0;
// Increments before returning, so with reads at 0 the first call gives 1.
uint32_t counting_reader(uintptr_t) { return ++reads; }

TEST(Reports, DestinationOrderPaddingAndFreshReads) {
  PagemapFixture pagemap;
  pagemap.set_entry(0x5010, PAGE_PRESENT | 5);
  const void* v = ptr(0x5010);
  // Page 5 maps to frame 5, so the physical address equals the virtual one and both print alike.
  const void* p = ptr(0x5010);
  {
    // The first read returns 0x10000000 and the second 0x10000001. The intended value 0x1234 is
    // padded to eight places with blanks, unlike the value read, which is padded with zeros.
    reads = 0x0fffffff;
    Reports reports;
    report_word_failure(WordFailure::FILL, "ddr_specific_value_test", 0x5010, counting_reader, 0x1234);
    // The log is written first, so it has the first read.
    EXPECT_EQ(reports.log(), format("-ddr_specific_value_test-\tfill failure at addr 0x%p (virt 0x%p) is "
                                    "0x10000000 (intended 0x    1234)\n",
                                    p, v));
    EXPECT_EQ(reports.console(), format("-ddr_specific_value_test-\tfill failure at addr 0x%p (virt 0x%p) is "
                                        "0x10000001 (intended 0x    1234)\n",
                                        p, v));
  }
  {
    reads = 0;
    Reports reports;
    report_word_failure(WordFailure::STUCK_HIGH, "ramcheckAddressBus", 0x5010, counting_reader, 0xaaaaaaaa);
    EXPECT_EQ(reports.log(), format("-ramcheckAddressBus-\taddr bit stuck high failure at addr 0x%p (virt 0x%p) "
                                    "is 0x00000001 (intended 0xaaaaaaaa)\n",
                                    p, v));
    EXPECT_EQ(reports.console(), format("-ramcheckAddressBus-\taddr bit stuck high failure at addr 0x%p (virt 0x%p) "
                                        "is 0x00000002 (intended 0xaaaaaaaa)\n",
                                        p, v));
  }
  {
    // The table report goes to the console first: copied, then source value.
    reads = 0;
    Reports reports;
    // Two addresses are read for each destination, four reads in all: 1 and 2 go to the console, 3
    // and 4 to the log.
    report_table_failure("ddr_table_value_test", 0x5010, 0x4000, counting_reader, 1, 0xffc);
    const char* fmt =
        "-ddr_table_value_test-\tfill failure at addr 0x%p (virt 0x%p, tbl 0x00000001 byte offset "
        "0x00000ffc) is 0x%08x (intended 0x%08x)\n";
    EXPECT_EQ(reports.console(), format(fmt, p, v, 1u, 2u));
    EXPECT_EQ(reports.log(), format(fmt, p, v, 3u, 4u));
  }
}

// A failed lookup must not suppress the report: it still appears, with physical address 0 printed
// as "(nil)".
TEST(Reports, WithoutPagemapTheLookupErrorPrecedesAReportAtZero) {
  const int saved = pagemap_fd;
  pagemap_fd = -1;
  reads = 0;
  Reports reports;
  report_word_failure(WordFailure::INVERT_FILL, "ddr_random_value_test", 0x5010, counting_reader, 0xc12d9e30);
  reports.finish();
  pagemap_fd = saved;
  // Exactly one error line is expected although two destinations are written, so the address is
  // looked up once per report.
  EXPECT_EQ(reports.errors(), "32bit:fail to seek pagemap: Bad file descriptor\n");
  // The value is 2 because the log took the first read.
  EXPECT_EQ(reports.console(), format("-ddr_random_value_test-\tinvert fill failure at addr 0x%p (virt 0x%p) is "
                                      "0x00000002 (intended 0xc12d9e30)\n",
                                      ptr(0), ptr(0x5010)));
}

}  // namespace
