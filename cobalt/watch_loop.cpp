#include "watch_loop.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "kmsg.h"
#include "package_list.h"

namespace {

// The list file: its deletion drops the watch, and the kernel says so with
// IN_IGNORED. That comes only once nothing holds the old file any more (a
// second hard link, an open descriptor).
constexpr uint32_t FILE_MASK = IN_DELETE_SELF;
// The directory, for the list's name, whatever holds the old file: a file
// renamed over it, or a new file made at it, copied once its writer closes
// it. A close after a rewrite in place is told apart by the file's identity.
// Its own move says that the path may name another directory now.
constexpr uint32_t DIR_MASK = IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_ONLYDIR;
// The directory above it, for the directory's name: a deletion shows there
// at once, while the directory's own record waits until nothing holds it (a
// list held open inside it is enough); so do a directory renamed away and
// one renamed to the name.
constexpr uint32_t PARENT_MASK = IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR;
constexpr unsigned RETRY_SECONDS = 3;
constexpr size_t EVENT_BUFFER = 512;
constexpr size_t EVENT_HEADER = sizeof(struct inotify_event);
static_assert(EVENT_HEADER == 16);

// The event read returned less than one record header without failing.
constexpr int SHORT_EVENT_READ = EIO;

ListWatch list_watch;
// The directory and the list file of the last copy.
struct stat copied_dir;
struct stat copied_list;

// Points *wd at what path names now. A watch left on a file no longer at
// the path is removed (its IN_IGNORED is then no longer ours), so old files
// kept alive by other links do not gather watches over the replacements.
int watch_path(int inotify_fd, const char* path, uint32_t mask, int* wd) {
  const int new_wd = inotify_add_watch(inotify_fd, path, mask);
  if (new_wd < 0) return -errno;
  if (*wd >= 0 && *wd != new_wd) inotify_rm_watch(inotify_fd, *wd);
  *wd = new_wd;
  return 0;
}

// Watches the list, its directory and the directory above, waiting while
// the list or its directory is missing, then copies the list. Returns 0 or
// the negative status that ends the program.
int watch_and_copy(int inotify_fd, RetryWait wait) {
  struct stat dir_st {};
  for (;;) {
    // Best effort: where the directory above cannot be watched, the
    // directory's own move and deletion are what it is followed by.
    watch_path(inotify_fd, PACKAGE_LIST_PARENT, PARENT_MASK, &list_watch.parent_wd);
    // Taken before the watch: a directory put in its place between the two
    // then reads as a change at the next check and is followed.
    int rc = stat(PACKAGE_LIST_DIR, &dir_st) == 0 ? 0 : -errno;
    if (rc == 0) rc = watch_path(inotify_fd, PACKAGE_LIST_DIR, DIR_MASK, &list_watch.dir_wd);
    if (rc == 0) rc = watch_path(inotify_fd, PACKAGE_LIST_PATH, FILE_MASK, &list_watch.file_wd);
    if (rc == 0) break;
    if (rc != -ENOENT && rc != -EACCES) {
      kmsg_printf(3, "<3>cobalt: inotify_add_watch failed: %s\n", strerror(-rc));
      return rc;
    }
    kmsg_printf(3, "<3>cobalt: missing packages.list; retrying\n");
    wait(RETRY_SECONDS);
  }
  kmsg_printf(6, "<6>cobalt: updating packages list\n");
  copied_dir = dir_st;
  const int rc = load_package_list(&copied_list);
  if (rc < 0) kmsg_printf(3, "<3>cobalt: failed to update package list: %s\n", strerror(errno));
  return rc;
}

bool same_file(const char* path, const struct stat& known) {
  struct stat st;
  return stat(path, &st) == 0 && st.st_dev == known.st_dev && st.st_ino == known.st_ino;
}

// The path still names the directory and the list of the last copy.
bool still_copied_list() {
  return same_file(PACKAGE_LIST_DIR, copied_dir) && same_file(PACKAGE_LIST_PATH, copied_list);
}

// The kernel pads a record's name with NULs up to its length.
bool names(const char* name, size_t len, const char* expected) {
  const size_t n = strlen(expected);
  return strnlen(name, len) == n && memcmp(name, expected, n) == 0;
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

WatchAction take_events(const char* buf, size_t len, ListWatch* watch) {
  WatchAction action = WatchAction::NONE;
  auto ask = [&action](WatchAction a) {
    if (a > action) action = a;
  };
  for (size_t off = 0; len - off >= EVENT_HEADER;) {
    struct inotify_event event;
    memcpy(&event, buf + off, EVENT_HEADER);
    const bool name_whole = event.len <= len - off - EVENT_HEADER;  // else a name cut off: the last record
    if (event.mask & IN_Q_OVERFLOW) ask(WatchAction::COPY);         // records were lost
    if (event.mask & IN_IGNORED) {
      // Only a watch still ours: one moved to a newer file says so as well.
      for (int* wd : {&watch->file_wd, &watch->dir_wd, &watch->parent_wd}) {
        if (event.wd != *wd) continue;
        *wd = -1;
        ask(WatchAction::COPY);
      }
    } else if ((event.wd == watch->dir_wd && (event.mask & IN_MOVE_SELF)) ||
               (event.wd == watch->parent_wd && name_whole &&
                names(buf + off + EVENT_HEADER, event.len, PACKAGE_LIST_DIR_NAME))) {
      // The directory renamed away, deleted, or another put in its place:
      // the path may name a new directory, or nothing until one comes.
      ask(WatchAction::CHECK);
    } else if (event.wd == watch->dir_wd && name_whole &&
               names(buf + off + EVENT_HEADER, event.len, PACKAGE_LIST_NAME)) {
      if (event.mask & IN_CREATE) watch->awaiting_close = true;
      if (event.mask & IN_MOVED_TO) {
        watch->awaiting_close = false;
        ask(WatchAction::CHECK);
      }
      if (event.mask & IN_CLOSE_WRITE) {
        // A file new at the name is copied whole even if a copy caught it
        // while it was being written.
        ask(watch->awaiting_close ? WatchAction::COPY : WatchAction::CHECK);
        watch->awaiting_close = false;
      }
    }
    if (!name_whole) break;
    off += EVENT_HEADER + event.len;
  }
  return action;
}

void sleep_before_retry(unsigned seconds) { sleep(seconds); }

int run_watch_loop(RetryWait wait) {
  const int inotify_fd = inotify_init();
  if (inotify_fd < 0) {
    const int err = errno;
    kmsg_printf(3, "<3>cobalt: failed to intiialize inotify instance: %s\n", strerror(err));
    return -err;
  }

  WatchAction action = WatchAction::COPY;
  alignas(struct inotify_event) char events[EVENT_BUFFER];
  for (;;) {
    if (action == WatchAction::CHECK && still_copied_list()) action = WatchAction::NONE;
    if (action != WatchAction::NONE) {
      const int rc = watch_and_copy(inotify_fd, wait);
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
    action = take_events(events, static_cast<size_t>(n), &list_watch);
  }
}
