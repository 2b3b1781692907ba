// The event loop: the listener, every connection's socket, the streams'
// process descriptors and SIGCHLD, all in one epoll set; then each turn the
// output is sent and connections that broke the protocol are closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "../guest_note.h"
#include "restart.h"
#include "state.h"

namespace adbd {

using guest::note;

namespace {

struct Owner {
  Role role;
  int conn;
  uint32_t stream;
  uint32_t events = 0;  // 0: out of the epoll set (so no hang-up keeps waking it)
};

int epoll_fd = -1;
Options opts;
std::map<int, Connection> connections;
std::unordered_map<int, Owner> owners;
struct ChildOf {
  int conn;
  uint32_t stream;
};
std::unordered_map<pid_t, ChildOf> children;
int restart_conn = -1;

long now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec;
}

int listen_on(const Options& o) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(o.port);
  if (inet_pton(AF_INET, o.address.c_str(), &a.sin_addr) != 1) {
    note("adbd: %s is not an IPv4 address", o.address.c_str());
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    note("adbd: cannot listen on %s:%u: %s", o.address.c_str(), unsigned(o.port), strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  note("adbd: listening on %s:%u", o.address.c_str(), unsigned(ntohs(a.sin_port)));
  return fd;
}

void accept_all(int listener) {
  for (;;) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    char addr[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, addr, sizeof addr);
    const std::string peer = std::string(addr) + ":" + std::to_string(ntohs(a.sin_port));
    if (connections.size() >= MAX_CONNECTIONS) {
      note("%s: refused, %zu connections already", peer.c_str(), connections.size());
      close(fd);
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each OKAY at once
    Connection& c = connections[fd];
    c.fd = fd;
    c.peer = peer;
    c.deadline = now_seconds() + HANDSHAKE_SECONDS;
    watch(fd, Role::connection, fd, 0, EPOLLIN);
    note("%s: new connection", peer.c_str());
  }
}

void reap() {
  int status = 0;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    auto it = children.find(pid);
    if (it == children.end()) continue;  // a stream already gone, or an orphan given to process 1
    const ChildOf of = it->second;
    children.erase(it);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    auto c = connections.find(of.conn);
    if (c != connections.end() && !c->second.dead) on_child_exit(c->second, of.stream, code);
  }
}

void flush(Connection& c) {
  while (!c.out.empty()) {
    const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno != EAGAIN) {
        note("%s: cannot send: %s", c.peer.c_str(), strerror(errno));
        c.dead = true;
      }
      return;
    }
  }
}

void end_of_turn() {
  const long now = now_seconds();
  std::vector<int> dead;
  for (auto& [fd, c] : connections) {
    if (!c.dead && c.deadline && now >= c.deadline) {
      note("%s: no CNXN within %d s: connection closed", c.peer.c_str(), HANDSHAKE_SECONDS);
      c.dead = true;
    }
    if (!c.dead) flush(c);
    if (c.dead) {
      dead.push_back(fd);
      continue;
    }
    c.reading = c.out.size() < OUT_LIMIT;
    watch(fd, Role::connection, fd, 0, (c.reading ? uint32_t(EPOLLIN) : 0) | (c.out.empty() ? 0 : uint32_t(EPOLLOUT)));
  }
  for (int fd : dead) {
    Connection& c = connections[fd];
    close_streams(c);
    unwatch(fd);
    connections.erase(fd);
  }
}

// The reboot: stream's close goes out first, as far as the host takes it.
void restart_now() {
  auto it = connections.find(restart_conn);
  restart_conn = -1;
  if (it != connections.end()) {
    Connection& c = it->second;
    for (int i = 0; i < 20 && !c.out.empty() && !c.dead; ++i) {
      pollfd p{c.fd, POLLOUT, 0};
      poll(&p, 1, 100);
      flush(c);
    }
  }
  note("adbd: restarting");
  if (request_restart() != 0) note("adbd: the restart was refused: %s", strerror(errno));
}

}  // namespace

const Options& options() { return opts; }

void watch(int fd, Role role, int conn, uint32_t stream, uint32_t events) {
  auto [it, fresh] = owners.try_emplace(fd, Owner{role, conn, stream});
  Owner& o = it->second;
  o.role = role;
  o.conn = conn;
  o.stream = stream;
  if (!fresh && o.events == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (events == 0) {
    if (o.events != 0) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  } else if (o.events == 0) {
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  } else {
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev);
  }
  o.events = events;
}

void unwatch(int fd) {
  auto it = owners.find(fd);
  if (it != owners.end()) {
    if (it->second.events != 0) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    owners.erase(it);
  }
  close(fd);
}

void reap_note(pid_t pid, uint32_t stream, int conn) { children[pid] = {conn, stream}; }
void forget_child(pid_t pid) { children.erase(pid); }
void schedule_restart(int conn) { restart_conn = conn; }

int serve(const Options& o) {
  opts = o;
  signal(SIGPIPE, SIG_IGN);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  const int signals = signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  const int listener = listen_on(o);
  if (signals < 0 || epoll_fd < 0 || listener < 0) return -1;
  watch(listener, Role::listener, -1, 0, EPOLLIN);
  watch(signals, Role::signals, -1, 0, EPOLLIN);
  std::vector<epoll_event> events(64);
  for (;;) {
    const int n = epoll_wait(epoll_fd, events.data(), int(events.size()), 1000);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      const uint32_t ev = events[i].events;
      auto it = owners.find(fd);
      if (it == owners.end()) continue;  // closed earlier in this turn
      const Owner o = it->second;
      if (o.role == Role::listener) {
        accept_all(fd);
        continue;
      }
      if (o.role == Role::signals) {
        signalfd_siginfo info;
        while (read(fd, &info, sizeof info) == sizeof info) {
        }
        reap();
        continue;
      }
      auto c = connections.find(o.conn);
      if (c == connections.end() || c->second.dead) continue;
      if (o.role == Role::connection) {
        if (ev & EPOLLIN) {
          on_input(c->second);
        } else if (ev & (EPOLLHUP | EPOLLERR)) {
          c->second.dead = true;
        }
        if (ev & EPOLLOUT) flush(c->second);
        continue;
      }
      on_child_event(c->second, o.stream, o.role, ev);
    }
    end_of_turn();
    if (restart_conn >= 0) restart_now();
  }
}

}  // namespace adbd
