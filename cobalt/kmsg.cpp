#include "kmsg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

int kmsg_fd = -1;
int kmsg_level = 3;

namespace {

constexpr const char* KMSG_PATH = "/dev/kmsg";
constexpr const char* KMSG_NODE_PATH = "/dev/__kmsg__";
constexpr unsigned KMSG_MAJOR = 1;
constexpr unsigned KMSG_MINOR = 11;
constexpr size_t RECORD_BUFFER = 512;

// The device, or -1: a FIFO at the path would hold a blocking open until a
// reader came (and then take the records), a terminal would become the
// controlling one, and nothing but a character device is the kernel log.
int open_log_device(const char* path) {
  const int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) return fd;
  close(fd);
  return -1;
}

}  // namespace

void kmsg_open() {
  if (kmsg_fd >= 0) return;
  kmsg_fd = open_log_device(KMSG_PATH);
  if (kmsg_fd >= 0) return;
  // Early in boot, or in a stripped /dev, the node may be missing (or be
  // something else) while the driver is there: make a node of our own, open
  // it and drop the name. The open descriptor outlives the name.
  if (mknod(KMSG_NODE_PATH, S_IFCHR | 0600, makedev(KMSG_MAJOR, KMSG_MINOR)) != 0) return;
  kmsg_fd = open_log_device(KMSG_NODE_PATH);
  unlink(KMSG_NODE_PATH);
}

void kmsg_set_level(int level) { kmsg_level = level; }

void kmsg_writev(int level, const struct iovec* iov, int count) {
  if (level > kmsg_level) return;
  // Callers log a failure and then report its errno; logging must not
  // change it.
  const int saved_errno = errno;
  if (kmsg_fd < 0) kmsg_open();
  if (kmsg_fd >= 0) {
    while (writev(kmsg_fd, iov, count) < 0 && errno == EINTR) {
    }
  }
  errno = saved_errno;
}

void kmsg_printf(int level, const char* format, ...) {
  if (level > kmsg_level) return;
  const int saved_errno = errno;
  char buf[RECORD_BUFFER];
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n >= 0) {
    buf[RECORD_BUFFER - 1] = '\0';
    struct iovec iov = {buf, strlen(buf)};
    kmsg_writev(level, &iov, 1);
  }
  errno = saved_errno;
}
