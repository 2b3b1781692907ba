// Placeholder until this subsystem lands.
#include "test_log.h"

FILE* log_file = nullptr;

int log_open() { return 0; }
void log_close() {}
void log_cycle_line() {}
void log_banner(FILE*) {}
void log_device_settings(FILE*) {}
