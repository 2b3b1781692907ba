// Placeholder until this subsystem lands.
#include "thermal.h"

// log_cycle_line prints these in index order and stops at the first TEMP_ABSENT entry.
int sensor_temps[NUM_SENSORS];

int read_temp(int) { return TEMP_ABSENT; }
const char* scan_temps() { return ""; }
int count_cores() { return 1; }
const char* cpu_status(int) { return ""; }
void read_ram_info(char* buf, size_t) { buf[0] = 0; }
