// One copy of the list, run as the real program over the sandbox's tree,
// with what it logged read back from the kernel log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cobalt_run.h"
#include "fixture.h"
#include "kernel_log.h"
#include "messages.h"
#include "package_list.h"

namespace {

using namespace cobalt_test;

const std::string LIST =
    "com.example.one 10057 0 /data/user/0/com.example.one default:targetSdkVersion=33 3003\n"
    "com.example.two 10058 1 /data/user/0/com.example.two platform:privapp 3002,3003\n"
    // Not interpreted: copied byte for byte, odd bytes and missing final newline included.
    "bytes \x01\xff\x7f";
const std::string BIG_LIST = [] {
  std::string s;
  for (int i = 0; s.size() < (4u << 20); ++i) {
    s += "com.vendor.app" + std::to_string(i) + " " + std::to_string(10000 + i) + " 0 /data/x default 3003\n";
  }
  return s;
}();

bool mount_small_control_fs() {
  return mount("wrenfs-small", "/proc/fs/wrenfs", "tmpfs", 0, "size=64k") == 0 && cobalt_test::make_control_file();
}

// A sysfs attribute says 4096 bytes and holds a few: the read comes up short.
bool list_shorter_than_its_size() {
  fixture::make_dirs("/tmp/sys");
  if (mount("sysfs", "/tmp/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return false;
  return symlink("/tmp/sys/kernel/uevent_seqnum", "/data/system/packages.list") == 0;
}

// A node of the null device, made in the sandbox's own tree: it opens, reads
// as empty and takes any write.
bool null_device_at(const char* path) { return mknod(path, S_IFCHR | 0600, makedev(1, 3)) == 0; }

// The read end of a FIFO control file, held for one case.
int fifo_reader = -1;
bool control_fifo(bool with_reader) {
  if (mkfifo(PACKAGE_CONTROL_PATH, 0600) != 0) return false;
  if (with_reader) fifo_reader = open(PACKAGE_CONTROL_PATH, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  return !with_reader || fifo_reader >= 0;
}

const char* const NOT_READ = "(not read)";  // a FIFO's content cannot be looked at afterwards

struct CopyCase {
  const char* name;
  std::vector<std::string> args;
  std::function<bool()> arrange;  // on top of an empty tree
  int status;
  std::vector<std::string> logged;
  std::string control;  // what the control file holds afterwards
  int max_files = 0;    // a descriptor limit for the run
};

class Copy : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lock_.held()) << "another run kept the kernel log for four minutes";
    cobalt_test::reset_tree();
  }
  void TearDown() override {
    if (fifo_reader >= 0) close(fifo_reader);
    fifo_reader = -1;
    umount2("/proc/fs/wrenfs", MNT_DETACH);
    umount2("/tmp/sys", MNT_DETACH);
  }
  KernelLogLock lock_;
};

TEST_F(Copy, StatusMessagesAndControlFile) {
  auto with_list = [](const std::string& list) {
    return [list] { return cobalt_test::replace_list(list) && cobalt_test::make_control_file(); };
  };
  auto list_only = [] { return cobalt_test::replace_list(LIST); };
  const std::string big_list = std::string(256 << 10, 'p');

  // clang-format off
  const CopyCase cases[] = {
      {"one copy", {}, with_list(LIST), 0, {sending(LIST.size())}, LIST + "\n"},
      {"operands ignored", {"extra", "operands"}, with_list(LIST), 0, {sending(LIST.size())}, LIST + "\n"},
      {"empty list", {}, with_list(""), 0, {sending(0)}, "\n"},
      {"a few MiB", {}, with_list(BIG_LIST), 0, {sending(BIG_LIST.size())}, BIG_LIST + "\n"},
      {"no control file", {}, list_only, 254,
       {sending(LIST.size()), OPEN_CONTROL_FAILED, update_failed("No such file or directory")}, ""},
      {"no control file, watching", {"-w"}, list_only, 254,
       {UPDATING, sending(LIST.size()), OPEN_CONTROL_FAILED, update_failed("No such file or directory")}, ""},
      {"watching below a plain file", {"-w"}, [] {
         fixture::remove_tree("/data/system");
         return fixture::write_file("/data/system", "a file");
       }, 236,
       {"3 cobalt: inotify_add_watch failed: Not a directory"}, ""},
#ifndef COBALT_TEST_EMULATED  // the emulator needs descriptors of its own
      // stdio and the log device leave none for the inotify instance.
      {"watching without a descriptor to spare", {"-w"}, list_only, 232,
       {"3 cobalt: failed to intiialize inotify instance: Too many open files"}, "", 4},
#endif
      {"no list", {}, cobalt_test::make_control_file, 254,
       {OPEN_LIST_FAILED, update_failed("No such file or directory")}, ""},
      {"list is a directory", {},
       [] { return fixture::make_dirs(PACKAGE_LIST_PATH) && cobalt_test::make_control_file(); }, 235,
       {READ_FAILED, update_failed("Is a directory")}, ""},
      {"short read", {}, [] { return list_shorter_than_its_size() && cobalt_test::make_control_file(); }, 251,
       {READ_FAILED, update_failed("Input/output error")}, ""},
      {"short write", {}, [&] { return cobalt_test::replace_list(big_list) && mount_small_control_fs(); }, 251,
       {sending(big_list.size()), WRITE_FAILED, update_failed("Input/output error")}, "(partial)"},
      // Special files: none may hold the open, none is read or written.
      {"list is a FIFO", {}, [] { return mkfifo(PACKAGE_LIST_PATH, 0600) == 0 && cobalt_test::make_control_file(); },
       250, {REFUSED_LIST, update_failed("No such device or address")}, ""},
      {"list is a FIFO, watching", {"-w"}, [] { return mkfifo(PACKAGE_LIST_PATH, 0600) == 0; }, 250,
       {UPDATING, REFUSED_LIST, update_failed("No such device or address")}, ""},
      {"list is a device", {}, [] { return null_device_at(PACKAGE_LIST_PATH) && cobalt_test::make_control_file(); },
       250, {REFUSED_LIST, update_failed("No such device or address")}, ""},
      {"control file is a FIFO nobody reads", {}, [] { return cobalt_test::replace_list(LIST) && control_fifo(false); },
       250, {sending(LIST.size()), OPEN_CONTROL_FAILED, update_failed("No such device or address")}, NOT_READ},
      {"control file is a FIFO with a reader", {}, [] { return cobalt_test::replace_list(LIST) && control_fifo(true); },
       250, {sending(LIST.size()), REFUSED_CONTROL, update_failed("No such device or address")}, NOT_READ},
      {"control file is a device", {},
       [] { return cobalt_test::replace_list(LIST) && null_device_at(PACKAGE_CONTROL_PATH); }, 250,
       {sending(LIST.size()), REFUSED_CONTROL, update_failed("No such device or address")}, ""},
      {"-h", {"-h"}, with_list(LIST), 255, {}, ""},
      {"-x", {"-x"}, with_list(LIST), 255, {}, ""},
      {"-x after -w", {"-w", "-x"}, with_list(LIST), 255, {}, ""},
      {"no options is not watch mode", {"--"}, with_list(LIST), 0, {sending(LIST.size())}, LIST + "\n"},
  };
  // clang-format on
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    cobalt_test::reset_tree();
    ASSERT_TRUE(c.arrange());
    KernelLog log;
    ASSERT_TRUE(log.ok());
    {
      // The leak check at exit needs descriptors of its own.
      std::vector<std::string> env;
      if (c.max_files > 0) env.push_back("ASAN_OPTIONS=detect_leaks=0");
      Cobalt run(c.args, env, c.max_files);
      EXPECT_EQ(run.wait_exit(5000), c.status);
    }
    EXPECT_EQ(cobalt_test::lines(log.matching("cobalt: ")), c.logged);
    if (fifo_reader >= 0) {
      char byte;
      EXPECT_LT(read(fifo_reader, &byte, 1), 1) << "the FIFO was written";
    }
    const std::string control = c.control == NOT_READ ? NOT_READ : cobalt_test::read_control();
    if (c.control == "(partial)") {
      EXPECT_FALSE(control.empty());  // the kernel took part of it before the space ran out
    } else if (control != c.control) {
      ADD_FAILURE() << "control file holds " << control.size() << " bytes, expected " << c.control.size();
    }
    TearDown();
  }
}

}  // namespace
