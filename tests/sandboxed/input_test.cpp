// Key devices and the uevent socket over the sandbox's fake /sys and /dev:
// each "/sys/class/input/eventN" links into a device directory holding its
// name, each "/dev/input/eventN" is a FIFO the test writes input records
// into, and the uevent socket is a real netlink socket in a private network
// namespace (no stray kernel uevents, no clash over the port id). A FIFO
// is no character device and answers no ioctl: the questions the scan asks
// a device go through input_calls, which these tests answer: the FIFOs the
// test holds open for writing stand for devices, from a table for their keys.
#include "device/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/menu.h"
#include "core/run_state.h"
#include "fixture.h"
#include "loop/event_loop.h"
#include "loop/timer_queue.h"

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

// The processor time this process has used: a wait that spins shows here.
double cpu_ms() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// The event number whose /dev/input node is the open descriptor fd, or -1.
int event_number_of(int fd) {
  char target[64] = {};
  if (readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1) <= 0) return -1;
  int n = -1;
  if (sscanf(target, "/dev/input/event%d", &n) == 1) return n;
  struct stat a;  // a node linked elsewhere: by the node it opens
  if (fstat(fd, &a) != 0) return -1;
  for (n = 0; n < 32; ++n) {
    struct stat b;
    if (stat(dev_path(n).c_str(), &b) == 0 && b.st_ino == a.st_ino && b.st_dev == a.st_dev) return n;
  }
  return -1;
}

// What each device answers when asked for its keys and its name; a device
// missing here answers nothing, like the FIFO it is.
struct Answers {
  std::vector<unsigned> keys;
  std::string name;
};
std::map<int, Answers> answers;

int answer_key_bits(int fd, unsigned long* bits, size_t bytes) {
  auto it = answers.find(event_number_of(fd));
  if (it == answers.end()) return -1;
  constexpr size_t BITS = sizeof(unsigned long) * CHAR_BIT;
  for (unsigned k : it->second.keys)
    if (k / BITS < bytes / sizeof(unsigned long)) bits[k / BITS] |= 1ul << (k % BITS);
  return static_cast<int>(bytes);
}

int answer_device_name(int fd, char* name, size_t bytes) {
  auto it = answers.find(event_number_of(fd));
  if (it == answers.end()) return -1;
  snprintf(name, bytes, "%s", it->second.name.c_str());
  return static_cast<int>(it->second.name.size());
}

// The write ends of the test's FIFOs, and the event numbers whose nodes
// stand for character devices: those FIFOs, and what a test adds. A real
// one (/dev/zero) is one.
std::vector<int> writers(1024, -1);
std::set<int> device_nodes;
bool served_node(int fd) { return device_nodes.count(event_number_of(fd)) > 0 || INPUT_SYSTEM_CALLS.is_device(fd); }
const InputCalls SERVED_NODES = {INPUT_SYSTEM_CALLS.key_bits, INPUT_SYSTEM_CALLS.device_name, served_node};
const InputCalls ANSWERED_NODES = {answer_key_bits, answer_device_name, served_node};

class Input : public testing::Test {
 protected:
  void SetUp() override { input_calls = SERVED_NODES; }
  void TearDown() override {
    close_input_devices();
    input_calls = INPUT_SYSTEM_CALLS;
    answers.clear();
    device_nodes.clear();
    for (int& fd : writers) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    fixture::remove_tree("/sys/class/input");
    fixture::remove_tree("/sys/devices/platform");
    fixture::remove_tree("/dev/input");
  }

  // A device as the kernel shows it: event dir inside the input dir that
  // holds the name. With a node, /dev/input/eventN is a FIFO with the test's
  // write end already open, so the program's read-only open does not block.
  void device(int n, const std::string& name, bool node = true) {
    const std::string input = "/sys/devices/platform/keys" + std::to_string(n) + "/input/input" + std::to_string(n);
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
    device_nodes.insert(n);
  }

  // An input record with its event time in microseconds.
  void put(int n, uint16_t type, uint16_t code, int32_t value, int64_t time_us = 0) {
    struct input_event ev = {};
    ev.input_event_sec = static_cast<decltype(ev.input_event_sec)>(time_us / 1000000);
    ev.input_event_usec = static_cast<decltype(ev.input_event_usec)>(time_us % 1000000);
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
      if (poll_table.kinds[i] == SOURCE_KEY_DEVICE) out.push_back(event_number_of(poll_table.fds[i].fd));
    }
    return out;
  }

  // Every event already ready, in the order they are handed out.
  std::vector<int> ready_events() {
    std::vector<int> got;
    for (KeyEvent ev; (ev = wait_input_event(0)) != EVENT_NONE && got.size() < 1000;) got.push_back(ev);
    return got;
  }

  // Bytes still waiting in the FIFO of device n.
  int unread(int n) {
    int bytes = -1;
    ioctl(writers[n], FIONREAD, &bytes);
    return bytes;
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
  device(3, "qpnp_pon gpio-keys\n");                // the first entry of the list decides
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

// Nodes at a key device's name that are no devices: a FIFO nobody writes
// (its blocking open used to hang the program right after it had stopped
// the thermal service), a file, a directory, a hundred FIFOs, one at a high
// event number, and a FIFO as a device's name file. None is waited on or
// taken: the scan goes on past them to the real device, and without a
// device of a matching name to the scan by keys. In a child with a time
// limit: the fault is a hang.
struct NoDevices {
  bool real_device;
  std::vector<int> table;
};

int scan_past_no_devices(void* arg) {
  auto* want = static_cast<NoDevices*>(arg);
  if (open_input_devices() != 0) return 1;
  std::vector<int> got;
  for (size_t i = 0; i < poll_table.count; ++i)
    if (poll_table.kinds[i] == SOURCE_KEY_DEVICE) got.push_back(event_number_of(poll_table.fds[i].fd));
  return got == want->table ? 0 : 2;
}

TEST_F(Input, NodesThatAreNoDevicesArePassedOverWithoutWaiting) {
  input_calls = ANSWERED_NODES;
  NoDevices cases[] = {{true, {1001}}, {false, {1002}}};
  for (NoDevices& c : cases) {
    SCOPED_TRACE(c.real_device ? "with a real device of the name" : "found by its keys");
    TearDown();
    SetUp();
    input_calls = ANSWERED_NODES;
    for (int n : {0, 1, 2, 1000}) device(n, "gpio-keys\n", false);
    ASSERT_TRUE(fixture::make_dirs("/dev/input"));
    ASSERT_EQ(mkfifo(dev_path(0).c_str(), 0600), 0);
    ASSERT_TRUE(fixture::write_file(dev_path(1), std::string(48, 'k')));
    ASSERT_TRUE(fixture::make_dirs(dev_path(2)));
    ASSERT_EQ(mkfifo(dev_path(1000).c_str(), 0600), 0);
    for (int n = 3; n < 103; ++n) {
      device(n, "qpnp_pon\n", false);
      ASSERT_EQ(mkfifo(dev_path(n).c_str(), 0600), 0);
    }
    device(104, "gpio-keys\n");
    const std::string name_file = "/sys/devices/platform/keys104/input/input104/name";
    fixture::remove_tree(name_file);
    ASSERT_EQ(mkfifo(name_file.c_str(), 0600), 0);
    if (c.real_device) {
      device(1001, "gpio-keys\n");
    } else {
      device(1002, "side-buttons\n");
      answers[1002] = {{KEY_POWER}, "side-buttons"};
    }
    fixture::Capture out(1);
    const int status = fixture::run_in_child_within(scan_past_no_devices, &c, 10);
    const std::string console = out.stop();
    ASSERT_NE(status, -2) << "the scan waited on a node";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << console;
    for (int n : {0, 1, 2, 3, 102, 1000}) {
      EXPECT_NE(console.find("Passed over " + dev_path(n) + ": not a character device\n"), std::string::npos) << n;
    }
    EXPECT_EQ(console.find(dev_path(104)), std::string::npos) << "no name read from the FIFO";
    EXPECT_EQ(console.find("cant open"), std::string::npos) << console;
  }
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

// With no name matching, a device is taken when it reports the power or a
// volume key, and shown with its own name; keyboards, touch screens and
// devices that answer nothing are left alone.
TEST_F(Input, ScanByKeysTakesDevicesWithTheMenuKeys) {
  input_calls = ANSWERED_NODES;
  device(0, "touchscreen\n");
  answers[0] = {{BTN_TOUCH, BTN_TOOL_FINGER}, "touchscreen"};
  device(1, "keyboard\n");
  answers[1] = {{KEY_A, KEY_ENTER}, "keyboard"};
  device(2, "side-buttons\n");
  answers[2] = {{KEY_VOLUMEUP, KEY_VOLUMEDOWN}, "side-buttons\n"};
  device(3, "headset\n");  // answers nothing
  device(4, "pwr\n");
  answers[4] = {{KEY_POWER}, "pwr"};
  EXPECT_EQ(open_devices(),
            "Found device /dev/input/event2=side-buttons\n"
            "Found device /dev/input/event4=pwr\n");
  EXPECT_EQ(table_devices(), (std::vector<int>{2, 4}));
  put(4, EV_KEY, KEY_POWER, 1);
  EXPECT_EQ(wait_input_event(1000), EVENT_POWER_KEY_DOWN);
}

// A device found by its name is taken once, even though it reports the menu
// keys as well: the scan by keys runs only when no name matched. Taken
// twice, every press would act twice.
TEST_F(Input, DeviceFoundByNameIsTakenOnce) {
  input_calls = ANSWERED_NODES;
  device(0, "gpio-keys\n");
  answers[0] = {{KEY_POWER, KEY_VOLUMEUP, KEY_VOLUMEDOWN}, "gpio-keys"};
  device(1, "pwr\n");
  answers[1] = {{KEY_POWER}, "pwr"};
  EXPECT_EQ(open_devices(), "Found device /dev/input/event0=gpio-keys\n");
  EXPECT_EQ(table_devices(), std::vector<int>{0});
  put(0, EV_KEY, KEY_POWER, 1);
  EXPECT_EQ(ready_events(), std::vector<int>{EVENT_POWER_KEY_DOWN});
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

// Only presses and releases of the three keys are handed out, one per call;
// synchronisation records, auto-repeat and other keys are dropped.
TEST_F(Input, KeyRecordsGiveTheirEvents) {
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
       {9, 10}},
      {"volume up", {{EV_KEY, KEY_VOLUMEUP, 1}, SYN, {EV_KEY, KEY_VOLUMEUP, 0}, SYN}, {7, 8}},
      {"power", {{EV_KEY, KEY_POWER, 1}, SYN, {EV_KEY, KEY_POWER, 0}, SYN}, {3, 4}},
      {"auto-repeat",
       {{EV_KEY, KEY_VOLUMEUP, 1},
        SYN,
        {EV_KEY, KEY_VOLUMEUP, 2},
        SYN,
        {EV_KEY, KEY_VOLUMEUP, 2},
        {EV_KEY, KEY_VOLUMEUP, 0}},
       {7, 8}},
      {"camera key", {{EV_KEY, KEY_CAMERA, 1}, SYN, {EV_KEY, KEY_CAMERA, 0}}, {}},
      {"power code on another type", {{EV_MSC, KEY_POWER, 1}, {EV_SW, KEY_POWER, 0}}, {}},
  };
  device(0, "gpio-keys\n");
  open_devices();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& r : c.records) put(0, r.type, r.code, r.value);
    EXPECT_EQ(ready_events(), c.events);
    EXPECT_EQ(unread(0), 0);  // every record consumed
  }
}

// One read serves every ready device, each until it is empty, and hands
// out their keys in the order of their event times (equal times: table
// order). Keys queued on two devices are thus acted on as they were pressed.
TEST_F(Input, ServesEveryReadyDeviceInTimeOrder) {
  device(0, "qpnp_pon\n");
  device(1, "gpio-keys\n");
  open_devices();
  put(1, EV_KEY, KEY_VOLUMEUP, 1, 1000);
  put(1, EV_SYN, SYN_REPORT, 0, 1000);
  put(0, EV_KEY, KEY_POWER, 1, 2000);
  put(0, EV_SYN, SYN_REPORT, 0, 2000);
  put(1, EV_KEY, KEY_VOLUMEUP, 0, 3000);
  put(0, EV_KEY, KEY_POWER, 0, 3000);
  EXPECT_EQ(wait_input_event(1000), EVENT_VOLUME_UP_KEY_DOWN);
  EXPECT_EQ(unread(0), 0);  // both read in that one call
  EXPECT_EQ(unread(1), 0);
  EXPECT_EQ(ready_events(), (std::vector<int>{EVENT_POWER_KEY_DOWN, EVENT_POWER_KEY_UP, EVENT_VOLUME_UP_KEY_UP}));

  // A short record on event0 is passed over; event1 is still served.
  ASSERT_EQ(write(writers[0], "0123456789", 10), 10);
  put(1, EV_KEY, KEY_POWER, 0);
  EXPECT_EQ(wait_input_event(1000), EVENT_POWER_KEY_UP);
}

// A device that is always ready and never empties (here /dev/zero, endless
// synchronisation records) neither hides the key device behind it nor holds
// the wait past its time-out.
TEST_F(Input, EndlessDeviceDoesNotStarveTheKeyDevice) {
  device(0, "gpio-keys\n", false);
  ASSERT_TRUE(fixture::make_dirs("/dev/input"));
  ASSERT_EQ(symlink("/dev/zero", dev_path(0).c_str()), 0);
  device(1, "gpio-keys\n");
  open_devices();
  ASSERT_EQ(table_devices(), (std::vector<int>{0, 1}));
  put(1, EV_KEY, KEY_POWER, 1);
  EXPECT_EQ(wait_input_event(1000), EVENT_POWER_KEY_DOWN);
  put(1, EV_KEY, KEY_POWER, 0);
  EXPECT_EQ(wait_input_event(0), EVENT_POWER_KEY_UP);
  const double t0 = now_ms();
  EXPECT_EQ(wait_input_event(150), EVENT_NONE);
  EXPECT_GE(now_ms() - t0, 149);
  EXPECT_LT(now_ms() - t0, 2000);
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
    ASSERT_EQ(sendto(sender, msg.data(), msg.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(msg.size()))
        << strerror(errno);
  };
  for (size_t size : {100, 3000, 200, 1024, 50}) send_uevent(size);
  EXPECT_EQ(wait_input_event(1000), EVENT_UEVENT);
  char buf[16];
  EXPECT_EQ(recv(uevent_fd(), buf, sizeof buf, 0), -1);  // emptied
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(wait_input_event(0), EVENT_NONE);

  // A key record and a uevent read together: the key comes first.
  send_uevent(100);
  put(0, EV_KEY, KEY_VOLUMEDOWN, 1);
  EXPECT_EQ(wait_input_event(1000), EVENT_VOLUME_DOWN_KEY_DOWN);
  EXPECT_EQ(wait_input_event(1000), EVENT_UEVENT);
  close(sender);
}

// An error alone on the uevent socket, as a queue overrun leaves it: served
// once (the receive clears it), then the wait blocks until its time-out
// instead of spinning on a poll that returns at once. An overrun leaves
// datagrams behind the error; a connected UDP socket whose datagram was
// refused has the error alone, and takes the socket's place.
TEST_F(Input, UeventSocketWithAnErrorAloneIsServedOnceThenWaits) {
  open_devices();
  const int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ctl, 0);
  struct ifreq lo = {};
  snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
  ASSERT_EQ(ioctl(ctl, SIOCGIFFLAGS, &lo), 0) << strerror(errno);
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  ASSERT_EQ(ioctl(ctl, SIOCSIFFLAGS, &lo), 0) << strerror(errno);
  struct sockaddr_in nobody = {};
  nobody.sin_family = AF_INET;
  nobody.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof nobody;
  ASSERT_EQ(bind(ctl, reinterpret_cast<struct sockaddr*>(&nobody), sizeof nobody), 0);
  ASSERT_EQ(getsockname(ctl, reinterpret_cast<struct sockaddr*>(&nobody), &len), 0);
  close(ctl);  // its port has nobody now
  const int refused = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_EQ(connect(refused, reinterpret_cast<struct sockaddr*>(&nobody), sizeof nobody), 0);
  ASSERT_EQ(send(refused, "x", 1, 0), 1);
  struct pollfd p = {refused, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  ASSERT_EQ(p.revents, POLLERR);
  for (size_t i = 0; i < poll_table.count; ++i) {
    if (poll_table.kinds[i] != SOURCE_UEVENT) continue;
    close(poll_table.fds[i].fd);
    poll_table.fds[i].fd = refused;
  }
  EXPECT_EQ(wait_input_event(1000), EVENT_UEVENT);
  const double t0 = now_ms(), cpu0 = cpu_ms();
  EXPECT_EQ(wait_input_event(300), EVENT_NONE);
  EXPECT_GE(now_ms() - t0, 299);
  EXPECT_LT(cpu_ms() - cpu0, 100);  // a real wait, not a spin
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
    SetUp();
    device(0, "gpio-keys\n", c.node == HUNG_UP_FIFO);
    // Nodes that behave so, as the character devices they stand for here.
    if (c.node == EMPTY_FILE) {
      ASSERT_TRUE(fixture::write_file(dev_path(0), ""));
      device_nodes.insert(0);
    } else if (c.node == DIRECTORY) {
      ASSERT_TRUE(fixture::make_dirs(dev_path(0)));
      device_nodes.insert(0);
    }
    open_devices();
    if (c.node == HUNG_UP_FIFO) {  // the FIFO's writer goes after the open
      close(writers[0]);
      writers[0] = -1;
    }
    ASSERT_EQ(table_devices(), std::vector<int>{0});
    const double t0 = now_ms(), cpu0 = cpu_ms();
    EXPECT_EQ(wait_input_event(300), EVENT_NONE);
    EXPECT_EQ(poll_table.fds[0].fd, -1);
    EXPECT_GE(now_ms() - t0, 299);
    EXPECT_LT(cpu_ms() - cpu0, 100);  // a real wait, not a spin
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
  EXPECT_EQ(refreshes, 1);  // every record read at once, acted on in order, one redraw
  EXPECT_EQ(test_running, 0);
}

}  // namespace
