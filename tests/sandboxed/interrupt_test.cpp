// The interruption path: message on the console, the note appended to the
// log with the result line of a run in progress, then the restart request
// (a nested PID namespace turns it into SIGHUP of that namespace's first
// process), or thermal control back where there is no restart.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "app/lifecycle.h"
#include "core/run_state.h"
#include "fixture.h"
#include "log/run_log.h"
#include "loop/run_outcome.h"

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
int check_synced_then_exit() {
  struct stat log;
  const bool same = log_synced && stat(log_path(), &log) == 0 && log.st_ino == synced.st_ino &&
                    log.st_dev == synced.st_dev &&
                    fixture::read_file(log_path()) == "Ramcheck Interrupted - SIG=0xf\n\n";
  _exit(same ? 0 : 1);
}

TEST(Interrupt, LogIsSyncedBeforeTheRestart) {
  fixture::remove_tree("/cache/ramcheck.log");
  interrupt_calls = {record_sync, check_synced_then_exit, write};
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
      // Every other signal whose default action ends the process: left at
      // it, a run would end with thermal control off and no note.
      {"quit, ignored at start as a shell's background child has it", SIGQUIT, true, interrupt_handler},
      {"user signal", SIGUSR1, false, interrupt_handler},
      {"bad system call", SIGSYS, false, interrupt_handler},
      {"file size limit", SIGXFSZ, false, interrupt_handler},
      {"profiling timer", SIGPROF, false, interrupt_handler},
      {"lowest real-time signal", SIGRTMIN, false, interrupt_handler},
      {"highest real-time signal", SIGRTMAX, false, interrupt_handler},
  };
  for (Disposition& c : cases) {
    SCOPED_TRACE(c.what);
    const int status = fixture::run_in_child(disposition_after_install, &c);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A run in progress gets its result line right after the note, on the
// console and in the log; a run that has already said how it ended, or no
// run at all, gets none.
struct ResultCase {
  int sig;
  TestStatus status;
  bool already_ended;
  const char* line;
};

int interrupt_a_run(void* arg) {
  const ResultCase& c = *static_cast<const ResultCase*>(arg);
  post_run_line = [](bool, const char*) {};
  test_status = c.status;
  run_started();
  if (c.already_ended) run_ended(false);
  interrupt_handler(c.sig);
  return 0;
}

TEST(Interrupt, ResultLineOfTheRunInProgress) {
  auto status = [](int32_t cycles, int32_t max, int32_t errcnt, int32_t memsize) {
    TestStatus s = TEST_STATUS_INITIAL;
    s.cycles = cycles;
    s.max_cycles = max;
    s.errcnt = errcnt;
    s.memsize = memsize;
    return s;
  };
  const ResultCase cases[] = {
      {SIGTERM, status(3, 20, 0, 840), false,
       "Test INCOMPLETE: 3 of 20 cycles, errcnt=0, 840 MB, interrupted by SIGTERM\n"},
      {SIGTERM, status(3, 20, 2, 840), false,
       "Test FAILED: 3 of 20 cycles, errcnt=2, 840 MB, interrupted by SIGTERM\n"},
      {SIGSEGV, status(3, 20, 0, 840), false, "Test FAILED: 3 of 20 cycles, errcnt=0, 840 MB, crashed by SIGSEGV\n"},
      {SIGBUS, status(5, 0, 0, 72), false, "Test FAILED: 5 cycles (no limit), errcnt=0, 72 MB, crashed by SIGBUS\n"},
      {SIGINT, status(0, 2, 0, 0), false, "Test INCOMPLETE: 0 of 2 cycles, errcnt=0, 0 MB, interrupted by SIGINT\n"},
      {40, status(1, 0, 0, 36), false, "Test INCOMPLETE: 1 cycles (no limit), errcnt=0, 36 MB, interrupted by SIG40\n"},
      {SIGTERM, status(2, 2, 0, 36), true, ""},
  };
  fixture::make_dirs("/cache");
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.line);
    fixture::write_file("/cache/ramcheck.log", "");
    fixture::Capture out(STDOUT_FILENO);
    const int status_of_child = fixture::run_as_namespace_init(interrupt_a_run, const_cast<ResultCase*>(&c));
    const std::string console = out.stop();
    EXPECT_TRUE(WIFSIGNALED(status_of_child) && WTERMSIG(status_of_child) == SIGHUP) << status_of_child;
    char note[64];
    snprintf(note, sizeof note, "Ramcheck Interrupted - SIG=0x%x\n\n", c.sig);
    EXPECT_EQ(fixture::read_file("/cache/ramcheck.log"), note + std::string(c.line));
    EXPECT_EQ(console, note + std::string(c.line));
  }
}

const std::string CORE_CONTROL = "/sys/module/msm_thermal/core_control/enabled";
const std::string REQUESTS = "/data/fake-android/requests";

// The platform as the handler finds it mid-run: core control off, and the
// platform's setprop recording what it is asked.
void platform_mid_run() {
  fixture::make_dirs("/cache");
  fixture::write_file("/cache/ramcheck.log", "");
  fixture::write_file(CORE_CONTROL, "0");
  fixture::remove_tree("/data/fake-android");
  fixture::make_dirs("/data/fake-android");
  const std::string to = "/system/bin/setprop";
  fixture::write_file(to, fixture::read_file(std::string(PROJECT_DIR) + "/tools/fake-android/setprop"));
  chmod(to.c_str(), 0755);
}

int refused_restart() {
  errno = EPERM;
  return -1;
}
int no_restart_expected() { _exit(99); }

// An unbooted phone whose restart the kernel refuses: said on the console
// and in the log, thermal control handed back, the signal's number as the
// exit status.
TEST(Interrupt, RefusedRestartHandsThermalControlBack) {
  platform_mid_run();
  fixture::Capture out(STDOUT_FILENO);
  const int status = fixture::run_in_child_within(
      [](void*) -> int {
        install_interrupt_handler(0);
        note_platform_changed();
        interrupt_calls = {fsync, refused_restart, write};
        interrupt_handler(SIGTERM);
        return 100;
      },
      nullptr, 20);
  const std::string console = out.stop();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), SIGTERM);
  const std::string lines = "Ramcheck Interrupted - SIG=0xf\n\nRestart request failed: Operation not permitted\n";
  EXPECT_EQ(console, lines);
  EXPECT_EQ(fixture::read_file("/cache/ramcheck.log"), lines);
  EXPECT_EQ(fixture::read_file(CORE_CONTROL), "1");
  EXPECT_EQ(fixture::read_file(REQUESTS), "set ctl.start thermal-engine\n");
}

// A second handled signal on the thread that is ending the program: a
// SIGTERM waits, a fault (or a crash signal raised there) comes back to the
// handler, which goes on with the ending. Neither may kill the process with
// thermal control still off, nor leave it waiting for ever.
int (*sync_stand_in)(int fd);

int ending_through_the_installed_handler(void*) {
  install_interrupt_handler(1);
  note_platform_changed();
  interrupt_calls = {sync_stand_in, no_restart_expected, write};
  raise(SIGTERM);  // with the handler's own mask and flags
  return 100;
}

TEST(Interrupt, SecondSignalDuringTheEndingStillEndsIt) {
  struct {
    const char* what;
    int (*sync_file)(int);
  } cases[] = {
      {"a fault",
       [](int) -> int {
         // A page that may not be touched: a real SIGSEGV, and no undefined
         // behaviour a sanitizer would stop at first.
         void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         *static_cast<volatile int*>(page) = 1;
         return 0;
       }},
      {"SIGSEGV raised", [](int) -> int { return raise(SIGSEGV); }},
      {"a second SIGTERM",
       [](int fd) -> int {
         raise(SIGTERM);
         return fsync(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer runs the handler for a fault inside its own, where a
    // second fault kills the process: not the program's own signal set-up.
    if (c.sync_file == cases[0].sync_file) continue;
#endif
    platform_mid_run();
    sync_stand_in = c.sync_file;
    fixture::Capture out(STDOUT_FILENO);
    const int status = fixture::run_in_child_within(ending_through_the_installed_handler, nullptr, 10);
    out.stop();
    ASSERT_NE(status, -2) << "the ending hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == SIGTERM)
        << (WIFSIGNALED(status) ? "ended by signal " : "wait status ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : status);
    EXPECT_EQ(fixture::read_file("/cache/ramcheck.log"), "Ramcheck Interrupted - SIG=0xf\n\n");
    EXPECT_EQ(fixture::read_file(CORE_CONTROL), "1");
    EXPECT_EQ(fixture::read_file(REQUESTS), "set ctl.start thermal-engine\n");
  }
}

// A second Ctrl-C while the handler is inside a step: while writing the
// note to a slow log device, while the log is synced, while it waits for a
// slow property tool. The step is not abandoned: the note and the result
// line are whole, the sync done, thermal control handed back, and the exit
// status is the first signal's.
bool signalled_once = false;
void second_signal_once() {
  if (signalled_once) return;
  signalled_once = true;
  raise(SIGINT);
}
ssize_t write_half_then_signal(int fd, const void* buf, size_t len) {
  if (signalled_once || len < 2) return write(fd, buf, len);
  const ssize_t n = write(fd, buf, len / 2);
  second_signal_once();
  return n;
}
const std::string SYNCED = "/cache/synced";
int signal_then_sync(int fd) {
  second_signal_once();
  const int rc = fsync(fd);
  fixture::write_file(SYNCED, "synced");
  return rc;
}
int just_sync(int fd) {
  fixture::write_file(SYNCED, "synced");
  return fsync(fd);
}

int second_signal_inside_a_step(void* arg) {
  interrupt_calls = *static_cast<InterruptCalls*>(arg);
  post_run_line = [](bool, const char*) {};
  test_status = TEST_STATUS_INITIAL;
  test_status.cycles = 3;
  test_status.max_cycles = 20;
  test_status.memsize = 840;
  run_started();
  install_interrupt_handler(1);
  note_platform_changed();
  raise(SIGTERM);
  return 100;
}

TEST(Interrupt, SecondSignalInsideAStepDoesNotCutIt) {
  struct {
    const char* what;
    InterruptCalls calls;
    const char* setprop;  // the property tool's first lines, before it records the request
  } cases[] = {
      {"writing the note to a slow log device", {just_sync, no_restart_expected, write_half_then_signal}, ""},
      {"syncing the log", {signal_then_sync, no_restart_expected, write}, ""},
      {"waiting for a slow property tool", {just_sync, no_restart_expected, write}, "kill -s INT $PPID\nsleep 0.3\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform_mid_run();
    fixture::remove_tree(SYNCED);
    fixture::write_file("/system/bin/setprop",
                        "#!/bin/sh\n" + std::string(c.setprop) + "echo \"set $1 $2\" >> " + REQUESTS + "\n");
    fixture::Capture out(STDOUT_FILENO);
    const int status = fixture::run_in_child_within(second_signal_inside_a_step, &c.calls, 10);
    out.stop();
    ASSERT_NE(status, -2) << "the ending hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == SIGTERM) << status;
    EXPECT_EQ(fixture::read_file("/cache/ramcheck.log"),
              "Ramcheck Interrupted - SIG=0xf\n\nTest INCOMPLETE: 3 of 20 cycles, errcnt=0, 840 MB, interrupted by "
              "SIGTERM\n");
    EXPECT_EQ(fixture::read_file(SYNCED), "synced");
    EXPECT_EQ(fixture::read_file(CORE_CONTROL), "1");
    EXPECT_EQ(fixture::read_file(REQUESTS), "set ctl.start thermal-engine\n");
  }
}

}  // namespace
