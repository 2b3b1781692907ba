// The interruption path: message on the console, the note appended to the
// log, then the restart request (a nested PID namespace turns it into
// SIGHUP of that namespace's first process).
#include <gtest/gtest.h>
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

}  // namespace
