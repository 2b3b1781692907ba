#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace adbd {

namespace {

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

int make_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC); }

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void become(const char* shell, char* const argv[], char* const envp[], int in, int out, int err,
                         const char* tty) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  setsid();
  if (tty) {
    const int fd = open(tty, O_RDWR);  // the session's controlling terminal
    if (fd < 0) _exit(126);
    ioctl(fd, TIOCSCTTY, 0);
    in = out = err = fd;
  }
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (chdir("/") != 0) _exit(126);
  execve(shell, argv, envp);
  _exit(127);
}

}  // namespace

const char* default_shell() { return access("/system/bin/sh", X_OK) == 0 ? "/system/bin/sh" : "/bin/sh"; }

int spawn_child(const Service& service, const char* shell, ChildFds& out) {
  std::string term = "TERM=" + (service.term.empty() ? std::string("dumb") : service.term);
  std::string path = "PATH=/system/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  std::string home = "HOME=/";
  char* envp[] = {path.data(), home.data(), term.data(), nullptr};
  std::string command = service.command;
  char sh[] = "sh", dash_c[] = "-c";
  char* with_command[] = {sh, dash_c, command.data(), nullptr};
  char* reading[] = {sh, nullptr};
  char* const* argv = service.command.empty() ? reading : with_command;

  int in[2] = {-1, -1}, o[2] = {-1, -1}, e[2] = {-1, -1};
  int master = -1;
  char tty[64] = {};
  if (service.pty) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, tty, sizeof tty) != 0) {
      close_all({master});
      return -1;
    }
  } else if (make_pipe(in) != 0 || make_pipe(o) != 0 || (service.v2 && make_pipe(e) != 0)) {
    const int saved = errno;
    close_all({in[0], in[1], o[0], o[1], e[0], e[1]});
    errno = saved;
    return -1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    const int saved = errno;
    close_all({master, in[0], in[1], o[0], o[1], e[0], e[1]});
    errno = saved;
    return -1;
  }
  if (pid == 0) {
    become(shell, argv, envp, in[0], o[1], e[1] >= 0 ? e[1] : o[1], service.pty ? tty : nullptr);
  }
  out = {};
  out.pid = pid;
  if (service.pty) {
    out.out = master;
    out.in = fcntl(master, F_DUPFD_CLOEXEC, 0);
  } else {
    close_all({in[0], o[1], e[1]});
    out.in = in[1];
    out.out = o[0];
    out.err = e[0];
  }
  for (int fd : {out.in, out.out, out.err}) {
    if (fd >= 0) set_nonblocking(fd);
  }
  return 0;
}

}  // namespace adbd
