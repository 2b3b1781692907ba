// A sandbox whose /dev has no kernel log device: cobalt makes its own node
// in the sandbox's /dev (a tmpfs), logs through it and leaves no trace.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cobalt_run.h"
#include "fixture.h"
#include "kernel_log.h"
#include "messages.h"

namespace {

using namespace cobalt_test;

const std::string LIST = "com.example.nodev 10123 0 /data/n default 3003\n";

std::vector<std::string> dev_entries() {
  std::vector<std::string> out;
  DIR* d = opendir("/dev");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) out.emplace_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

class MissingDevice : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lock_.held()) << "another run kept the kernel log for four minutes";
    ASSERT_FALSE(fixture::exists("/dev/kmsg")) << "this sandbox must not have the device";
    reset_tree();
  }
  KernelLogLock lock_;
};

TEST_F(MissingDevice, MessagesGoThroughAPrivateNodeThatIsRemoved) {
  KernelLog log = KernelLog::through_private_node();
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE(replace_list(LIST));
  const std::vector<std::string> before = dev_entries();
  {
    Cobalt run({});  // no control file: an error record follows the information one
    EXPECT_EQ(run.wait_exit(5000), 254);
  }
  EXPECT_EQ(lines(log.matching("cobalt: ")), (std::vector<std::string>{sending(LIST.size()), OPEN_CONTROL_FAILED,
                                                                       update_failed("No such file or directory")}));
  EXPECT_FALSE(fixture::exists("/dev/__kmsg__"));
  EXPECT_EQ(dev_entries(), before);
}

// A FIFO at the device's path would hold the open until a reader came, and
// then take the records: it is passed over for the private node.
TEST_F(MissingDevice, AFifoAtTheDevicePathIsPassedOver) {
  KernelLog log = KernelLog::through_private_node();
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE(replace_list(LIST));
  ASSERT_EQ(mkfifo("/dev/kmsg", 0600), 0);
  for (const bool with_reader : {false, true}) {
    SCOPED_TRACE(with_reader ? "with a reader" : "nobody reading");
    const int reader = with_reader ? open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    const size_t seen = log.matching("cobalt: ").size();
    {
      Cobalt run({});
      EXPECT_EQ(run.wait_exit(5000), 254);
    }
    const std::vector<std::string> all = lines(log.matching("cobalt: "));
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(std::min(seen, all.size())), all.end()),
              (std::vector<std::string>{sending(LIST.size()), OPEN_CONTROL_FAILED,
                                        update_failed("No such file or directory")}));
    if (reader >= 0) {
      char byte;
      EXPECT_LT(read(reader, &byte, 1), 1) << "records went into the FIFO";
      close(reader);
    }
  }
  EXPECT_FALSE(fixture::exists("/dev/__kmsg__"));
  unlink("/dev/kmsg");
}

// With the node's name taken, nothing can be logged; the copy and the exit
// status are as always, and the name is left alone.
TEST_F(MissingDevice, WithoutANodeMessagesAreDroppedAndTheProgramGoesOn) {
  KernelLog log = KernelLog::through_private_node();
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(mkdir("/dev/__kmsg__", 0700), 0);
  ASSERT_TRUE(replace_list(LIST));
  {
    Cobalt run({});
    EXPECT_EQ(run.wait_exit(5000), 254);
  }
  ASSERT_TRUE(make_control_file());
  {
    Cobalt run({});
    EXPECT_EQ(run.wait_exit(5000), 0);
  }
  EXPECT_EQ(read_control(), LIST + "\n");
  EXPECT_EQ(lines(log.matching("cobalt: ")), std::vector<std::string>{});
  struct stat st {};
  EXPECT_TRUE(stat("/dev/__kmsg__", &st) == 0 && S_ISDIR(st.st_mode));
  rmdir("/dev/__kmsg__");
}

}  // namespace
