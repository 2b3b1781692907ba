// Writes levelled records into the kernel log.
#pragma once

#include <sys/uio.h>

extern int kmsg_fd;
extern int kmsg_level;

void kmsg_open();
void kmsg_set_level(int level);
void kmsg_writev(int level, const struct iovec* iov, int count);
void kmsg_printf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
