// Opening the process's page map: once, a second time, and when /proc has
// no page map to give.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/failure_report.h"
#include "fixture.h"

namespace {

TEST(PagemapOpen, OpensOnceAndLooksUpRealAddresses) {
  ASSERT_LT(pagemap_fd, 0);
  fixture::Capture err(2);
  pagemap_open();
  EXPECT_GE(pagemap_fd, 0);
  // Without CAP_SYS_ADMIN the kernel hides frame numbers: no address, not
  // the page offset posing as one.
  static int word;
  EXPECT_EQ(pagemap_phys(reinterpret_cast<uintptr_t>(&word)), 0u);
  EXPECT_EQ(err.stop(), "");

  const int fd = pagemap_fd;
  fixture::Capture out(1);
  pagemap_open();
  EXPECT_EQ(out.stop(), "pagemap already open\n");
  EXPECT_EQ(pagemap_fd, fd);
  close(pagemap_fd);
  pagemap_fd = -1;
}

TEST(PagemapOpen, FailureLeavesTheDescriptorNegative) {
  ASSERT_EQ(mount("none", "/proc", "tmpfs", 0, nullptr), 0) << strerror(errno);
  fixture::Capture err(2);
  pagemap_open();
  const std::string printed = err.stop();
  umount2("/proc", MNT_DETACH);
  EXPECT_EQ(printed, "Failed to open pagemap file: No such file or directory\n");
  EXPECT_LT(pagemap_fd, 0);
  pagemap_fd = -1;
}

}  // namespace
