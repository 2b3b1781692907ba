// device/, the phone: every reading of its files (sysfs, procfs, power
// supplies, thermal zones, the settings dump), its properties, the platform
// changes of a run and the key input. It may include log/ and core/.
//
// The small-file routines behind every sysfs and procfs reading.
#pragma once

#include <cstddef>

// Decimal value at the start of a small text file, or dflt when it cannot be
// opened or read.
int read_sys_int(const char* path, int dflt);

// Reads at most size-1 bytes into buf and terminates them. Returns the byte
// count; 0 with an empty buf when the file cannot be opened; negative with an
// empty buf when the read fails.
int read_sys_str(const char* path, char* buf, size_t size);

// Cuts text in place at its first control character (1 to 31).
void strip_ctrl(char* text);
