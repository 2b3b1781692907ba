// Thermal zones, core count and the CPU status line.
#include "device/thermal.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/run_state.h"
#include "device/sysfs.h"

// Holds zeros, not TEMP_ABSENT, until the first scan_temps().
int sensor_temps[NUM_SENSORS];

namespace {

// Empty until the first refresh. Callers get a pointer to this buffer, so the next refresh changes
// the text they hold.
char cpu_status_text[256];

// One line of a small file, cut at its first control character.
void read_line(const char* path, char* buf, size_t size) {
  read_sys_str(path, buf, size);
  strip_ctrl(buf);
}

// A cpufreq reading in kHz as GHz, rounded to single precision.
float read_ghz(const char* path) {
  // A missing file leaves the text empty, which converts to 0; "1497600" gives 1.4976, shown as
  // 1.5.
  char text[32];
  read_line(path, text, sizeof text);
  return static_cast<float>(strtod(text, nullptr) / 1000000.0);
}

}  // namespace

// Division truncates toward zero: 45500 becomes 45 and -5500 becomes -5, while 45 is returned
// unchanged. A raw reading of exactly 999 cannot be told from an absent zone.
int read_temp(int index) {
  char path[256];
  snprintf(path, sizeof path, "/sys/devices/virtual/thermal/thermal_zone%d/temp", index);
  int v = read_sys_int(path, TEMP_ABSENT);
  // Zones that report millidegrees; -200 to 200 are whole degrees already.
  if ((v > 200 || v < -200) && v != TEMP_ABSENT) v /= 1000;
  return v;
}

const char* scan_temps() {
  TestStatus& s = test_status;
  // Only the scan extremes restart here, from inverted bounds so that ordinary readings replace
  // both; the overall ones carry over between scans. If no zone can be read, 99 and -99 remain.
  s.scan_min_temp = 99;
  s.scan_max_temp = -99;
  for (int i = 0; i < NUM_SENSORS; ++i) {
    int v = read_temp(i);
    sensor_temps[i] = v;
    if (v == TEMP_ABSENT) continue;
    // Strict comparisons leave a tie with the sensor that reached the value first.
    if (v > s.overall_max_temp) {
      s.overall_max_temp = v;
      s.overall_max_sensor = i;
    }
    if (v < s.overall_min_temp) {
      s.overall_min_temp = v;
      s.overall_min_sensor = i;
    }
    if (v > s.scan_max_temp) {
      s.scan_max_temp = v;
      s.scan_max_sensor = i;
    }
    if (v < s.scan_min_temp) {
      s.scan_min_temp = v;
      s.scan_min_sensor = i;
    }
  }
  return cpu_status(1);
}

// "0-7" gives 8, while "0" or an unreadable file gives 1.
int count_cores() {
  static char present[128];
  read_line("/sys/devices/system/cpu/present", present, sizeof present);
  // "0-N": the highest core number N. Anything else means a single core.
  long n = 0;
  if (strncmp(present, "0-", 2) == 0) {
    char* end = nullptr;
    long v = strtol(present + 2, &end, 10);
    if (end != present + 2) n = v;
  }
  if (n < 0) n = 0;
  // Leaves room for the 1 added below, so the sum cannot overflow int.
  if (n > INT_MAX - 1) n = INT_MAX - 1;
  return static_cast<int>(n) + 1;
}

const char* cpu_status(int refresh) {
  if (refresh == 0) return cpu_status_text;
  char online[32];
  char governor[32];
  read_line("/sys/devices/system/cpu/online", online, sizeof online);
  float cpu0 = read_ghz("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq");
  read_line("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", governor, sizeof governor);
  // Keeps five characters at most: "performance" is shown as "perfo"; shorter names are
  // unaffected.
  governor[5] = '\0';
  if (num_cores <= 4) {
    snprintf(cpu_status_text, sizeof cpu_status_text, "ON:%s, %.1fGhz, %s", online, static_cast<double>(cpu0),
             governor);
  } else {
    float cpu4 = read_ghz("/sys/devices/system/cpu/cpu4/cpufreq/scaling_cur_freq");
    snprintf(cpu_status_text, sizeof cpu_status_text, "ON:%s, %.1fGhz:%.1fGhz, %s", online, static_cast<double>(cpu0),
             static_cast<double>(cpu4), governor);
  }
  return cpu_status_text;
}

void read_ram_info(char* buf, size_t size) {
  // size must be at least 1, since read_sys_str writes no terminator for 0 and strip_ctrl needs
  // one.
  read_sys_str("/sys/ram/info", buf, size);
  strip_ctrl(buf);
}
