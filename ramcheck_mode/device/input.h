// Key devices and the kernel uevent socket.
#pragma once

#include <poll.h>

#include <cstddef>

enum KeyEvent : int {
  EVENT_NONE = -1,
  EVENT_UEVENT = 2,
  EVENT_POWER_KEY_DOWN = 3,
  EVENT_POWER_KEY_UP = 4,
  EVENT_VOLUME_UP_KEY_DOWN = 7,
  EVENT_VOLUME_UP_KEY_UP = 8,
  EVENT_VOLUME_DOWN_KEY_DOWN = 9,
  EVENT_VOLUME_DOWN_KEY_UP = 10,
};

// A device whose kernel name contains one of these is a key device; the
// first one found, in this order, names it.
inline constexpr const char* key_device_names[] = {"qpnp_pon", "pmic8xxx_pwrkey", "gpio-keys", "keypad_8960"};

enum SourceKind : int {
  SOURCE_KEY_DEVICE = 1,
  SOURCE_UEVENT = 2,
};

// The sources handed to poll: key devices in event-number order, then the
// uevent socket. At most 15 key devices are taken; the last entry is the
// socket's.
inline constexpr size_t POLL_TABLE_SIZE = 16;
struct PollTable {
  struct pollfd fds[POLL_TABLE_SIZE];
  SourceKind kinds[POLL_TABLE_SIZE];
  size_t count;
};
extern PollTable poll_table;

// What the scan asks an event device. The program keeps the system's
// answers (a character device by fstat; the ioctls EVIOCGBIT(EV_KEY) and
// EVIOCGNAME); the sandboxed tests, whose devices are FIFOs that answer no
// ioctl, put stand-ins here. The ioctls return a negative value when the
// device does not answer.
struct InputCalls {
  int (*key_bits)(int fd, unsigned long* bits, size_t bytes);
  int (*device_name)(int fd, char* name, size_t bytes);
  bool (*is_device)(int fd);  // a character device: anything else is passed over
};
extern const InputCalls INPUT_SYSTEM_CALLS;
extern InputCalls input_calls;

// Opens the key devices and the uevent socket. Every event device present
// (in /dev/input or /sys/class/input) is looked at in number order: those
// named like key_device_names first; when no name matches, those that
// report the power or a volume key. Each device is taken at most once.
// Nothing here waits: every name file and node is opened without blocking,
// and a node that is no character device (a FIFO, a file) is passed over.
// Always 0: a source that cannot be opened is just missing from the table.
int open_input_devices();
// Whether a key bitmap as EVIOCGBIT(EV_KEY) fills it (longs words) holds
// KEY_POWER, KEY_VOLUMEUP or KEY_VOLUMEDOWN.
bool reports_menu_keys(const unsigned long* key_bits, size_t longs);
// The next key event: one already read, or else the first that arrives
// within timeout_ms. Whenever it reads, it serves every ready source in one
// round, each key device until it is empty (at most KEY_RECORDS_PER_ROUND
// records, so a device that never empties cannot hold the caller), and keeps
// the volume and power key presses and releases in the order of their
// event times; a served uevent socket gives EVENT_UEVENT after them. Other
// records (synchronisation, motion, auto-repeat, other keys) are dropped.
// EVENT_NONE once timeout_ms has passed with nothing of these, or on an
// error; with 0 it reads one round and never waits.
KeyEvent wait_input_event(int timeout_ms);
inline constexpr size_t KEY_RECORDS_PER_ROUND = 64;
// Closes every source, last first, and drops the events not yet taken.
void close_input_devices();
