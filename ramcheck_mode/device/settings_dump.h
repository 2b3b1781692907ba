// The log's banner and the device settings dump written before the first
// pass: the program's version, the serial number, and the CPU and RAM files.
#pragma once

#include <cstdio>

// The banner line, then the settings dump; nothing on a null stream.
void log_banner(FILE* stream);
// "Phone Settings", the serial number, then one "path=value" line per CPU
// and RAM file (the second cluster's only with more than four cores).
void log_device_settings(FILE* stream);
