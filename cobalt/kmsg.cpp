// Placeholder until this subsystem lands.
#include "kmsg.h"

int kmsg_fd = -1;
int kmsg_level = 3;

void kmsg_open() {}
void kmsg_set_level(int level) { kmsg_level = level; }
void kmsg_writev(int, const struct iovec*, int) {}
void kmsg_printf(int, const char*, ...) {}
