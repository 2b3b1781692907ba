// System properties through the platform's own tools. A static phone build
// cannot use the platform C library's property calls, and getprop/setprop
// exist on every device. The tools are started with a fixed argument
// vector: no shell and no search path sees the key or the value.
#include "device/property.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/safe_text.h"

extern char** environ;

namespace {

constexpr const char GETPROP[] = "/system/bin/getprop";
constexpr const char SETPROP[] = "/system/bin/setprop";
constexpr size_t KEY_MAX = 32;

// The wait status of a spawned tool; false (errno set) when it cannot be
// had. Only async-signal-safe calls: the interrupt handler waits here too.
bool wait_child(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Exit code of a spawned tool, or -1 when it could not be run or died.
int wait_tool(pid_t pid) {
  int status = 0;
  if (!wait_child(pid, &status)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Says why the tool gave no answer: without the line, a missing or denied
// getprop would pass for an unset property.
int getprop_failed(const char* why) {
  fprintf(stderr, "Fail to run %s: %s\n", GETPROP, why);
  return -1;
}

// Runs getprop KEY and keeps at most PROP_VALUE_MAX-1 characters of its
// first output line. An unset key reads as ""; -1 with a line on standard
// error when the tool could not be run or did not end normally.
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
  size_t len = 0;
  char chunk[256];
  for (;;) {  // read to the end so the tool never blocks on a full pipe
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
  if (!wait_child(pid, &status)) {
    value[0] = '\0';
    return getprop_failed(strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    value[0] = '\0';
    char why[32];
    if (WIFSIGNALED(status)) {
      snprintf(why, sizeof why, "killed by signal %d", WTERMSIG(status));
    } else {
      snprintf(why, sizeof why, "exit status %d", WEXITSTATUS(status));
    }
    return getprop_failed(why);
  }
  char* newline = strchr(value, '\n');
  if (newline) *newline = '\0';
  return static_cast<int>(strlen(value));
}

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
  if (strlen(key) >= KEY_MAX || strlen(value) >= PROP_VALUE_MAX) return -1;
  char* const argv[] = {const_cast<char*>("setprop"), const_cast<char*>(key), const_cast<char*>(value), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, SETPROP, nullptr, nullptr, argv, environ) != 0) return -1;
  return wait_tool(pid) == 0 ? 0 : -1;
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

// Says on standard error why the handler's setprop did not do its work:
// without the line a phone left without thermal control would look fine.
void say_setprop_failed(const char* why, int number) {
  char line[96];
  size_t len = append_text(line, sizeof line, 0, "Fail to run ");
  len = append_text(line, sizeof line, len, SETPROP);
  len = append_text(line, sizeof line, len, ": ");
  len = append_text(line, sizeof line, len, why);
  if (number >= 0) len = append_decimal(line, sizeof line, len, number);
  len = append_text(line, sizeof line, len, "\n");
  write_all(STDERR_FILENO, line, len);
}

}  // namespace

int set_property_in_handler(const char* key, const char* value) {
  if (strlen(key) >= KEY_MAX || strlen(value) >= PROP_VALUE_MAX) return -1;
  char* const argv[] = {const_cast<char*>("setprop"), const_cast<char*>(key), const_cast<char*>(value), nullptr};
  const pid_t pid = fork_in_handler();
  if (pid < 0) {
    say_setprop_failed("no child process", -1);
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
  if (!wait_child(pid, &status)) {
    say_setprop_failed("no wait status", -1);
    return -1;
  }
  if (WIFSIGNALED(status)) {
    say_setprop_failed("killed by signal ", WTERMSIG(status));
    return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    say_setprop_failed("exit status ", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return -1;
  }
  return 0;
}
