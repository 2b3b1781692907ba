// Thermal zones, core count and the CPU status line.
#pragma once

#include <cstddef>

inline constexpr int TEMP_ABSENT = 999;
inline constexpr int NUM_SENSORS = 16;

// Latest scan, whole degrees; TEMP_ABSENT for an unreadable zone.
extern int sensor_temps[NUM_SENSORS];

int read_temp(int index);
// Scans all zones into sensor_temps and the TestStatus extremes; returns
// cpu_status(1).
const char* scan_temps();
// Present cores from "/sys/devices/system/cpu/present", at least 1.
int count_cores();
// The CPU status text; refresh 0 returns the text of the last read.
const char* cpu_status(int refresh);
// "/sys/ram/info" cut at its first control character.
void read_ram_info(char* buf, size_t size);
