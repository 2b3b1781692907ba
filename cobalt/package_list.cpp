#include "package_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "kmsg.h"

#define LIST_PARENT "/data"
#define LIST_DIR_NAME "system"
#define LIST_DIR LIST_PARENT "/" LIST_DIR_NAME
#define LIST_NAME "packages.list"
const char* const PACKAGE_LIST_PARENT = LIST_PARENT;
const char* const PACKAGE_LIST_DIR_NAME = LIST_DIR_NAME;
const char* const PACKAGE_LIST_DIR = LIST_DIR;
const char* const PACKAGE_LIST_NAME = LIST_NAME;
const char* const PACKAGE_LIST_PATH = LIST_DIR "/" LIST_NAME;
const char* const PACKAGE_CONTROL_PATH = "/proc/fs/wrenfs/packages";

namespace {

// A transfer that returns fewer bytes than asked sets no error number; this
// is the one the copy reports for it.
constexpr int SHORT_TRANSFER = EIO;
// The error of a refused file: what the kernel itself answers for a FIFO
// nobody reads or a socket, the special files that cannot even be opened.
constexpr int REFUSED_FILE = ENXIO;

// Both files are opened without blocking, so a FIFO or a terminal at either
// path cannot hold the open, and without taking a terminal as the
// controlling one.
constexpr int OPEN_FLAGS = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Sets errno for the caller's message and returns the copy's result.
int fail(int err) {
  errno = err;
  return -err;
}

ssize_t read_retrying(int fd, char* buf, size_t count) {
  ssize_t n;
  do {
    n = read(fd, buf, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The error of a transfer that did not move exactly count bytes.
int transfer_error(ssize_t n) { return n < 0 ? errno : SHORT_TRANSFER; }

// FIFOs, sockets and devices: a list read from one may never end or may come
// from anyone, and a list written to one never reaches the kernel. (The list
// as a directory fails its read, and the control file as one its open.)
bool special_file(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }

// The control file that passed the check is written as an ordinary blocking
// file, as the kernel's side has always seen it. (On the list's regular file
// the flag changes nothing.)
bool make_blocking(int fd) { return fcntl(fd, F_SETFL, 0) == 0; }

int refuse(int fd, const char* path) {
  kmsg_printf(3, "<3>cobalt: refusing %s: not a regular file\n", path);
  close(fd);
  return fail(REFUSED_FILE);
}

}  // namespace

ssize_t write_retrying(int fd, const char* buf, size_t count) {
  ssize_t n;
  do {
    n = write(fd, buf, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

int load_package_list(struct stat* list_status) {
  const int list_fd = open(PACKAGE_LIST_PATH, O_RDONLY | OPEN_FLAGS);
  if (list_fd < 0) {
    const int err = errno;
    kmsg_printf(3, "<3>cobalt: unable to open %s\n", PACKAGE_LIST_PATH);
    return fail(err);
  }

  struct stat st;
  if (fstat(list_fd, &st) != 0) {
    const int err = errno;
    kmsg_printf(3, "<3>cobalt: failed to get size of %s\n", PACKAGE_LIST_PATH);
    close(list_fd);
    return fail(err);
  }
  if (special_file(st)) return refuse(list_fd, PACKAGE_LIST_PATH);

  // One read and one write move the whole list, so it must fit one buffer
  // and one transfer count; anything larger is treated as out of memory
  // rather than wrapped into a short buffer.
  const long long size = st.st_size;
  char* buf = nullptr;
  if (size >= 0 && static_cast<unsigned long long>(size) < SSIZE_MAX) {
    buf = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
  }
  if (buf == nullptr) {
    kmsg_printf(3, "<3>cobalt: failed to allocate %lld bytes for %s\n", size, PACKAGE_LIST_PATH);
    close(list_fd);
    return fail(ENOMEM);
  }
  const size_t list_bytes = static_cast<size_t>(size);
  const size_t send_bytes = list_bytes + 1;

  const ssize_t got = read_retrying(list_fd, buf, list_bytes);
  if (got < 0 || static_cast<size_t>(got) != list_bytes) {
    const int err = transfer_error(got);
    kmsg_printf(3, "<3>cobalt: failed while reading from %s\n", PACKAGE_LIST_PATH);
    free(buf);
    close(list_fd);
    return fail(err);
  }
  close(list_fd);

  buf[list_bytes] = '\n';
  kmsg_printf(6, "<6>cobalt: sending %lld bytes to kernel...\n", static_cast<long long>(send_bytes));

  const int control_fd = open(PACKAGE_CONTROL_PATH, O_WRONLY | OPEN_FLAGS);
  struct stat control_st;
  if (control_fd < 0 || fstat(control_fd, &control_st) != 0 ||
      (!special_file(control_st) && !make_blocking(control_fd))) {
    const int err = errno;
    kmsg_printf(3, "<3>cobalt: unable to open %s\n", PACKAGE_CONTROL_PATH);
    if (control_fd >= 0) close(control_fd);
    free(buf);
    return fail(err);
  }
  if (special_file(control_st)) {
    free(buf);
    return refuse(control_fd, PACKAGE_CONTROL_PATH);
  }

  // The filesystem takes the list as one unit: never split it.
  const ssize_t sent = write_retrying(control_fd, buf, send_bytes);
  if (sent < 0 || static_cast<size_t>(sent) != send_bytes) {
    const int err = transfer_error(sent);
    kmsg_printf(3, "<3>cobalt: failed while writing to %s\n", PACKAGE_CONTROL_PATH);
    free(buf);
    close(control_fd);
    return fail(err);
  }

  close(control_fd);
  free(buf);
  if (list_status != nullptr) *list_status = st;
  return 0;
}
