#include "loop/cycle_line.h"

#include <time.h>

#include <cstdio>
#include <ctime>

#include "core/run_state.h"
#include "device/power_supply.h"
#include "device/thermal.h"
#include "log/run_log.h"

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
  char line[1024];  // the two texts hold at most 199 and 255 characters
  int len =
      snprintf(line, sizeof line, "%s-- Test Cycle#%5d, settings (%s, %s, memsize=%d, cycles=%d, errcnt=%d", stamp,
               test_status.cycles, power, cpu, test_status.memsize, test_status.cycles, test_status.errcnt);
  for (int i = 0; i < NUM_SENSORS && len >= 0 && static_cast<size_t>(len) < sizeof line; ++i) {
    if (sensor_temps[i] == TEMP_ABSENT) break;
    len += snprintf(line + len, sizeof line - static_cast<size_t>(len), ", ts%d=%d", i, sensor_temps[i]);
  }
  if (len >= 0 && static_cast<size_t>(len) < sizeof line)
    snprintf(line + len, sizeof line - static_cast<size_t>(len), ")");
  log_line(line);
}
