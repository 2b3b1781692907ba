// The test log on the cache partition, or in /data/local/tmp on phones
// without a writable one: the run's memory across the restart that may end
// it. It is only ever appended to, and every line is handed to
// the kernel as soon as it is complete (line buffering), so a crash or a
// kill loses nothing already written; lines that must survive a power loss
// or a restart are followed by a sync. Every write is checked: a log that
// lost lines must not let the run read as passed.
#include "log/run_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

FILE* log_file = nullptr;

namespace {

constexpr const char CACHE_DIR[] = "/cache";
constexpr const char CACHE_LOG_PATH[] = "/cache/ramcheck.log";
// Persistent, and writable by root before and after boot.
constexpr const char FALLBACK_LOG_PATH[] = "/data/local/tmp/ramcheck.log";
constexpr const char LIMIT_TEXT[] = "Log limit reached: failure lines of this run are no longer logged";

// Set by log_open, read by the interrupt handler; null before.
std::atomic<const char*> chosen_log_path{nullptr};
// The run's log for plain writes: a descriptor of its own, so that closing
// the stream leaves it open. -1 until log_open, or the first plain write.
std::atomic<int> append_fd{-1};

// This run's account of its log, kept by whichever thread writes.
std::atomic<int> first_write_error{0};     // errno of the first failed write; 0: none
std::atomic<bool> failure_unshown{false};  // said on the console, not yet on the screen
std::atomic<bool> limit_said{false};
std::atomic<uint64_t> run_bytes{0};

// The interrupt handler closes the gate. Writers inside it hold a slot with
// their kernel thread id, so the handler can wait for them but not for its
// own thread (no thread_local: emulated TLS may allocate in the handler).
// More slots than the program has threads (the main one and 8 workers).
std::atomic<bool> writes_stopped{false};
constexpr int WRITER_SLOTS = 16;
std::atomic<pid_t> writer_tids[WRITER_SLOTS];
// Long enough for a write to storage that is merely slow, short enough that
// a stuck one cannot hold back the handing back of thermal control.
constexpr int STOP_WAIT_MS = 500;

static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free && std::atomic<const char*>::is_always_lock_free,
              "the interrupt handler reads these");

struct WriteGate {
  WriteGate() {
    const pid_t tid = current_tid();
    for (int i = 0; i < WRITER_SLOTS && slot < 0; ++i) {
      pid_t none = 0;
      if (writer_tids[i].compare_exchange_strong(none, tid)) slot = i;
    }
    open = !writes_stopped.load();
  }
  ~WriteGate() {
    if (slot >= 0) writer_tids[slot].store(0);
  }
  int slot = -1;
  bool open = false;
};

// Another thread is inside a log write.
bool others_writing(pid_t self) {
  for (const auto& t : writer_tids) {
    const pid_t tid = t.load();
    if (tid != 0 && tid != self) return true;
  }
  return false;
}

// A/B phones have no cache partition, and on some it is mounted read-only.
bool cache_writable() {
  struct stat st;
  if (stat(CACHE_DIR, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return access(CACHE_DIR, W_OK | X_OK) == 0;
}

// The log on /cache, unless /cache cannot take it: not writable, or, for a
// log not there yet, out of inodes or space to create one. Plain system
// calls: the interrupt path makes the same choice.
int open_at_choice(const char** path) {
  if (cache_writable()) {
    *path = CACHE_LOG_PATH;
    const int fd = open_log_fd(CACHE_LOG_PATH);
    if (fd >= 0 || (errno != ENOSPC && errno != EDQUOT)) return fd;
  }
  *path = FALLBACK_LOG_PATH;
  return open_log_fd(FALLBACK_LOG_PATH);
}

// The first failure of the run is said on the console at once, by whichever
// thread met it; the main thread shows it on the screen and logs it.
void note_write_failure(int err) {
  if (err == 0) err = EIO;
  int none = 0;
  if (!first_write_error.compare_exchange_strong(none, err)) return;
  printf("Log write failed: %s\n", strerror(err));
  failure_unshown.store(true);
}

// One write into a log stream, checked, unless the gate is closed: text as
// it is (with a newline), or fmt with ap. flush: now, not when the stream's
// buffering would (the log is line-buffered: at each newline).
int write_checked(FILE* f, bool flush, const char* text, bool newline, const char* fmt = nullptr,
                  va_list* ap = nullptr) {
  WriteGate gate;
  if (!gate.open) return -1;
  clearerr(f);
  errno = 0;
  long n;
  if (fmt) {
    n = vfprintf(f, fmt, *ap);
  } else {
    n = fputs(text, f) < 0 ? -1 : static_cast<long>(strlen(text));
    if (n >= 0 && newline) n = fputc('\n', f) == EOF ? -1 : n + 1;
  }
  const bool flushed = !flush || fflush(f) == 0;
  if (n < 0 || !flushed || ferror(f)) {
    note_write_failure(errno);
    return -1;
  }
  run_bytes.fetch_add(static_cast<uint64_t>(n));
  return 0;
}

// On the main thread: a failure a worker met goes on the screen, and into
// the log whole, should it take lines again.
void show_write_failure() {
  if (!failure_unshown.exchange(false)) return;
  char text[96];
  snprintf(text, sizeof text, "Log write failed: %s", strerror(first_write_error.load()));
  show_log_failure(text);
  if (log_file) write_checked(log_file, true, text, true);
}

}  // namespace

const char* log_path() {
  const char* chosen = chosen_log_path.load();
  if (chosen) return chosen;
  return cache_writable() ? CACHE_LOG_PATH : FALLBACK_LOG_PATH;
}

int open_log_fd(const char* path) {
  // Whoever can write the log's directory could plant a link to any file
  // for root to append to and make world-readable, or a FIFO whose open
  // would wait for ever: only a regular file is opened, and the checks are
  // made again on what was opened, before its first write or mode change.
  struct stat st;
  if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
    return -1;
  }
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // A hard link is another name for a file that may be anyone's.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    close(fd);
    errno = S_ISREG(st.st_mode) ? EMLINK : EINVAL;
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  (void)fchmod(fd, 0644);
  return fd;
}

int open_log_at_choice() {
  const char* chosen = chosen_log_path.load();
  if (chosen) return open_log_fd(chosen);
  const char* path = CACHE_LOG_PATH;
  return open_at_choice(&path);
}

int log_append_fd() {
  int fd = append_fd.load();
  if (fd >= 0) return fd;
  fd = open_log_at_choice();
  if (fd < 0) return -1;
  int none = -1;
  if (append_fd.compare_exchange_strong(none, fd)) return fd;
  close(fd);  // another thread was first
  return none;
}

void log_start_run() {
  first_write_error.store(0);
  failure_unshown.store(false);
  limit_said.store(false);
  run_bytes.store(0);
  writes_stopped.store(false);
}

int log_open() {
  if (log_file != nullptr) return 0;
  log_start_run();

  const char* path = CACHE_LOG_PATH;
  const int fd = open_at_choice(&path);
  if (path == FALLBACK_LOG_PATH) printf("log_open: no writable %s, log file: %s\n", CACHE_DIR, path);
  FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    printf("Fail to open log file: %s\n", path);
    return -1;
  }
  // Each line goes to the kernel when it ends: a killed or crashed run keeps
  // every line it finished.
  setvbuf(f, nullptr, _IOLBF, BUFSIZ);
  log_file = f;
  chosen_log_path.store(path);
  const int old = append_fd.exchange(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (old >= 0) close(old);
  return 0;
}

void log_close() {
  if (log_file == nullptr) return;
  errno = 0;
  if (fclose(log_file) != 0) note_write_failure(errno);
  log_file = nullptr;
  sync();
}

int log_line(const char* text) {
  if (log_file == nullptr) return -1;
  const int rc = write_checked(log_file, true, text, true);
  show_write_failure();  // this line's failure, or one a worker met
  // A sync only saves what the kernel already has: after the flush.
  sync();
  return rc;
}

int log_printf(FILE* stream, const char* format, ...) {
  if (stream == nullptr) return 0;
  va_list ap;
  va_start(ap, format);
  const int rc = write_checked(stream, false, nullptr, false, format, &ap);
  va_end(ap);
  return rc;
}

int log_flush(FILE* stream) {
  if (stream == nullptr) return 0;
  show_write_failure();
  return write_checked(stream, true, "", false);
}

int log_failure_line(FILE* stream, const char* text) {
  if (stream == nullptr) return 0;
  if (run_bytes.load() >= LOG_RUN_LIMIT_BYTES) {
    if (!limit_said.exchange(true)) {
      printf("%s\n", LIMIT_TEXT);
      write_checked(stream, true, LIMIT_TEXT, true);  // synced with the failed pass
    }
    return -1;
  }
  return write_checked(stream, false, text, false);
}

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool log_write_failed() { return first_write_error.load() != 0; }

void stop_log_writes() {
  writes_stopped.store(true);
  const pid_t self = current_tid();
  const struct timespec step = {0, 1000 * 1000};
  for (int waited = 0; waited < STOP_WAIT_MS && others_writing(self); ++waited) nanosleep(&step, nullptr);
}
