#include "watch_loop.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "kmsg.h"
#include "package_list.h"

namespace {

// A replacement deletes the watched file; the kernel then drops the watch
// and says so with IN_IGNORED, which is the signal to watch the new file.
constexpr uint32_t WATCH_MASK = IN_DELETE_SELF;
constexpr unsigned RETRY_SECONDS = 3;
constexpr size_t EVENT_BUFFER = 512;
constexpr size_t EVENT_HEADER = sizeof(struct inotify_event);
static_assert(EVENT_HEADER == 16);

// The event read returned less than one record header without failing.
constexpr int SHORT_EVENT_READ = EIO;

// Watches the list, waiting while it is missing, then copies it. Returns 0
// or the negative status that ends the program.
int watch_and_copy(int inotify_fd) {
  while (inotify_add_watch(inotify_fd, PACKAGE_LIST_PATH, WATCH_MASK) < 0) {
    const int err = errno;
    if (err != ENOENT && err != EACCES) {
      kmsg_printf(3, "<3>cobalt: inotify_add_watch failed: %s\n", strerror(err));
      return -err;
    }
    kmsg_printf(3, "<3>cobalt: missing packages.list; retrying\n");
    sleep(RETRY_SECONDS);
  }
  kmsg_printf(6, "<6>cobalt: updating packages list\n");
  const int rc = load_package_list();
  if (rc < 0) kmsg_printf(3, "<3>cobalt: failed to update package list: %s\n", strerror(errno));
  return rc;
}

}  // namespace

ssize_t read_events(int fd, char* buf, size_t size) {
  for (;;) {
    const ssize_t n = read(fd, buf, size);
    if (n >= static_cast<ssize_t>(EVENT_HEADER)) return n;
    if (n < 0 && errno == EINTR) continue;
    const int err = n < 0 ? errno : SHORT_EVENT_READ;
    kmsg_printf(3, "<3>cobalt: failed to read inotify event: %s\n", strerror(err));
    return -err;
  }
}

bool events_drop_watch(const char* buf, size_t len) {
  bool dropped = false;
  for (size_t off = 0; len - off >= EVENT_HEADER;) {
    struct inotify_event event;
    memcpy(&event, buf + off, EVENT_HEADER);
    if (event.mask & IN_IGNORED) dropped = true;
    if (event.len > len - off - EVENT_HEADER) break;  // a name cut off: the last record
    off += EVENT_HEADER + event.len;
  }
  return dropped;
}

int run_watch_loop() {
  const int inotify_fd = inotify_init();
  if (inotify_fd < 0) {
    const int err = errno;
    kmsg_printf(3, "<3>cobalt: failed to intiialize inotify instance: %s\n", strerror(err));
    return -err;
  }

  bool watch_valid = false;
  alignas(struct inotify_event) char events[EVENT_BUFFER];
  for (;;) {
    if (!watch_valid) {
      const int rc = watch_and_copy(inotify_fd);
      if (rc < 0) {
        close(inotify_fd);
        return rc;
      }
    }
    const ssize_t n = read_events(inotify_fd, events, sizeof events);
    if (n < 0) {
      close(inotify_fd);
      return static_cast<int>(n);
    }
    watch_valid = !events_drop_watch(events, static_cast<size_t>(n));
  }
}
