// Key devices and the uevent socket over the sandbox's fake /sys and /dev:
// each "/sys/class/input/eventN" links into a device directory holding its
// name, each "/dev/input/eventN" is a FIFO the test writes input records
// into, and the uevent socket is a real netlink socket in a private network
// namespace (no stray kernel uevents, no clash over the port id).
#include "input.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "event_loop.h"
#include "fixture.h"
#include "menu.h"
#include "state.h"
#include "timer_queue.h"

namespace {

class PrivateNetwork : public testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno); }
};
const auto* const private_network = testing::AddGlobalTestEnvironment(new PrivateNetwork);

std::string dev_path(int n) { return "/dev/input/event" + std::to_string(n); }

double now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

class Input : public testing::Test {
 protected:
  std::vector<int> writers = std::vector<int>(32, -1);

  void TearDown() override {
    close_input_devices();
    for (int fd : writers)
      if (fd >= 0) close(fd);
    fixture::remove_tree("/sys/class/input");
    fixture::remove_tree("/sys/devices/platform");
    fixture::remove_tree("/dev/input");
  }

  // A device as the kernel shows it: event dir inside the input dir that
  // holds the name. With a node, /dev/input/eventN is a FIFO with the test's
  // write end already open, so the program's read-only open does not block.
  void device(int n, const std::string& name, bool node = true) {
    const std::string input = "/sys/devices/platform/keys" + std::to_string(n) + "/input/input" +
                              std::to_string(n);
    ASSERT_TRUE(fixture::make_dirs(input + "/event" + std::to_string(n)));
    ASSERT_TRUE(fixture::write_file(input + "/name", name));
    ASSERT_TRUE(fixture::make_dirs("/sys/class/input"));
    const std::string link = "/sys/class/input/event" + std::to_string(n);
    ASSERT_EQ(symlink(("../.." + input.substr(4) + "/event" + std::to_string(n)).c_str(), link.c_str()), 0);
    if (!node) return;
    ASSERT_TRUE(fixture::make_dirs("/dev/input"));
    ASSERT_EQ(mkfifo(dev_path(n).c_str(), 0600), 0);
    writers[n] = open(dev_path(n).c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writers[n], 0);
  }

  void put(int n, uint16_t type, uint16_t code, int32_t value) {
    struct input_event ev = {};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    ASSERT_EQ(write(writers[n], &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
  }

  std::string open_devices() {
    fixture::Capture out(1);
    EXPECT_EQ(open_input_devices(), 0);
    return out.stop();
  }

  // The event numbers of the key devices in the table, by their FIFO.
  std::vector<int> table_devices() {
    std::vector<int> out;
    for (size_t i = 0; i < poll_table.count; ++i) {
      if (poll_table.kinds[i] != SOURCE_KEY_DEVICE) continue;
      struct stat a;
      fstat(poll_table.fds[i].fd, &a);
      int which = -1;
      for (int n = 0; n < 32; ++n) {
        struct stat b;
        if (stat(dev_path(n).c_str(), &b) == 0 && b.st_ino == a.st_ino) which = n;
      }
      out.push_back(which);
    }
    return out;
  }

  int uevent_fd() {
    for (size_t i = 0; i < poll_table.count; ++i)
      if (poll_table.kinds[i] == SOURCE_UEVENT) return poll_table.fds[i].fd;
    return -1;
  }
};

TEST_F(Input, ScanTakesKeyDevicesByName) {
  device(0, "gpio-keys\n");
  device(1, "synaptics_touchscreen\n");
  device(3, "qpnp_pon gpio-keys\n");  // the first entry of the list decides
  device(5, std::string(60, 'x') + "gpio-keys\n");  // beyond the 63 bytes read
  device(7, "pmic8xxx_pwrkey");
  device(9, "keypad_8960_v2\n");
  device(12, "gpio-keys\n");  // past a gap and past event9
  device(13, "accelerometer\n");
  EXPECT_EQ(open_devices(),
            "Found device /dev/input/event0=gpio-keys\n"
            "Found device /dev/input/event3=qpnp_pon\n"
            "Found device /dev/input/event7=pmic8xxx_pwrkey\n"
            "Found device /dev/input/event9=keypad_8960\n"
            "Found device /dev/input/event12=gpio-keys\n");
  EXPECT_EQ(table_devices(), (std::vector<int>{0, 3, 7, 9, 12}));
  ASSERT_EQ(poll_table.count, 6u);
  EXPECT_EQ(poll_table.kinds[5], SOURCE_UEVENT);
  for (size_t i = 0; i < poll_table.count; ++i) EXPECT_EQ(poll_table.fds[i].events, POLLIN);

  std::vector<int> fds;
  for (size_t i = 0; i < poll_table.count; ++i) fds.push_back(poll_table.fds[i].fd);
  close_input_devices();
  EXPECT_EQ(poll_table.count, 0u);
  for (int fd : fds) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd;
}

TEST_F(Input, UnopenableKeyDeviceEndsTheScan) {
  device(0, "gpio-keys\n");
  device(1, "accelerometer\n", false);  // not a key device: no node needed
  device(2, "gpio-keys\n", false);      // matches, but has no device node
  device(3, "gpio-keys\n");
  EXPECT_EQ(open_devices(),
            "Found device /dev/input/event0=gpio-keys\n"
            "Found device /dev/input/event2=gpio-keys\n"
            "cant open device /dev/input/event2\n");
  EXPECT_EQ(table_devices(), std::vector<int>{0});
  EXPECT_GE(uevent_fd(), 0);  // the socket is still set up
}

// With no name matching, every node is asked which keys it reports. Nodes
// that are no event devices (these FIFOs, one without a writer) answer
// nothing and are neither taken nor allowed to block the scan.
TEST_F(Input, ScanByKeysTakesNothingFromOtherNodes) {
  device(0, "touchscreen\n");
  device(4, "headset\n");
  ASSERT_EQ(mkfifo(dev_path(6).c_str(), 0600), 0);  // nobody holds it open
  EXPECT_EQ(open_devices(), "");
  EXPECT_EQ(table_devices(), std::vector<int>{});
  EXPECT_GE(uevent_fd(), 0);
}

// More key devices than the table holds: the last entry stays the socket's.
TEST_F(Input, FullTableKeepsTheSocket) {
  for (int n = 0; n < 18; ++n) device(n, "gpio-keys\n");
  std::string console = open_devices();
  std::vector<int> first15;
  for (int n = 0; n < 15; ++n) first15.push_back(n);
  EXPECT_EQ(table_devices(), first15);
  EXPECT_EQ(poll_table.count, POLL_TABLE_SIZE);
  EXPECT_EQ(poll_table.kinds[POLL_TABLE_SIZE - 1], SOURCE_UEVENT);
  EXPECT_EQ(console.find("event15"), std::string::npos) << console;
}

TEST_F(Input, UeventSocketListensToAllGroupsWithoutBlocking) {
  EXPECT_EQ(open_devices(), "");
  ASSERT_EQ(poll_table.count, 1u);
  int fd = uevent_fd();
  ASSERT_GE(fd, 0);
  struct sockaddr_nl addr = {};
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(addr.nl_family, AF_NETLINK);
  EXPECT_EQ(addr.nl_pid, static_cast<__u32>(getpid()));
  EXPECT_NE(addr.nl_groups, 0u);  // the kernel keeps the groups the family has
  int protocol = 0;
  len = sizeof protocol;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len), 0);
  EXPECT_EQ(protocol, NETLINK_KOBJECT_UEVENT);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
}

size_t open_descriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n += entry.exists() ? 1 : 0;
  return n;
}

// The port id is taken (another socket of this process holds it): bind
// fails, the socket is closed again and the keys work without it.
TEST_F(Input, UeventSocketThatCannotBindIsLeftOut) {
  int holder = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
  ASSERT_GE(holder, 0);
  struct sockaddr_nl addr = {};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = static_cast<__u32>(getpid());
  ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  device(0, "gpio-keys\n");
  const size_t before = open_descriptors();
  open_devices();
  EXPECT_EQ(open_descriptors(), before + 1);  // the key device's, no socket left open
  EXPECT_EQ(uevent_fd(), -1);
  EXPECT_EQ(table_devices(), std::vector<int>{0});
  put(0, EV_KEY, KEY_POWER, 1);
  EXPECT_EQ(wait_input_event(1000), EVENT_POWER_KEY_DOWN);
  close(holder);
}

TEST_F(Input, KeyRecordsGiveOneEventPerCall) {
  struct Record {
    uint16_t type, code;
    int32_t value;
  };
  constexpr Record SYN = {EV_SYN, SYN_REPORT, 0};
  struct Case {
    const char* what;
    std::vector<Record> records;
    std::vector<int> events;
  };
  const Case cases[] = {
      {"volume down pressed and released",
       {{EV_KEY, KEY_VOLUMEDOWN, 1}, SYN, {EV_KEY, KEY_VOLUMEDOWN, 0}, SYN},
       {9, -1, 10, -1}},
      {"volume up", {{EV_KEY, KEY_VOLUMEUP, 1}, SYN, {EV_KEY, KEY_VOLUMEUP, 0}, SYN}, {7, -1, 8, -1}},
      {"power", {{EV_KEY, KEY_POWER, 1}, SYN, {EV_KEY, KEY_POWER, 0}, SYN}, {3, -1, 4, -1}},
      {"auto-repeat",
       {{EV_KEY, KEY_VOLUMEUP, 1}, SYN, {EV_KEY, KEY_VOLUMEUP, 2}, SYN, {EV_KEY, KEY_VOLUMEUP, 2},
        {EV_KEY, KEY_VOLUMEUP, 0}},
       {7, -1, -1, -1, -1, 8}},
      {"camera key", {{EV_KEY, KEY_CAMERA, 1}, SYN, {EV_KEY, KEY_CAMERA, 0}}, {-1, -1, -1}},
      {"power code on another type", {{EV_MSC, KEY_POWER, 1}, {EV_SW, KEY_POWER, 0}}, {-1, -1}},
  };
  device(0, "gpio-keys\n");
  open_devices();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& r : c.records) put(0, r.type, r.code, r.value);
    std::vector<int> got;
    for (size_t i = 0; i < c.events.size(); ++i) got.push_back(wait_input_event(1000));
    EXPECT_EQ(got, c.events);
  }
  EXPECT_EQ(wait_input_event(0), EVENT_NONE);  // every record consumed
}

TEST_F(Input, ServesTheFirstReadySourceInTableOrder) {
  device(0, "qpnp_pon\n");
  device(1, "gpio-keys\n");
  open_devices();
  put(1, EV_KEY, KEY_VOLUMEUP, 1);
  put(0, EV_KEY, KEY_POWER, 1);
  EXPECT_EQ(wait_input_event(1000), EVENT_POWER_KEY_DOWN);
  EXPECT_EQ(wait_input_event(1000), EVENT_VOLUME_UP_KEY_DOWN);  // left for the next call

  // A short record on event0 is passed over for the next ready device.
  ASSERT_EQ(write(writers[0], "0123456789", 10), 10);
  put(1, EV_KEY, KEY_POWER, 0);
  EXPECT_EQ(wait_input_event(1000), EVENT_POWER_KEY_UP);
}

TEST_F(Input, TimeOutWithNothingReady) {
  device(0, "gpio-keys\n");
  open_devices();
  double t0 = now_ms();
  EXPECT_EQ(wait_input_event(0), EVENT_NONE);
  EXPECT_LT(now_ms() - t0, 5000);  // returns at once, not after some wait
  t0 = now_ms();
  EXPECT_EQ(wait_input_event(150), EVENT_NONE);
  EXPECT_GE(now_ms() - t0, 149);
}

TEST_F(Input, BurstOfUeventsIsConsumedByOneCall) {
  device(0, "gpio-keys\n");
  open_devices();
  int sender = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
  ASSERT_GE(sender, 0);
  struct sockaddr_nl to = {};
  to.nl_family = AF_NETLINK;
  to.nl_pid = static_cast<__u32>(getpid());
  auto send_uevent = [&](size_t size) {
    std::string msg = "change@/devices/platform/battery";
    msg.resize(size, 'x');
    ASSERT_EQ(sendto(sender, msg.data(), msg.size(), 0, reinterpret_cast<struct sockaddr*>(&to),
                     sizeof to),
              static_cast<ssize_t>(msg.size()))
        << strerror(errno);
  };
  for (size_t size : {100, 3000, 200, 1024, 50}) send_uevent(size);
  EXPECT_EQ(wait_input_event(1000), EVENT_UEVENT);
  char buf[16];
  EXPECT_EQ(recv(uevent_fd(), buf, sizeof buf, 0), -1);  // emptied
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(wait_input_event(0), EVENT_NONE);

  // A key record ahead in the table is served first; the uevent waits.
  send_uevent(100);
  put(0, EV_KEY, KEY_VOLUMEDOWN, 1);
  EXPECT_EQ(wait_input_event(1000), EVENT_VOLUME_DOWN_KEY_DOWN);
  EXPECT_EQ(wait_input_event(1000), EVENT_UEVENT);
  close(sender);
}

// A source that will never give a record is dropped from polling, or every
// poll would return at once and the idle menu spin.
TEST_F(Input, DeadDeviceIsNoLongerPolled) {
  enum Node { HUNG_UP_FIFO, EMPTY_FILE, DIRECTORY };
  const struct {
    const char* what;
    Node node;
  } cases[] = {
      {"hung up, as a removed device", HUNG_UP_FIFO},
      {"readable but at its end: an empty file", EMPTY_FILE},
      {"readable but every read fails: a directory", DIRECTORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    device(0, "gpio-keys\n", c.node == HUNG_UP_FIFO);
    if (c.node == EMPTY_FILE) {
      ASSERT_TRUE(fixture::write_file(dev_path(0), ""));
    } else if (c.node == DIRECTORY) {
      ASSERT_TRUE(fixture::make_dirs(dev_path(0)));
    }
    open_devices();
    if (c.node == HUNG_UP_FIFO) {  // the FIFO's writer goes after the open
      close(writers[0]);
      writers[0] = -1;
    }
    ASSERT_EQ(table_devices(), std::vector<int>{0});
    EXPECT_EQ(wait_input_event(1000), EVENT_NONE);
    EXPECT_EQ(poll_table.fds[0].fd, -1);
    double t0 = now_ms();
    EXPECT_EQ(wait_input_event(150), EVENT_NONE);  // a real wait, not a spin
    EXPECT_GE(now_ms() - t0, 149);
  }
}

// The loop on the real key path, the real tick and the real clock; only the
// display side is stubbed.
int refreshes = 0;
int count_refresh(int, const MenuItem*) {
  if (++refreshes > 200) quit_requested = 1;  // a runaway loop ends the test
  return 0;
}
void no_debug_lines(const char*, const char*, const char*, const char*) {}

TEST_F(Input, VolumeAndPowerKeysDriveTheMenu) {
  device(0, "gpio-keys\n");
  open_devices();
  event_loop_calls = EVENT_LOOP_SYSTEM_CALLS;
  event_loop_calls.screen_refresh = count_refresh;
  event_loop_calls.set_debug_lines = no_debug_lines;
  clear_timers();
  add_timer(periodic_tick, 0, 500);
  selected = 0;
  quit_requested = 0;
  test_running = 0;
  for (int i = 0; i < 4; ++i) {  // down to "Quit"
    put(0, EV_KEY, KEY_VOLUMEDOWN, 1);
    put(0, EV_SYN, SYN_REPORT, 0);
    put(0, EV_KEY, KEY_VOLUMEDOWN, 0);
    put(0, EV_SYN, SYN_REPORT, 0);
  }
  put(0, EV_KEY, KEY_POWER, 1);
  run_event_loop(nullptr, 0);
  event_loop_calls = EVENT_LOOP_SYSTEM_CALLS;
  clear_timers();
  EXPECT_EQ(selected, 4);
  EXPECT_EQ(menu_table[selected].action, MENU_QUIT);
  EXPECT_EQ(quit_requested, 1);
  EXPECT_GE(refreshes, 17);  // a redraw after every record read
  EXPECT_LE(refreshes, 100);
  EXPECT_EQ(test_running, 0);
}

}  // namespace
