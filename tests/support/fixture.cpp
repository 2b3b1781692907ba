/*
 * Builds the surroundings a test needs: files at chosen paths, captured output of a descriptor,
 * and child processes that can crash or be killed without taking the test runner along. The child
 * runs share one fork helper and return a wait status for the W* macros, or a negative number when
 * the run itself failed. Pending stdio output is flushed before each fork and redirection, so no
 * text is written twice or ends up in the wrong place.
 */
#include "fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fixture {

bool write_file(const std::string& path, const std::string& content) {
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

// A missing file and an empty one both give an empty string; use exists to tell them apart.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return !ec;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

Capture::Capture(int fd) : fd_(fd) {
  // Text printed earlier must leave the buffers now, or it would end up in the capture.
  fflush(nullptr);
  char tmpl[] = "/tmp/capture.XXXXXX";
  int tmp = mkstemp(tmpl);
  path_ = tmpl;
  saved_ = dup(fd_);
  dup2(tmp, fd_);
  close(tmp);
}

Capture::~Capture() { stop(); }

std::string Capture::stop() {
  // The destructor calls stop again, and by then saved_ is closed. Only the first call returns the
  // text.
  if (stopped_) return {};
  stopped_ = true;
  fflush(nullptr);
  dup2(saved_, fd_);
  close(saved_);
  std::string text = read_file(path_);
  unlink(path_.c_str());
  return text;
}

namespace {

// The child runs fn and exits with its result; -1 when it cannot be made.
pid_t start_child(int (*fn)(void*), void* arg) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = fn(arg);
    fflush(nullptr);
    // Skips the exit handlers inherited from the test runner, which is why the flush before it is
    // explicit.
    _exit(rc);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

int run_in_child(int (*fn)(void*), void* arg) {
  const pid_t pid = start_child(fn, arg);
  return pid < 0 ? -1 : wait_status(pid);
}

// Polls every 10 ms, so 2 seconds means up to 200 polls. A child that is still running is then
// killed and reaped, and the result is -2.
int run_in_child_within(int (*fn)(void*), void* arg, int seconds) {
  const pid_t pid = start_child(fn, arg);
  if (pid < 0) return -1;
  int status = 0;
  for (int waited_ms = 0; waited_ms < seconds * 1000; waited_ms += 10) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return -1;
    usleep(10 * 1000);
  }
  kill(pid, SIGKILL);
  wait_status(pid);
  return -2;
}

// A failed check in the child marks only the child's copy of the test state, so the exit code
// carries it back.
void check_in_child(const std::function<void()>& body) {
  int status = run_in_child(
      [](void* p) -> int {
        (*static_cast<const std::function<void()>*>(p))();
        return testing::Test::HasFailure() ? 1 : 0;
      },
      const_cast<std::function<void()>*>(&body));
  EXPECT_EQ(status, 0) << "the child's checks failed";
}

namespace {
struct NsCall {
  int (*fn)(void*);
  void* arg;
};

int become_namespace_init(void* p) {
  auto* call = static_cast<NsCall*>(p);
  // Only children forked after this call enter the new namespace, hence the second fork below.
  if (unshare(CLONE_NEWPID) != 0) return 120;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return 121;
  if (pid == 0) {
    // Never go on unless this really is the first process of a new PID
    // namespace: only there does a restart request stay harmless.
    if (getpid() != 1) _exit(122);
    int rc = call->fn(call->arg);
    fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Hand the inner status through: a signal as 128+N, an exit as its code.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
}  // namespace

int run_as_namespace_init(int (*fn)(void*), void* arg) {
  NsCall call = {fn, arg};
  // Unsharing in a child keeps the test runner's own later children out of the namespace.
  int status = run_in_child(become_namespace_init, &call);
  if (!WIFEXITED(status)) return -1;
  // Signal 9 inside arrives as 137 and becomes 9 again; exit code 3 becomes 768, which WEXITSTATUS
  // reads as 3. So fn must not return 120 to 122 or anything above 128.
  int code = WEXITSTATUS(status);
  if (code >= 120 && code <= 122) return -1;
  // Rebuild a wait status the caller can inspect with the W* macros.
  if (code > 128) return code - 128;  // terminated by signal code-128
  return code << 8;                   // exited normally
}

bool in_sandbox() {
  struct stat st;
  // Both the marker file and the variable are required.
  return stat("/.ramcheck-sandbox", &st) == 0 && getenv("RAMCHECK_SANDBOX_PID1") != nullptr;
}

}  // namespace fixture
