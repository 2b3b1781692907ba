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
inline constexpr const char* key_device_names[] = {"qpnp_pon", "pmic8xxx_pwrkey", "gpio-keys",
                                                   "keypad_8960"};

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

// Opens the key devices and the uevent socket. Every event device present
// (in /dev/input or /sys/class/input) is looked at in number order: those
// named like key_device_names first; when no name matches, those that
// report the power or a volume key. Always 0: a source that cannot be
// opened is just missing from the table.
int open_input_devices();
// Whether a key bitmap as EVIOCGBIT(EV_KEY) fills it (longs words) holds
// KEY_POWER, KEY_VOLUMEUP or KEY_VOLUMEDOWN.
bool reports_menu_keys(const unsigned long* key_bits, size_t longs);
// Waits up to timeout_ms for one source and serves it: one input record of a
// key device, or every queued uevent. EVENT_NONE on a time-out, an error or
// any record that is not a volume or power key press or release.
KeyEvent wait_input_event(int timeout_ms);
// Closes every source, last first.
void close_input_devices();
