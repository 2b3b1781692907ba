// Small-file routines: every sysfs and procfs value the program reads goes
// through these, so they take any content (empty, no newline, binary,
// longer than the buffer) without harm.
#include "device/sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// The standard string-to-integer conversion, saturating at the int range
// instead of overflowing.
int text_to_int(const char* text) {
  long v = strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

int read_sys_int(const char* path, int dflt) {
  char buf[32] = {};
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return dflt;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n < 0) return dflt;
  buf[n] = '\0';
  return text_to_int(buf);
}

int read_sys_str(const char* path, char* buf, size_t size) {
  if (size == 0) return 0;
  buf[0] = '\0';
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n < 0) {
    buf[0] = '\0';
    return -1;
  }
  buf[n] = '\0';
  return static_cast<int>(n);
}

void strip_ctrl(char* text) {
  for (; *text; ++text) {
    unsigned char c = static_cast<unsigned char>(*text);
    if (c >= 1 && c <= 31) {
      *text = '\0';
      return;
    }
  }
}
