// The test log on the cache partition: the run's memory across the restart
// that may end it. It is only ever appended to, and every line is handed to
// the kernel as soon as it is complete (line buffering), so a crash or a
// kill loses nothing already written; lines that must survive a power loss
// or a restart are followed by a sync.
#include "test_log.h"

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

constexpr const char LOG_PATH[] = "/cache/ramcheck.log";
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

}  // namespace

const char* log_path() { return LOG_PATH; }

int log_open() {
  if (log_file != nullptr) return 0;
  FILE* f = fopen(LOG_PATH, "a");
  if (f == nullptr) {
    printf("Fail to open log file: %s\n", LOG_PATH);
    return -1;
  }
  // Each line goes to the kernel when it ends: a killed or crashed run keeps
  // every line it finished.
  setvbuf(f, nullptr, _IOLBF, BUFSIZ);
  chmod(LOG_PATH, 0644);
  log_file = f;
  return 0;
}

void log_close() {
  if (log_file == nullptr) return;
  fclose(log_file);
  log_file = nullptr;
  sync();
}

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
