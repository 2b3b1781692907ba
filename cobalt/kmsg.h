// Writes levelled records into the kernel log through its device file.
#pragma once

#include <sys/uio.h>

// The kernel log device, -1 until opened; never closed.
extern int kmsg_fd;
// The highest level written; lower numbers are more severe (3 error,
// 6 information, 7 debug).
extern int kmsg_level;

// Opens the device unless already open, through a private node
// "/dev/__kmsg__" (removed again at once) when "/dev/kmsg" is missing or is
// not a character device. Never blocks in the open.
void kmsg_open();
void kmsg_set_level(int level);
// Writes the entries as one record unless level is above kmsg_level. A
// record that cannot be written is lost; errno is left as it was.
void kmsg_writev(int level, const struct iovec* iov, int count);
// Formats one record of at most 511 characters. The text carries its own
// "<N>" priority prefix; level only filters.
void kmsg_printf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
