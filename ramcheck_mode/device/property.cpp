// System properties through the platform's own tools. A static phone build
// cannot use the platform C library's property calls, and getprop/setprop
// exist on every device. The tools are started with a fixed argument
// vector: no shell and no search path sees the key or the value.
#include "device/property.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/safe_text.h"
#include "log/run_log.h"

extern char** environ;

int property_tool_limit_ms = PROPERTY_TOOL_LIMIT_MS;

namespace {

constexpr const char GETPROP[] = "/system/bin/getprop";
constexpr const char SETPROP[] = "/system/bin/setprop";
constexpr size_t KEY_MAX = 32;

// Async-signal-safe, like everything the handler's setprop uses below.
int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum class ToolEnd { ENDED, NO_STATUS, TIMED_OUT };

// The tool's wait status once it ends, or, past the deadline, once it has
// been killed (TIMED_OUT). NO_STATUS (errno set) when it cannot be had.
ToolEnd wait_tool_until(pid_t pid, int64_t deadline_ms, int* status) {
  long step_us = 500;  // a tool that answers at once costs no more than that
  for (;;) {
    const pid_t got = waitpid(pid, status, WNOHANG);
    if (got == pid) return ToolEnd::ENDED;
    if (got < 0 && errno != EINTR) return ToolEnd::NO_STATUS;
    if (now_ms() >= deadline_ms) {
      kill(pid, SIGKILL);
      while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
      }
      return ToolEnd::TIMED_OUT;
    }
    const struct timespec step = {0, step_us * 1000};
    nanosleep(&step, nullptr);
    if (step_us < 20 * 1000) step_us *= 2;
  }
}

// Why a tool gave no answer, as the failure line says it: "exit status 3",
// "killed by signal 9", "no answer in 5000 ms, killed", or the empty text
// for a tool that did its work. Async-signal-safe.
size_t why_tool_failed(char* out, size_t cap, ToolEnd end, int status) {
  out[0] = '\0';
  switch (end) {
    case ToolEnd::TIMED_OUT: {
      size_t len = append_text(out, cap, 0, "no answer in ");
      len = append_decimal(out, cap, len, property_tool_limit_ms);
      return append_text(out, cap, len, " ms, killed");
    }
    case ToolEnd::NO_STATUS:
      return append_text(out, cap, 0, "no wait status");
    case ToolEnd::ENDED:
      break;
  }
  if (WIFSIGNALED(status))
    return append_decimal(out, cap, append_text(out, cap, 0, "killed by signal "), WTERMSIG(status));
  if (!WIFEXITED(status)) return append_text(out, cap, 0, "no exit status");
  if (WEXITSTATUS(status) == 0) return 0;
  return append_decimal(out, cap, append_text(out, cap, 0, "exit status "), WEXITSTATUS(status));
}

// Says why the tool gave no answer: without the line, a missing or denied
// getprop would pass for an unset property.
int getprop_failed(const char* why) {
  fprintf(stderr, "Fail to run %s: %s\n", GETPROP, why);
  return -1;
}

// Runs getprop KEY and keeps at most PROP_VALUE_MAX-1 characters of its
// first output line. An unset key reads as ""; -1 with a line on standard
// error when the tool could not be run, did not end normally or in time.
int platform_get(const char* key, char* value) {
  value[0] = '\0';
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return getprop_failed(strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  char* const argv[] = {const_cast<char*>("getprop"), const_cast<char*>(key), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, GETPROP, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return getprop_failed(strerror(rc));
  }
  const int64_t deadline = now_ms() + property_tool_limit_ms;
  size_t len = 0;
  char chunk[256];
  for (;;) {  // read to the end so the tool never blocks on a full pipe
    struct pollfd p = {fds[0], POLLIN, 0};
    const int64_t left = deadline - now_ms();
    if (left <= 0) break;
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t keep = static_cast<size_t>(n);
    if (keep > PROP_VALUE_MAX - 1 - len) keep = PROP_VALUE_MAX - 1 - len;
    memcpy(value + len, chunk, keep);
    len += keep;
  }
  close(fds[0]);
  value[len] = '\0';
  int status = 0;
  const ToolEnd end = wait_tool_until(pid, deadline, &status);
  char why[48];
  if (end == ToolEnd::NO_STATUS) snprintf(why, sizeof why, "%s", strerror(errno));
  if (end == ToolEnd::NO_STATUS || why_tool_failed(why, sizeof why, end, status) > 0) {
    value[0] = '\0';
    return getprop_failed(why);
  }
  char* newline = strchr(value, '\n');
  if (newline) *newline = '\0';
  return static_cast<int>(strlen(value));
}

// "Fail to run /system/bin/setprop: ctl.start thermal-engine: exit status 3"
// on standard error and in the log: without it a phone left without its
// thermal service would look fine. The main thread logs through the stream
// while it is open; the handler, and the end after the log's close, append
// to the run's own log with plain writes.
void say_setprop_failed(const char* key, const char* value, const char* why, bool in_handler) {
  char line[192];
  size_t len = 0;
  for (const char* part : {"Fail to run ", SETPROP, ": ", key, " ", value, ": ", why})
    len = append_text(line, sizeof line, len, part);
  if (!in_handler && log_file != nullptr) {
    fprintf(stderr, "%s\n", line);
    log_line(line);
    return;
  }
  len = append_text(line, sizeof line, len, "\n");
  write_all(STDERR_FILENO, line, len);
  const int fd = log_append_fd();
  if (fd >= 0 && write_all(fd, line, len)) fsync(fd);
}

// The tool's end, said when it is a failure; 0 or -1.
int setprop_result(const char* key, const char* value, ToolEnd end, int status, bool in_handler) {
  char why[48];
  if (why_tool_failed(why, sizeof why, end, status) == 0) return 0;
  say_setprop_failed(key, value, why, in_handler);
  return -1;
}

bool fits(const char* key, const char* value) { return strlen(key) < KEY_MAX && strlen(value) < PROP_VALUE_MAX; }

}  // namespace

int get_property(const char* key, char* value, const char* dflt) {
  int len = platform_get(key, value);
  if (len > 0 || dflt == nullptr) return len;
  size_t n = strnlen(dflt, PROP_VALUE_MAX - 1);
  memcpy(value, dflt, n);
  value[n] = '\0';
  return len < 0 ? -1 : static_cast<int>(n);
}

int set_property(const char* key, const char* value) {
  if (!fits(key, value)) return -1;
  char* const argv[] = {const_cast<char*>("setprop"), const_cast<char*>(key), const_cast<char*>(value), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, SETPROP, nullptr, nullptr, argv, environ);
  if (rc != 0) {
    say_setprop_failed(key, value, strerror(rc), false);
    return -1;
  }
  int status = 0;
  const ToolEnd end = wait_tool_until(pid, now_ms() + property_tool_limit_ms, &status);
  return setprop_result(key, value, end, status, false);
}

namespace {

// glibc's _Fork is its async-signal-safe fork. A C library without it (an
// older platform tree's) gets the bare system call; the child then calls
// nothing that trusts the library's per-thread state.
pid_t fork_in_handler() {
#if defined(__GLIBC__)
  return _Fork();
#else
  return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#endif
}

}  // namespace

int set_property_in_handler(const char* key, const char* value) {
  if (!fits(key, value)) return -1;
  char* const argv[] = {const_cast<char*>("setprop"), const_cast<char*>(key), const_cast<char*>(value), nullptr};
  const pid_t pid = fork_in_handler();
  if (pid < 0) {
    say_setprop_failed(key, value, "no child process", true);
    return -1;
  }
  if (pid == 0) {
    // A second Ctrl-C, a hang-up or a stop sent to the whole group must not
    // end the tool before it has handed thermal control back. Ignored
    // signals stay ignored across execve; then the program's blocked
    // signals are unblocked, which the tool should not inherit.
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP}) sigaction(sig, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(SETPROP, argv, environ);
    _exit(127);
  }
  int status = 0;
  const ToolEnd end = wait_tool_until(pid, now_ms() + property_tool_limit_ms, &status);
  return setprop_result(key, value, end, status, true);
}
