// The interrupt handler's own note in the log, the handler called as the
// first process of a nested PID namespace (where its restart request ends
// that process with SIGHUP): what it refuses to write to, where it writes
// before the log is open, and that nothing of the workers follows it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/lifecycle.h"
#include "core/run_state.h"
#include "engine/failure_report.h"
#include "fixture.h"
#include "log/run_log.h"
#include "loop/run_outcome.h"
#include "planted_log.h"

namespace {

const std::string LOG = "/cache/ramcheck.log";
const std::string FALLBACK = "/data/local/tmp/ramcheck.log";
const std::string NOTE = "Ramcheck Interrupted - SIG=0xf\n\n";

// A handler that waits for ever fails the test instead of hanging it: the
// first process of a namespace ignores a SIGALRM left at its default.
void hang_guard() {
  signal(SIGALRM, [](int) { _exit(77); });
  alarm(5);
}

int terminate_now(void*) {
  hang_guard();
  interrupt_handler(SIGTERM);
  return 0;  // not reached
}

// The handler ended as it should: by its restart request.
void expect_restart(int status) {
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP)
      << "status " << status << (WIFEXITED(status) && WEXITSTATUS(status) == 77 ? ": the handler hung" : "");
}

void fresh_places(bool cache) {
  fixture::remove_tree("/cache");
  if (cache) fixture::make_dirs("/cache");
  fixture::remove_tree("/data/local/tmp");
  fixture::make_dirs("/data/local/tmp");
}

// A link or FIFO planted at the log's path during a run: the handler's own
// open refuses it as the log's does, and goes on to its ending.
TEST(InterruptLog, LinkOrFifoAtTheLogPathIsLeftAlone) {
  using namespace planted_log;
  for (const PlantedCase& planted : PLANTED) {
    SCOPED_TRACE(planted.name);
    fresh_places(true);
    const int reader = plant(planted.kind, LOG);
    fixture::Capture out(STDOUT_FILENO);
    const int status = fixture::run_as_namespace_init(terminate_now, nullptr);
    EXPECT_EQ(out.stop(), NOTE) << "the console has the note all the same";
    expect_restart(status);
    expect_untouched(planted.kind, LOG, reader);
  }
}

// The log moved away mid-run and another file, or a link, put at its path:
// the note and the result line go into the log the run was writing, and
// nothing to what is at the path now.
const std::string MOVED = "/cache/moved.log";

int interrupt_after_the_log_moved(void* arg) {
  const planted_log::Planted* kind = static_cast<const planted_log::Planted*>(arg);
  hang_guard();
  if (log_open() != 0 || log_line("the run's line") != 0) return 1;
  post_run_line = [](bool, const char*) {};
  test_status = TEST_STATUS_INITIAL;
  test_status.cycles = 1;
  test_status.max_cycles = 2;
  test_status.memsize = 36;
  run_started();
  if (rename(LOG.c_str(), MOVED.c_str()) != 0) return 2;
  if (kind) {
    planted_log::plant(*kind, LOG);
  } else {
    fixture::write_file(LOG, "");  // a new, empty file
  }
  interrupt_handler(SIGTERM);
  return 0;
}

TEST(InterruptLog, NoteGoesToTheRunsOwnLogNotToWhatIsAtItsPathNow) {
  using namespace planted_log;
  const Planted symlink_kind = Planted::SYMLINK;
  const struct {
    const char* name;
    const Planted* kind;
  } cases[] = {{"a new file at the path", nullptr}, {"a link at the path", &symlink_kind}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_places(true);
    fixture::Capture out(STDOUT_FILENO);
    expect_restart(fixture::run_as_namespace_init(interrupt_after_the_log_moved, const_cast<Planted*>(c.kind)));
    out.stop();
    EXPECT_EQ(fixture::read_file(MOVED),
              "the run's line\n" + NOTE + "Test INCOMPLETE: 1 of 2 cycles, errcnt=0, 36 MB, interrupted by SIGTERM\n");
    if (c.kind) {
      expect_untouched(*c.kind, LOG, -1);
    } else {
      EXPECT_EQ(fixture::read_file(LOG), "");
    }
  }
}

// A signal before the log is open: the note goes where the log would.
TEST(InterruptLog, EarlySignalFollowsTheLogsChoice) {
  struct {
    const char* name;
    bool cache;
    const char* cache_options;  // a tmpfs of its own at /cache
    std::string path;
  } cases[] = {{"writable /cache", true, nullptr, LOG},
               {"no /cache", false, nullptr, FALLBACK},
               {"/cache without an inode for the log", true, "nr_inodes=1", FALLBACK}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_places(c.cache);
    if (c.cache_options) {
      ASSERT_EQ(mount("small-cache", "/cache", "tmpfs", 0, c.cache_options), 0) << strerror(errno);
    }
    fixture::Capture out(STDOUT_FILENO);
    expect_restart(fixture::run_as_namespace_init(terminate_now, nullptr));
    out.stop();
    EXPECT_EQ(fixture::read_file(c.path), NOTE);
    if (c.cache_options) umount2("/cache", MNT_DETACH);
  }
  fresh_places(true);
}

// The workers' failure reports while the handler ends: none may land in
// the log after the note. A slow storage sync holds the handler between
// its note and its restart request.
uint32_t wrong_word(uintptr_t) { return 0x55555545; }
void report_one() { report_word_failure(WordFailure::FILL, "ddr_specific_value_test", 0x1000, wrong_word, 0x55555555); }

int slow_sync(int fd) {
  usleep(50 * 1000);
  return fsync(fd);
}

enum class Writer {
  REPORTING,          // a worker goes on reporting
  INSIDE_SLOW_WRITE,  // a worker is inside a log write that takes a while
  HANDLER_INSIDE,     // the handler took its signal on a worker inside its own log write
};

void* keep_reporting(void*) {
  for (;;) {
    report_one();
    usleep(100);
  }
  return nullptr;
}

// Log streams whose write stands for the storage, line-buffered as the log
// is: a slow one, and one on whose write the handler runs.
FILE* log_stream_writing_with(ssize_t (*write_fn)(void*, const char*, size_t)) {
  FILE* f = fopencookie(nullptr, "w", {nullptr, write_fn, nullptr, nullptr});
  if (f) setvbuf(f, nullptr, _IOLBF, BUFSIZ);
  return f;
}
std::atomic<bool> writing{false};
ssize_t slow_log_write(void*, const char* buf, size_t n) {
  writing = true;
  usleep(100 * 1000);
  return write(fileno(log_file), buf, n);
}
ssize_t write_then_interrupt(void*, const char*, size_t) {
  interrupt_handler(SIGTERM);
  return -1;
}

void* report_once(void*) {
  report_one();
  for (;;) pause();
  return nullptr;
}

int end_while_reporting(void* arg) {
  const Writer writer = *static_cast<const Writer*>(arg);
  hang_guard();
  if (log_open() != 0) return 1;
  pagemap_fd = open("/dev/zero", O_RDONLY);  // lookups that find no frame, quietly
  interrupt_calls.sync_file = slow_sync;
  report_stream = log_file;
  pthread_t worker;
  switch (writer) {
    case Writer::REPORTING:
      if (pthread_create(&worker, nullptr, keep_reporting, nullptr) != 0) return 3;
      while (fixture::read_file(LOG).find("fill failure") == std::string::npos) usleep(1000);
      break;
    case Writer::INSIDE_SLOW_WRITE:
      report_stream = log_stream_writing_with(slow_log_write);
      if (pthread_create(&worker, nullptr, report_once, nullptr) != 0) return 3;
      while (!writing) usleep(1000);
      break;
    case Writer::HANDLER_INSIDE:
      report_stream = log_stream_writing_with(write_then_interrupt);
      report_one();
      return 2;  // not reached
  }
  interrupt_handler(SIGTERM);
  return 4;  // not reached
}

TEST(InterruptLog, NoteIsTheLastOfTheRunsLines) {
  struct {
    const char* name;
    Writer writer;
    bool line_before_note;  // the worker's line is in the log, before the note
  } cases[] = {{"a worker goes on reporting", Writer::REPORTING, true},
               {"a worker inside a slow log write", Writer::INSIDE_SLOW_WRITE, true},
               {"the handler runs inside a worker's log write", Writer::HANDLER_INSIDE, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_places(true);
    fixture::Capture out(STDOUT_FILENO);
    const int status = fixture::run_as_namespace_init(end_while_reporting, const_cast<Writer*>(&c.writer));
    out.stop();
    expect_restart(status);
    const std::string log = fixture::read_file(LOG);
    const size_t note = log.find(NOTE);
    ASSERT_NE(note, std::string::npos) << log;
    EXPECT_EQ(log.find("fill failure") < note, c.line_before_note) << log.substr(0, note);
    EXPECT_EQ(log.find("failure", note), std::string::npos) << "a failure line after the note:\n" << log.substr(note);
  }
}

}  // namespace
