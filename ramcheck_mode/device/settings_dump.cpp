// The banner and the settings dump go into the log through its checked
// writes, like every other line of it.
#include "device/settings_dump.h"

#include "core/run_state.h"
#include "device/property.h"
#include "device/sysfs.h"
#include "log/run_log.h"

namespace {

constexpr const char BANNER[] = "RAMCHECK Ver 4.1.0 5/20/2015";

// The two flags are independent: one decides whether the entry is read at all, the other how much
// of the text is kept.
struct SettingsFile {
  const char* path;
  bool second_cluster;  // only on phones with more than four cores
  bool whole;           // written as read, not cut at its first line
};

// Table order is the order of the lines in the log.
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

void log_banner(FILE* stream) {
  if (stream == nullptr) return;
  log_printf(stream, "%s\n", BANNER);
  log_device_settings(stream);
}

void log_device_settings(FILE* stream) {
  if (stream == nullptr) return;
  // Shared by the property, which needs PROP_VALUE_MAX bytes, and by each file, of which at most
  // 1023 bytes are kept, so a longer /proc/cpuinfo is logged only up to there.
  char value[1024];
  log_printf(stream, "Phone Settings\n");

  // With an empty default, a failed getprop and an unset serial number both leave value empty, and
  // the line is still written.
  get_property("ro.boot.serialno", value, "");
  strip_ctrl(value);
  // The name is right-aligned to 30 columns: its 16 characters get 14 spaces in front.
  log_printf(stream, "%30s=%s\n", "ro.boot.serialno", value);

  for (const SettingsFile& file : SETTINGS_FILES) {
    // Needs num_cores set beforehand; with 4 the cpu4 entries are skipped, with 8 they are
    // written.
    if (file.second_cluster && num_cores <= 4) continue;
    // The result can be ignored because read_sys_str empties value on failure, so a missing file
    // logs "path=" and not the previous entry's text.
    read_sys_str(file.path, value, sizeof value);
    if (!file.whole) strip_ctrl(value);
    log_printf(stream, "%s=%s\n", file.path, value);
  }
}
