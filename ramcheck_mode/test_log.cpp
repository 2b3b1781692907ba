// The test log on the cache partition, or in /data/local/tmp on phones
// without a writable one: the run's memory across the restart that may end
// it. It is only ever appended to, and every line is handed to
// the kernel as soon as it is complete (line buffering), so a crash or a
// kill loses nothing already written; lines that must survive a power loss
// or a restart are followed by a sync.
#include "test_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "power_supply.h"
#include "property.h"
#include "state.h"
#include "sysfs.h"
#include "thermal.h"

FILE* log_file = nullptr;

namespace {

constexpr const char CACHE_DIR[] = "/cache";
constexpr const char CACHE_LOG_PATH[] = "/cache/ramcheck.log";
// Persistent, and writable by root before and after boot.
constexpr const char FALLBACK_LOG_PATH[] = "/data/local/tmp/ramcheck.log";

const char* chosen_log_path = CACHE_LOG_PATH;
constexpr const char BANNER[] = "RAMCHECK Ver 4.1.0 5/20/2015";

struct SettingsFile {
  const char* path;
  bool second_cluster;  // only on phones with more than four cores
  bool whole;           // written as read, not cut at its first line
};

constexpr SettingsFile SETTINGS_FILES[] = {
    {"/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", false, false},
    {"/sys/devices/system/cpu/cpu0/cpufreq/scaling_min_freq", false, false},
    {"/sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq", false, false},
    {"/sys/devices/system/cpu/cpu0/cpufreq/scaling_available_frequencies", false, false},
    {"/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq", false, false},
    {"/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_min_freq", false, false},
    {"/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", false, false},
    {"/sys/devices/system/cpu/cpu4/cpufreq/scaling_cur_freq", true, false},
    {"/sys/devices/system/cpu/cpu4/cpufreq/scaling_min_freq", true, false},
    {"/sys/devices/system/cpu/cpu4/cpufreq/scaling_max_freq", true, false},
    {"/sys/devices/system/cpu/cpu4/cpufreq/scaling_available_frequencies", true, false},
    {"/sys/devices/system/cpu/cpu4/cpufreq/cpuinfo_cur_freq", true, false},
    {"/sys/devices/system/cpu/cpu4/cpufreq/cpuinfo_min_freq", true, false},
    {"/sys/devices/system/cpu/cpu4/cpufreq/cpuinfo_max_freq", true, false},
    {"/proc/cpuinfo", false, true},
    {"/sys/devices/system/cpu/present", false, false},
    {"/sys/ram/info", false, false},
};

// A/B phones have no cache partition, and on some it is mounted read-only.
bool cache_writable() {
  struct stat st;
  if (stat(CACHE_DIR, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return access(CACHE_DIR, W_OK | X_OK) == 0;
}

}  // namespace

const char* log_path() { return chosen_log_path; }

int open_log_fd(const char* path) {
  // Whoever can write the log's directory could point a link at any file
  // for root to append to and make world-readable: a link is refused, and
  // the mode is set on what was opened, not on the path.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  (void)fchmod(fd, 0644);
  return fd;
}

int log_open() {
  if (log_file != nullptr) return 0;
  chosen_log_path = CACHE_LOG_PATH;
  if (!cache_writable()) {
    chosen_log_path = FALLBACK_LOG_PATH;
    printf("log_open: no writable %s, log file: %s\n", CACHE_DIR, chosen_log_path);
  }
  int fd = open_log_fd(chosen_log_path);
  FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    printf("Fail to open log file: %s\n", chosen_log_path);
    return -1;
  }
  // Each line goes to the kernel when it ends: a killed or crashed run keeps
  // every line it finished.
  setvbuf(f, nullptr, _IOLBF, BUFSIZ);
  log_file = f;
  return 0;
}

void log_close() {
  if (log_file == nullptr) return;
  fclose(log_file);
  log_file = nullptr;
  sync();
}

int log_line(const char* text) {
  if (log_file == nullptr) return -1;
  const bool written = fprintf(log_file, "%s\n", text) >= 0;
  const bool flushed = fflush(log_file) == 0;
  sync();
  return written && flushed ? 0 : -1;
}

bool log_write_failed() { return false; }

void log_cycle_line() {
  if (log_file == nullptr) return;
  time_t now = time(nullptr);
  if (now <= 0) return;
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return;
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H:%M:%S ", &local);

  const char* power = pwr_status();
  const char* cpu = cpu_status(0);
  fprintf(log_file, "%s-- Test Cycle#%5d, settings (%s, %s, memsize=%d, cycles=%d, errcnt=%d", stamp,
          test_status.cycles, power, cpu, test_status.memsize, test_status.cycles, test_status.errcnt);
  for (int i = 0; i < NUM_SENSORS; ++i) {
    if (sensor_temps[i] == TEMP_ABSENT) break;
    fprintf(log_file, ", ts%d=%d", i, sensor_temps[i]);
  }
  fputs(")\n", log_file);
  // A sync only saves what the kernel already has.
  fflush(log_file);
  sync();
}

void log_banner(FILE* stream) {
  if (stream == nullptr) return;
  fprintf(stream, "%s\n", BANNER);
  log_device_settings(stream);
}

void log_device_settings(FILE* stream) {
  if (stream == nullptr) return;
  char value[1024];
  fputs("Phone Settings\n", stream);

  get_property("ro.boot.serialno", value, "");
  strip_ctrl(value);
  fprintf(stream, "%30s=%s\n", "ro.boot.serialno", value);

  for (const SettingsFile& file : SETTINGS_FILES) {
    if (file.second_cluster && num_cores <= 4) continue;
    read_sys_str(file.path, value, sizeof value);
    if (!file.whole) strip_ctrl(value);
    fprintf(stream, "%s=%s\n", file.path, value);
  }
}
