// Platform changes made for a run, their undoing, and the restart.
#pragma once

#include <cstdint>

inline constexpr int WAKE_LOCK_PARTIAL = 1;

void write_sys_int(const char* path, int value);
void prepare_platform(int booted, uint32_t cores);
void restore_platform();
// True once the property tool failed to stop or start a thermal service
// (prepare_platform, restore_platform): the phone may be left without it.
bool thermal_service_request_failed();
// restore_platform for a signal handler: plain system calls only, and no
// message when a switch cannot be written (stdio may be held by the
// interrupted thread).
void restore_platform_in_handler();
// Returns only when the kernel refused: -1 with errno set.
int request_reboot();
void set_backlight(float level);
void protect_process();
// 0 or the error number of the failed open (every call), EINVAL for a type
// other than WAKE_LOCK_PARTIAL, else the result of writing name.
int take_wake_lock(int type, const char* name);
// "/system/bin/sh" where the device has it, else "/bin/sh".
const char* system_shell();
