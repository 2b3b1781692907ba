// The test log on the cache partition.
#pragma once

#include <cstdio>

extern FILE* log_file;

int log_open();
void log_close();
void log_cycle_line();
void log_banner(FILE* stream);
void log_device_settings(FILE* stream);
