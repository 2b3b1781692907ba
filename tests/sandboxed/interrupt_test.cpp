// The interruption path: message on the console, the note appended to the
// log, then the restart request (a nested PID namespace turns it into
// SIGHUP of that namespace's first process).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "fixture.h"
#include "lifecycle.h"
#include "test_log.h"

namespace {

int interrupt_with(void* sig) {
  interrupt_handler(*static_cast<int*>(sig));
  return 0;  // not reached: the handler never returns
}

TEST(Interrupt, NoteOnConsoleAndLogThenRestart) {
  struct {
    int sig;
    const char* line;
  } cases[] = {{SIGTERM, "Ramcheck Interrupted - SIG=0xf\n"},
               {SIGSEGV, "Ramcheck Interrupted - SIG=0xb\n"},
               {SIGINT, "Ramcheck Interrupted - SIG=0x2\n"}};
  fixture::make_dirs("/cache");
  for (auto c : cases) {
    fixture::write_file("/cache/ramcheck.log", "earlier run\n");
    fixture::Capture out(STDOUT_FILENO);
    int status = fixture::run_as_namespace_init(interrupt_with, &c.sig);
    std::string console = out.stop();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGHUP);  // the restart request
    EXPECT_EQ(console, std::string(c.line) + "\n");
    EXPECT_EQ(fixture::read_file("/cache/ramcheck.log"), "earlier run\n" + std::string(c.line) + "\n");
  }
}

TEST(Interrupt, CreatesAMissingLog) {
  fixture::remove_tree("/cache/ramcheck.log");
  int sig = SIGABRT;
  fixture::Capture out(STDOUT_FILENO);
  fixture::run_as_namespace_init(interrupt_with, &sig);
  out.stop();
  EXPECT_EQ(fixture::read_file("/cache/ramcheck.log"), "Ramcheck Interrupted - SIG=0x6\n\n");
}

// The line must be on storage before the restart: the stand-ins see which
// file was synced, and the restart ends the child with 0 only if that was
// the log, already holding the line.
struct stat synced;
bool log_synced = false;
int record_sync(int fd) {
  log_synced = fstat(fd, &synced) == 0;
  return fsync(fd);
}
void check_synced_then_exit() {
  struct stat log;
  const bool same = log_synced && stat(log_path(), &log) == 0 && log.st_ino == synced.st_ino &&
                    log.st_dev == synced.st_dev &&
                    fixture::read_file(log_path()) == "Ramcheck Interrupted - SIG=0xf\n\n";
  _exit(same ? 0 : 1);
}

TEST(Interrupt, LogIsSyncedBeforeTheRestart) {
  fixture::remove_tree("/cache/ramcheck.log");
  interrupt_calls = {record_sync, check_synced_then_exit};
  int sig = SIGTERM;
  fixture::Capture out(STDOUT_FILENO);
  const int status = fixture::run_in_child(interrupt_with, &sig);
  out.stop();
  interrupt_calls = INTERRUPT_SYSTEM_CALLS;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the restart came without the log synced";
}

// Without a writable /cache the note goes where log_open put the log.
TEST(Interrupt, FollowsTheFallbackLog) {
  fixture::remove_tree("/cache");
  fixture::make_dirs("/data/local/tmp");
  fixture::write_file("/data/local/tmp/ramcheck.log", "earlier run\n");
  fixture::Capture out(STDOUT_FILENO);
  int status = fixture::run_as_namespace_init(
      [](void*) -> int {
        if (log_open() != 0) return 1;
        interrupt_handler(SIGTERM);
        return 0;
      },
      nullptr);
  out.stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
  EXPECT_EQ(fixture::read_file("/data/local/tmp/ramcheck.log"), "earlier run\nRamcheck Interrupted - SIG=0xf\n\n");
  fixture::make_dirs("/cache");
}

// Which signals end the run through the handler, in a child, since the
// dispositions are the process's: a hang-up ignored by the starter (nohup)
// stays ignored, so a detached run outlives the adb session; a terminate
// ignored the same way does not.
struct Disposition {
  const char* what;
  int sig;
  bool ignored_at_start;
  void (*after)(int);
};

int disposition_after_install(void* arg) {
  const Disposition& d = *static_cast<const Disposition*>(arg);
  signal(d.sig, d.ignored_at_start ? SIG_IGN : SIG_DFL);
  install_interrupt_handler(1);
  struct sigaction now;
  if (sigaction(d.sig, nullptr, &now) != 0) return 2;
  return now.sa_handler == d.after ? 0 : 1;
}

TEST(Interrupt, HandlerTakesTheSignalsButAHangUpNohupIgnores) {
  Disposition cases[] = {
      {"hang-up", SIGHUP, false, interrupt_handler},
      {"hang-up under nohup", SIGHUP, true, SIG_IGN},
      {"terminate, even when ignored at start", SIGTERM, true, interrupt_handler},
      {"Ctrl-C", SIGINT, false, interrupt_handler},
      {"crash", SIGSEGV, false, interrupt_handler},
      {"closed console pipe", SIGPIPE, false, SIG_IGN},
  };
  for (Disposition& c : cases) {
    SCOPED_TRACE(c.what);
    const int status = fixture::run_in_child(disposition_after_install, &c);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
