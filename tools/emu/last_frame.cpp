// The emulated phone's keeper of the program's last frame, run inside the
// guest in place of the program:
//
//   last_frame REQUEST_DIR LOG_FILE PROGRAM [ARGS...]
//
// becomes PROGRAM (same pid, same descriptors) under a seccomp filter that
// stops it at the three calls after which its last frame is gone from the
// screen: releasing a mode-setting framebuffer (the CRTC goes dark at
// once), ending the process (the kernel releases the display) and asking
// for a restart. A detached supervisor asks the host for a screen dump
// through a request file in the shared folder, waits for the host's
// acknowledgement, then lets the call go on unchanged. The host's periodic
// dumps alone miss a frame drawn less than one period before the end. At
// the program's exit the note also gives its oom_adj, which a program that
// refused its argument must have left alone. Request files carry the
// program's pid, so that several programs run one after another in a boot
// never take each other's acknowledgements.
// Without seccomp the program runs all the same, unwatched.
#include <drm/drm.h>
#include <drm/drm_mode.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "guest_note.h"

namespace {

// The calls watched, by their numbers for 64-bit and for 32-bit ARM
// programs (the armhf build runs on the same kernel).
constexpr unsigned IOCTL_A64 = 29, EXIT_GROUP_A64 = 94, REBOOT_A64 = 142;
constexpr unsigned IOCTL_ARM = 54, EXIT_GROUP_ARM = 248, REBOOT_ARM = 88;
constexpr int ACK_WAIT_MS = 10000;

using guest::log_file;
using guest::note;
using guest::sleep_ms;

constexpr sock_filter load(uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
constexpr sock_filter jump_if(uint32_t value, uint8_t jt, uint8_t jf) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, jt, jf);
}
constexpr sock_filter ret(uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }

constexpr uint32_t ARCH = offsetof(seccomp_data, arch);
constexpr uint32_t NR = offsetof(seccomp_data, nr);
constexpr uint32_t REQUEST = offsetof(seccomp_data, args) + sizeof(uint64_t);  // args[1], low half
constexpr uint32_t RMFB = DRM_IOCTL_MODE_RMFB;

// Jumps count the instructions skipped. NOTIFY and ALLOW are the last two.
constexpr sock_filter FILTER[] = {
    load(ARCH),                         // 0
    jump_if(AUDIT_ARCH_AARCH64, 0, 5),  // 1: else 7
    load(NR),                           // 2
    jump_if(IOCTL_A64, 9, 0),           // 3: 13
    jump_if(EXIT_GROUP_A64, 10, 0),     // 4: 15 notify
    jump_if(REBOOT_A64, 9, 0),          // 5: 15 notify
    ret(SECCOMP_RET_ALLOW),             // 6
    jump_if(AUDIT_ARCH_ARM, 0, 9),      // 7: else 17 allow
    load(NR),                           // 8
    jump_if(IOCTL_ARM, 3, 0),           // 9: 13
    jump_if(EXIT_GROUP_ARM, 4, 0),      // 10: 15 notify
    jump_if(REBOOT_ARM, 3, 0),          // 11: 15 notify
    ret(SECCOMP_RET_ALLOW),             // 12
    load(REQUEST),                      // 13
    jump_if(RMFB, 0, 1),                // 14: else 16 allow
    ret(SECCOMP_RET_USER_NOTIF),        // 15
    ret(SECCOMP_RET_ALLOW),             // 16
    ret(SECCOMP_RET_ALLOW),             // 17
};

const char* call_name(const seccomp_data& d) {
  const bool a64 = d.arch == AUDIT_ARCH_AARCH64;
  if (d.nr == static_cast<int>(a64 ? IOCTL_A64 : IOCTL_ARM)) return "display release";
  if (d.nr == static_cast<int>(a64 ? REBOOT_A64 : REBOOT_ARM)) return "restart";
  return "exit";
}

// Asks the host for a screen dump and waits for its acknowledgement.
bool ask_dump(const char* dir, pid_t program, int serial) {
  char req[512], ack[512], tmp[512];
  const int pid = static_cast<int>(program);
  snprintf(tmp, sizeof tmp, "%s/.req-frame-%d-%03d", dir, pid, serial);
  snprintf(req, sizeof req, "%s/req-frame-%d-%03d", dir, pid, serial);
  snprintf(ack, sizeof ack, "%s/ack-frame-%d-%03d", dir, pid, serial);
  FILE* f = fopen(tmp, "w");
  if (!f) return false;
  fprintf(f, "screendump last frame\n");
  fclose(f);
  rename(tmp, req);
  for (int waited = 0; waited < ACK_WAIT_MS; waited += 20, sleep_ms(20)) {
    struct stat st {};
    if (stat(ack, &st) == 0) return true;
  }
  return false;
}

// The program's /proc/PID/oom_adj as text, or "?".
void read_oom_adj(pid_t program, char* out, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/oom_adj", static_cast<int>(program));
  snprintf(out, size, "?");
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t n = read(fd, out, size - 1);
  close(fd);
  if (n <= 0) {
    snprintf(out, size, "?");
    return;
  }
  out[n] = '\0';
  out[strcspn(out, "\n")] = '\0';
}

// Whether thread TID belongs to the program (the interrupt handler may end
// the process from any of its threads).
bool of_program(pid_t program, pid_t tid) {
  if (tid == program) return true;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task/%d", static_cast<int>(program), static_cast<int>(tid));
  return access(path, F_OK) == 0;
}

// Answers every stop until the program and all its children are gone
// (the listener then hangs up). A call left unanswered would hang it, and
// one answered after the supervisor died would fail, so this loop never
// gives up. Only the program's own calls are worth a dump: its children
// (the shell behind a property change) inherit the filter and merely go on.
void supervise(int listener, pid_t program, const char* dir) {
  int serial = 0;
  for (;;) {
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) continue;
    if (p.revents & (POLLHUP | POLLNVAL)) break;
    seccomp_notif n{};
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &n) < 0) {
      if (errno != EINTR && errno != ENOENT) sleep_ms(10);
      continue;
    }
    if (of_program(program, static_cast<pid_t>(n.pid))) {
      const char* call = call_name(n.data);
      const bool ok = ask_dump(dir, program, ++serial);
      if (strcmp(call, "exit") == 0) {
        char adj[32];
        read_oom_adj(program, adj, sizeof adj);
        note("%s: %s; oom_adj %s", call, ok ? "screen dumped" : "the host did not answer", adj);
      } else {
        note("%s: %s", call, ok ? "screen dumped" : "the host did not answer");
      }
    }
    seccomp_notif_resp r{};
    r.id = n.id;
    r.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    // ENOENT: the call was abandoned (a signal); nothing to answer.
    (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &r);
  }
  note("program gone, supervisor ends");
}

int send_fd(int sock, int fd) {
  char byte = 0;
  iovec io = {&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return sendmsg(sock, &m, 0) == 1 ? 0 : -1;
}

int receive_fd(int sock) {
  char byte = 0;
  iovec io = {&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  if (recvmsg(sock, &m, 0) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

// Forks the supervisor, detached (a grandchild, so the program never sees
// a child it did not start), which waits for the listener on SOCK.
void start_supervisor(int sock, int other_end, pid_t program, const char* dir) {
  const pid_t child = fork();
  if (child == 0) {
    if (fork() != 0) _exit(0);
    close(other_end);
    setsid();
    signal(SIGHUP, SIG_IGN);
    const int listener = receive_fd(sock);
    close(sock);
    if (listener < 0) {
      note("no listener: the program runs unwatched");
      _exit(0);
    }
    supervise(listener, program, dir);
    _exit(0);
  }
  if (child > 0) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// Made by tools/pylib/emulib/guest.py in the guest's initramfs.
constexpr char GUEST_MARK[] = "/.ramcheck-emu-guest";

int install_filter() {
  sock_fprog prog = {static_cast<unsigned short>(sizeof FILTER / sizeof FILTER[0]), const_cast<sock_filter*>(FILTER)};
  // Root may install a filter as it is; otherwise no-new-privileges first.
  int fd = static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
  if (fd < 0 && errno == EACCES && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
    fd = static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s REQUEST_DIR LOG_FILE PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  // The program may end by restarting the machine it runs on: only inside
  // the emulated phone's guest, whose initramfs holds this file.
  if (access(GUEST_MARK, F_OK) != 0) {
    fprintf(stderr, "last_frame: no %s, so not inside the emulated phone's guest: %s not started\n", GUEST_MARK,
            argv[3]);
    return 2;
  }
  if (FILE* f = fopen(argv[2], "a")) {
    log_file = f;
    fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
    start_supervisor(sv[1], sv[0], getpid(), argv[1]);
    close(sv[1]);
    const int listener = install_filter();
    if (listener < 0) {
      note("seccomp refused (%s): the program runs unwatched", strerror(errno));
    } else if (send_fd(sv[0], listener) < 0) {
      // Unanswered, the filter would fail the program's own exit.
      note("cannot hand the listener over (%s): the program does not run", strerror(errno));
      return 126;
    } else {
      note("watching %s (pid %d)", argv[3], static_cast<int>(getpid()));
    }
    if (listener >= 0) close(listener);
    close(sv[0]);
  }
  execv(argv[3], argv + 3);
  note("cannot run %s: %s", argv[3], strerror(errno));
  return 127;
}
