// The test log on the cache partition.
#pragma once

#include <cstdio>

extern FILE* log_file;

// The log's path as chosen by the last log_open (the /cache one before it).
// Safe in a signal handler: it only reads a pointer.
const char* log_path();

int log_open();
void log_close();
void log_cycle_line();
void log_banner(FILE* stream);
void log_device_settings(FILE* stream);
