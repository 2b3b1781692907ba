// Key devices and the kernel uevent socket.
#pragma once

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

int open_input_devices();
KeyEvent wait_input_event(int timeout_ms);
void close_input_devices();
