// Placeholder until this subsystem lands.
#include "sysfs.h"

int read_sys_int(const char*, int dflt) { return dflt; }
int read_sys_str(const char*, char* buf, size_t) { buf[0] = 0; return 0; }
void strip_ctrl(char*) {}
