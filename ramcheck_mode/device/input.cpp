// Key input: the volume and power key devices, found by their kernel names
// or, on phones whose key devices carry other names, by the keys they
// report; and the kernel uevent socket, which only wakes the loop for a
// redraw.
#include "device/input.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/netlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

PollTable poll_table = {};

namespace {

// Event numbers are dense on a phone, but nothing bounds them: a number
// beyond this is not looked at.
constexpr int MAX_EVENT_NUMBER = 1024;
// The last entry of the poll table is kept for the uevent socket.
constexpr size_t MAX_KEY_DEVICES = POLL_TABLE_SIZE - 1;

constexpr unsigned BITS_PER_LONG = 8 * sizeof(unsigned long);
constexpr size_t KEY_BIT_LONGS = KEY_MAX / BITS_PER_LONG + 1;

// The record as the kernel delivers it on this build: two longs of time,
// then type, code and value.
static_assert(sizeof(struct input_event) == (sizeof(long) == 4 ? 16 : 24));

void append_source(int fd, SourceKind kind) {
  if (poll_table.count >= POLL_TABLE_SIZE) {  // only if opened twice
    close(fd);
    return;
  }
  poll_table.fds[poll_table.count] = {fd, POLLIN, 0};
  poll_table.kinds[poll_table.count] = kind;
  ++poll_table.count;
}

// The entry of key_device_names that the device's name contains, or null.
const char* key_device_name(int n) {
  char path[64];
  snprintf(path, sizeof path, "/sys/class/input/event%d/../name", n);
  // Without blocking: a FIFO at the name's place must not hold the scan.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  char name[64] = {};
  ssize_t len = read(fd, name, sizeof name - 1);
  close(fd);
  if (len <= 0) return nullptr;
  for (const char* key : key_device_names) {
    if (strstr(name, key) != nullptr) return key;
  }
  return nullptr;
}

size_t key_devices_in_table() {
  size_t n = 0;
  for (size_t i = 0; i < poll_table.count; ++i) n += poll_table.kinds[i] == SOURCE_KEY_DEVICE;
  return n;
}

// Adds the numbers of the "eventN" entries of dir to the set.
void add_event_numbers(const char* dir, bool (&present)[MAX_EVENT_NUMBER]) {
  DIR* d = opendir(dir);
  if (d == nullptr) return;
  while (const struct dirent* e = readdir(d)) {
    if (strncmp(e->d_name, "event", 5) != 0) continue;
    const char* digits = e->d_name + 5;
    char* end = nullptr;
    long n = strtol(digits, &end, 10);
    if (end == digits || *end != '\0' || *digits == '-' || *digits == '+') continue;
    if (n >= 0 && n < MAX_EVENT_NUMBER) present[n] = true;
  }
  closedir(d);
}

// A key device once taken: read without blocking, so that a round can read
// it until it is empty, and stamped on the monotonic clock, so that records
// of two devices sort by when they happened even if the wall clock is set
// meanwhile (best effort: a device that refuses keeps the wall clock).
void take_key_device(int fd) {
  fcntl(fd, F_SETFL, O_NONBLOCK);
  int clock = CLOCK_MONOTONIC;
  ioctl(fd, EVIOCSCLOCKID, &clock);
  append_source(fd, SOURCE_KEY_DEVICE);
}

// An event node, opened without blocking (a FIFO there would wait for a
// writer for ever, with thermal protection already off) and never as a
// controlling terminal.
int open_event_node(const char* path) { return open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }

// Returns false when a key device cannot be opened: the scan ends there.
// Sets matched when a device of a key device's name is taken or cannot be
// opened; a node that is no device is passed over.
bool open_key_device_by_name(int n, bool& matched) {
  const char* key = key_device_name(n);
  if (key == nullptr) return true;
  if (key_devices_in_table() >= MAX_KEY_DEVICES) {
    matched = true;
    return true;
  }
  char path[64];
  snprintf(path, sizeof path, "/dev/input/event%d", n);
  printf("Found device %s=%s\n", path, key);
  int fd = open_event_node(path);
  if (fd < 0) {
    matched = true;
    printf("cant open device %s\n", path);
    return false;
  }
  if (!input_calls.is_device(fd)) {
    close(fd);
    printf("Passed over %s: not a character device\n", path);
    return true;
  }
  matched = true;
  take_key_device(fd);
  return true;
}

// Takes the device when it reports the power or a volume key.
void open_key_device_by_keys(int n) {
  if (key_devices_in_table() >= MAX_KEY_DEVICES) return;
  char path[64];
  snprintf(path, sizeof path, "/dev/input/event%d", n);
  int fd = open_event_node(path);
  if (fd < 0) return;
  if (!input_calls.is_device(fd)) {
    close(fd);
    return;
  }
  unsigned long bits[KEY_BIT_LONGS] = {};
  char name[64] = {};
  if (input_calls.key_bits(fd, bits, sizeof bits) < 0 || !reports_menu_keys(bits, KEY_BIT_LONGS)) {
    close(fd);
    return;
  }
  if (input_calls.device_name(fd, name, sizeof name - 1) < 0) name[0] = '\0';
  for (char& c : name)
    if (c != '\0' && static_cast<unsigned char>(c) < 32) c = '\0';
  printf("Found device %s=%s\n", path, name);
  take_key_device(fd);
}

void open_uevent_socket() {
  int fd = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return;
  int size = 64 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);  // needs privilege; optional
  struct sockaddr_nl addr;
  memset(&addr, 0, sizeof addr);
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = static_cast<__u32>(getpid());
  addr.nl_groups = 0xffffffff;
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
    close(fd);
    return;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  append_source(fd, SOURCE_UEVENT);
}

// poll skips a negative descriptor: the source is no longer polled.
void drop_source(struct pollfd& p) {
  if ((p.revents & POLLNVAL) == 0) close(p.fd);
  p.fd = -1;
}

KeyEvent decode(const struct input_event& ev) {
  if (ev.type != EV_KEY || (ev.value != 0 && ev.value != 1)) return EVENT_NONE;
  const bool down = ev.value == 1;
  switch (ev.code) {
    case KEY_POWER:
      return down ? EVENT_POWER_KEY_DOWN : EVENT_POWER_KEY_UP;
    case KEY_VOLUMEUP:
      return down ? EVENT_VOLUME_UP_KEY_DOWN : EVENT_VOLUME_UP_KEY_UP;
    case KEY_VOLUMEDOWN:
      return down ? EVENT_VOLUME_DOWN_KEY_DOWN : EVENT_VOLUME_DOWN_KEY_UP;
    default:
      return EVENT_NONE;
  }
}

// The key events of the last round not yet handed out, in time order. A
// round only starts when it is empty and reads at most KEY_RECORDS_PER_ROUND
// records of each key device, so it never overflows.
struct Pending {
  int64_t time_us;
  KeyEvent ev;
};
constexpr size_t PENDING_SIZE = MAX_KEY_DEVICES * KEY_RECORDS_PER_ROUND + 1;  // and one uevent
Pending pending[PENDING_SIZE];
size_t pending_next = 0;
size_t pending_count = 0;

// Behind every event with the same or an earlier time: each device's own
// records come in order, and equal times keep the table's order.
void add_pending(int64_t time_us, KeyEvent ev) {
  size_t i = pending_count++;
  for (; i > 0 && pending[i - 1].time_us > time_us; --i) pending[i] = pending[i - 1];
  pending[i] = {time_us, ev};
}

// Reads a ready key device until it is empty, or for this round's share.
void read_key_device(struct pollfd& p) {
  struct input_event batch[16];
  for (size_t taken = 0; taken < KEY_RECORDS_PER_ROUND;) {
    size_t want = KEY_RECORDS_PER_ROUND - taken;
    if (want > 16) want = 16;
    const ssize_t n = read(p.fd, batch, want * sizeof batch[0]);
    // A removed device, or one that polls readable but only ever ends or
    // fails its reads, would make every poll return at once and the loop
    // spin: it is dropped.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) drop_source(p);
    if (n <= 0) return;
    // The native record is 16 bytes on a 32-bit phone and 24 on a 64-bit
    // one; a device gives whole records, and bytes past the last whole one
    // are skipped as a short read.
    const size_t records = static_cast<size_t>(n) / sizeof batch[0];
    for (size_t i = 0; i < records; ++i) {
      const KeyEvent ev = decode(batch[i]);
      if (ev == EVENT_NONE) continue;
      add_pending(static_cast<int64_t>(batch[i].input_event_sec) * 1000000 + batch[i].input_event_usec, ev);
    }
    taken += records;
    if (records < want) return;  // empty for now
  }
}

// One round over every source poll found ready.
void read_ready_sources() {
  for (size_t i = 0; i < poll_table.count; ++i) {
    struct pollfd& p = poll_table.fds[i];
    if (p.fd < 0) continue;
    if (poll_table.kinds[i] == SOURCE_KEY_DEVICE) {
      if (p.revents & POLLIN) {
        read_key_device(p);
      } else if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        drop_source(p);
      }
    } else if (poll_table.kinds[i] == SOURCE_UEVENT) {
      // POLLERR alone is a receive-queue overrun; the first receive clears
      // it, so it is served like data instead of being reported forever.
      if ((p.revents & (POLLIN | POLLERR)) == 0) continue;
      char buf[1024];
      while (recv(p.fd, buf, sizeof buf, 0) > 0) {
      }
      add_pending(INT64_MAX, EVENT_UEVENT);
    }
  }
}

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

KeyEvent next_pending() {
  const KeyEvent ev = pending[pending_next++].ev;
  if (pending_next == pending_count) pending_next = pending_count = 0;
  return ev;
}

int ioctl_key_bits(int fd, unsigned long* bits, size_t bytes) { return ioctl(fd, EVIOCGBIT(EV_KEY, bytes), bits); }
int ioctl_device_name(int fd, char* name, size_t bytes) { return ioctl(fd, EVIOCGNAME(bytes), name); }
bool character_device(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace

constexpr InputCalls INPUT_SYSTEM_CALLS = {ioctl_key_bits, ioctl_device_name, character_device};
InputCalls input_calls = INPUT_SYSTEM_CALLS;

bool reports_menu_keys(const unsigned long* key_bits, size_t longs) {
  for (unsigned key : {KEY_POWER, KEY_VOLUMEUP, KEY_VOLUMEDOWN}) {
    if (key / BITS_PER_LONG < longs && (key_bits[key / BITS_PER_LONG] >> (key % BITS_PER_LONG)) & 1) return true;
  }
  return false;
}

int open_input_devices() {
  // Every event device present, in number order, with or without gaps: a
  // node, or a name the kernel shows for it.
  static bool present[MAX_EVENT_NUMBER];
  for (bool& p : present) p = false;
  add_event_numbers("/dev/input", present);
  add_event_numbers("/sys/class/input", present);

  bool matched = false;
  for (int n = 0; n < MAX_EVENT_NUMBER; ++n) {
    if (present[n] && !open_key_device_by_name(n, matched)) break;
  }
  if (!matched) {
    for (int n = 0; n < MAX_EVENT_NUMBER; ++n) {
      if (present[n]) open_key_device_by_keys(n);
    }
  }
  open_uevent_socket();
  return 0;
}

KeyEvent wait_input_event(int timeout_ms) {
  if (pending_count > 0) return next_pending();
  // A round that finds only records of no interest (a busy motion sensor's)
  // does not end the wait: the caller wakes for keys and the time-out only.
  const int64_t deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
  for (;;) {
    const int64_t left = deadline - now_ms();
    const int wait_ms = timeout_ms < 0 ? -1 : left > 0 ? static_cast<int>(left) : 0;
    if (poll(poll_table.fds, poll_table.count, wait_ms) <= 0) return EVENT_NONE;
    read_ready_sources();
    if (pending_count > 0) return next_pending();
    if (wait_ms == 0) return EVENT_NONE;
  }
}

void close_input_devices() {
  pending_next = pending_count = 0;
  while (poll_table.count > 0) {
    --poll_table.count;
    int fd = poll_table.fds[poll_table.count].fd;
    if (fd >= 0) close(fd);
  }
}
