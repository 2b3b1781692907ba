// Platform changes made for a run (thermal management off, every core
// online, out-of-memory exemption, wake lock, backlight), their partial
// undoing on a booted phone, and the restart that ends an unbooted run.
#include "device/platform.h"

#include <fcntl.h>
#include <linux/reboot.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device/property.h"

extern char** environ;

namespace {

constexpr const char MSM_THERMAL_ENABLED[] = "/sys/module/msm_thermal/parameters/enabled";
constexpr const char MSM_CORE_CONTROL[] = "/sys/module/msm_thermal/core_control/enabled";
constexpr const char BACKLIGHT[] = "/sys/class/leds/lcd-backlight/brightness";

struct WakeLockFiles {
  const char* acquire;
  const char* release;
};

// In order of preference: the current interface, then the old Android one.
constexpr WakeLockFiles WAKE_LOCK_FILES[] = {
    {"/sys/power/wake_lock", "/sys/power/wake_unlock"},
    {"/sys/android_power/acquire_partial_wake_lock", "/sys/android_power/release_wake_lock"},
};

// Opens one pair; 0, or the error number of the first file that failed.
int open_wake_lock_pair(const WakeLockFiles& files, int* acquire_fd, int* release_fd) {
  int acquire = open(files.acquire, O_RDWR | O_CLOEXEC);
  if (acquire < 0) {
    int err = errno;
    fprintf(stderr, "fatal error opening \"%s\"\n", files.acquire);
    return err;
  }
  int release = open(files.release, O_RDWR | O_CLOEXEC);
  if (release < 0) {
    int err = errno;
    fprintf(stderr, "fatal error opening \"%s\"\n", files.release);
    close(acquire);
    return err;
  }
  *acquire_fd = acquire;
  *release_fd = release;
  return 0;
}

void raise_core_dump_limit() {
  struct rlimit old;
  if (getrlimit(RLIMIT_CORE, &old) != 0) return;
  struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_CORE, &unlimited) == 0) return;
  // Without the right to raise the hard limit, go as far as it allows.
  struct rlimit at_hard = {old.rlim_max, old.rlim_max};
  setrlimit(RLIMIT_CORE, &at_hard);
}

bool service_request_failed = false;

// A request to init for a thermal service; a failure is said by
// set_property and remembered for the exit status.
void request_service(const char* request, const char* service) {
  if (set_property(request, service) != 0) service_request_failed = true;
}

}  // namespace

const char* system_shell() {
  // Phone builds are static and their C library would look for /bin/sh,
  // which Android does not have.
  return access("/system/bin/sh", X_OK) == 0 ? "/system/bin/sh" : "/bin/sh";
}

void write_sys_int(const char* path, int value) {
  char text[16];
  memset(text, 0, sizeof text);
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    perror("Fail to write sys file");
    return;
  }
  int len = snprintf(text, sizeof text, "%d", value);
  ssize_t ignored = write(fd, text, static_cast<size_t>(len));
  (void)ignored;
  close(fd);
}

bool thermal_service_request_failed() { return service_request_failed; }

void prepare_platform(int booted, uint32_t cores) {
  request_service("ctl.stop", "thermal-engine");
  if (!booted) request_service("ctl.stop", "thermal-com");
  write_sys_int(MSM_THERMAL_ENABLED, 0);
  write_sys_int(MSM_CORE_CONTROL, 0);
  // Core 0 is always online.
  for (uint32_t i = 1; i < cores; ++i) {
    char path[64];
    snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%u/online", i);
    write_sys_int(path, 1);
  }
}

// thermal-com is left stopped: it is stopped only on the path that restarts.
void restore_platform() {
  write_sys_int(MSM_CORE_CONTROL, 1);
  request_service("ctl.start", "thermal-engine");
}

void restore_platform_in_handler() {
  int fd = open(MSM_CORE_CONTROL, O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t ignored = write(fd, "1", 1);
    (void)ignored;
    close(fd);
  }
  set_property_in_handler("ctl.start", "thermal-engine");
}

int request_reboot() {
  return static_cast<int>(
      syscall(SYS_reboot, LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_RESTART, nullptr));
}

void set_backlight(float level) {
  int fd = open(BACKLIGHT, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  // Out-of-range levels are held to the scale rather than written as is.
  if (!(level >= 0.0f)) level = 0.0f;
  if (level > 1.0f) level = 1.0f;
  int brightness = static_cast<int>(level * 255.0f);
  char text[20];
  int len = snprintf(text, sizeof text, "%d\n", brightness);
  ssize_t ignored = write(fd, text, static_cast<size_t>(len));
  (void)ignored;
  close(fd);
}

void protect_process() {
  printf("Adjusting taskid %d, oom_adj to non-killable\n", getpid());
  // The command holds nothing but our own process id.
  char command[64];
  snprintf(command, sizeof command, "echo -17 > /proc/%d/oom_adj\n", getpid());
  const char* shell = system_shell();
  char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), command, nullptr};
  fflush(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, shell, nullptr, nullptr, argv, environ) == 0) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  raise_core_dump_limit();
}

int take_wake_lock(int type, const char* name) {
  static bool initialised = false;
  static int acquire_fd = -1;
  static int release_fd = -1;  // never written: the lock outlives the process
  static int error = 0;
  if (!initialised) {
    for (const WakeLockFiles& files : WAKE_LOCK_FILES) {
      error = open_wake_lock_pair(files, &acquire_fd, &release_fd);
      if (error == 0) break;
    }
    initialised = true;
  }
  if (error != 0) return error;
  if (type != WAKE_LOCK_PARTIAL) return EINVAL;
  return static_cast<int>(write(acquire_fd, name, strlen(name)));
}
