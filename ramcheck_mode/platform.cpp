// Placeholder until this subsystem lands.
#include "platform.h"

// Stubs without effect: arguments are ignored, and take_wake_lock returns 0 whatever it is given.
void write_sys_int(const char*, int) {}
void prepare_platform(int, uint32_t) {}
void restore_platform() {}
void request_reboot() {}
void set_backlight(float) {}
void protect_process() {}
int take_wake_lock(int, const char*) { return 0; }
