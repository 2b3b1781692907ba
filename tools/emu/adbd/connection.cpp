// One connection's messages: the handshake (or the AUTH that is never
// accepted), the streams it opens, their data both ways with one WRTE in
// flight per stream, and their end. Input that breaks the protocol closes
// this connection only.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "../guest_note.h"
#include "banner.h"
#include "restart.h"
#include "shell_packet.h"
#include "state.h"

namespace adbd {

using guest::note;

namespace {

constexpr char ALREADY_ROOT[] = "adbd is already running as root\n";
constexpr char NO_RESTART[] = "reboot: refused, neither in the emulated phone's guest nor in the sandbox\n";

// One read of a process's output, before it becomes a WRTE's payload.
std::array<char, MAX_PAYLOAD> scratch;

void send_message(Connection& c, Command cmd, uint32_t arg0, uint32_t arg1, std::string_view payload = {}) {
  append_message(c.out, cmd, arg0, arg1, payload);
}

void fail_connection(Connection& c, const char* why) {
  if (!c.dead) note("%s: %s: connection closed", c.peer.c_str(), why);
  c.dead = true;
}

void send_auth_token(Connection& c) {
  char token[20];
  if (getrandom(token, sizeof token, 0) != sizeof token) {
    for (char& b : token) b = char(rand());
  }
  send_message(c, Command::AUTH, AUTH_TOKEN, 0, std::string_view(token, sizeof token));
}

void close_fd(int& fd) {
  if (fd >= 0) unwatch(fd);
  fd = -1;
}

void release(Stream& s) {
  ChildState& ch = s.child;
  close_fd(ch.fds.in);
  close_fd(ch.fds.out);
  close_fd(ch.fds.err);
  if (ch.fds.pid > 0 && !ch.exited) {
    forget_child(ch.fds.pid);
    kill(-ch.fds.pid, SIGHUP);  // the whole session: the stream is gone
  }
  sync_abort(s);
}

void destroy(Connection& c, Stream& s) {
  release(s);
  c.streams.erase(s.local);
}

Stream* find(Connection& c, uint32_t local, uint32_t remote) {
  auto it = c.streams.find(local);
  if (it == c.streams.end() || it->second.remote != remote) return nullptr;
  return &it->second;
}

void child_interest(Connection& c, Stream& s) {
  const ChildFds& f = s.child.fds;
  const uint32_t read = !s.awaiting && s.out.empty() && !s.finish ? uint32_t(EPOLLIN) : 0;
  if (f.out >= 0) watch(f.out, Role::child_out, c.fd, s.local, read);
  if (f.err >= 0) watch(f.err, Role::child_err, c.fd, s.local, read);
  if (f.in >= 0) watch(f.in, Role::child_in, c.fd, s.local, s.child.in_pending.empty() ? 0 : uint32_t(EPOLLOUT));
}

// Reads the process's output when a WRTE may go; after its exit, what is
// left in its pipes, then the exit status (shell_v2) and the end.
void pump_child(Connection& c, Stream& s) {
  ChildState& ch = s.child;
  if (!s.awaiting && s.out.empty() && !s.finish) {
    const size_t head = ch.v2 ? SHELL_HEAD : 0;
    const size_t room = std::min<size_t>(c.max_send - head, scratch.size());
    int* order[2] = {&ch.fds.out, &ch.fds.err};
    if (ch.err_next) std::swap(order[0], order[1]);
    for (int* fd : order) {
      if (*fd < 0) continue;
      const ssize_t n = read(*fd, scratch.data(), room);
      if (n > 0) {
        const std::string_view data(scratch.data(), size_t(n));
        if (ch.v2) {
          append_shell_packet(s.out, fd == &ch.fds.err ? ShellId::err : ShellId::out, data);
        } else {
          s.out.append(data);
        }
        ch.err_next = fd == &ch.fds.out;
        break;
      }
      // EIO: a terminal whose other side is closed.
      if (n == 0 || (errno != EAGAIN && errno != EINTR) || ch.exited) close_fd(*fd);
    }
  }
  if (ch.exited && ch.fds.out < 0 && ch.fds.err < 0 && !s.finish && !s.awaiting && s.out.empty()) {
    if (ch.v2) {
      const char status = char(ch.status);
      append_shell_packet(s.out, ShellId::exit, std::string_view(&status, 1));
    }
    close_fd(ch.fds.in);
    s.finish = true;
  }
}

// What the host sent for the process's standard input; the host's WRTE is
// acknowledged once all of it is written.
void write_input(Connection& c, Stream& s) {
  ChildState& ch = s.child;
  while (!ch.in_pending.empty() && ch.fds.in >= 0) {
    const ssize_t n = write(ch.fds.in, ch.in_pending.data(), ch.in_pending.size());
    if (n > 0) {
      ch.in_pending.erase(0, size_t(n));
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else if (n < 0 && errno != EINTR) {
      close_fd(ch.fds.in);  // the process no longer reads it
    }
  }
  if (ch.fds.in < 0) ch.in_pending.clear();
  if (ch.in_pending.empty()) {
    if (ch.close_in && !ch.pty) close_fd(ch.fds.in);
    if (s.okay_owed) send_okay(c, s);
  }
}

void take_child_data(Connection& c, Stream& s, std::string_view data) {
  ChildState& ch = s.child;
  if (!ch.v2) {
    ch.in_pending.append(data);
  } else {
    ch.packets.append(data);
    size_t at = 0;
    ShellPacket p;
    for (;;) {
      const ShellRead r = read_shell_packet(std::string_view(ch.packets).substr(at), MAX_PAYLOAD, p);
      if (r == ShellRead::need_more) break;
      if (r == ShellRead::bad) {
        fail_connection(c, "malformed shell packet");
        return;
      }
      at += p.size;
      if (p.id == ShellId::in) {
        ch.in_pending.append(p.data);
      } else if (p.id == ShellId::close_in) {
        ch.close_in = true;
      } else if (p.id == ShellId::window_size && ch.pty && ch.fds.in >= 0) {
        WindowSize w;
        if (parse_window_size(p.data, w)) {
          winsize ws{w.rows, w.cols, w.xpixels, w.ypixels};
          ioctl(ch.fds.in, TIOCSWINSZ, &ws);
        }
      }
    }
    ch.packets.erase(0, at);
  }
  s.okay_owed = true;
  write_input(c, s);
}

void start_child(Connection& c, Stream& s, const Service& svc) {
  s.kind = StreamKind::child;
  s.child.v2 = svc.v2;
  s.child.pty = svc.pty;
  const char* shell = options().shell.empty() ? default_shell() : options().shell.c_str();
  if (spawn_child(svc, shell, s.child.fds) != 0) {
    note("%s: cannot start %s%s: %s", c.peer.c_str(), shell, svc.pty ? " under a terminal" : "", strerror(errno));
    send_message(c, Command::CLSE, 0, s.remote);
    c.streams.erase(s.local);
    return;
  }
  reap_note(s.child.fds.pid, s.local, c.fd);
  send_message(c, Command::OKAY, s.local, s.remote);
  progress(c, s);
}

void open_stream(Connection& c, uint32_t remote, std::string_view text) {
  Service svc;
  if (!parse_service(text, svc) || c.streams.size() >= MAX_STREAMS) {
    send_message(c, Command::CLSE, 0, remote);
    return;
  }
  uint32_t id = c.next_id;
  while (id == 0 || c.streams.count(id)) ++id;
  c.next_id = id + 1;
  Stream& s = c.streams[id];
  s.local = id;
  s.remote = remote;
  switch (svc.kind) {
    case ServiceKind::shell:
    case ServiceKind::exec:
      start_child(c, s, svc);
      return;
    case ServiceKind::sync:
      s.kind = StreamKind::sync;
      break;
    case ServiceKind::root:
      s.out = ALREADY_ROOT;
      s.finish = true;
      break;
    case ServiceKind::reboot:
      if (current_place() == Place::elsewhere) {
        s.out = NO_RESTART;
      } else {
        note("%s: restart asked for (\"%s\")", c.peer.c_str(), svc.argument.c_str());
        s.kind = StreamKind::reboot;
        schedule_restart(c.fd);
      }
      s.finish = true;
      break;
  }
  send_message(c, Command::OKAY, s.local, s.remote);
  progress(c, s);
}

void on_cnxn(Connection& c, const Header& h, std::string_view banner) {
  if (h.arg1 < MIN_PEER_PAYLOAD) {
    fail_connection(c, "the host's messages would be too short");
    return;
  }
  close_streams(c);  // a second CNXN starts the connection over
  c.max_send = std::min(h.arg1, MAX_PAYLOAD);
  c.deadline = 0;
  if (options().auth_never) {
    note("%s: asked for authentication (never accepted)", c.peer.c_str());
    send_auth_token(c);
    return;
  }
  const size_t cut = std::min(banner.find('\0'), std::min<size_t>(banner.size(), 200));
  note("%s: connected (%.*s)", c.peer.c_str(), int(cut), banner.data());
  c.online = true;
  send_message(c, Command::CNXN, VERSION, MAX_PAYLOAD, device_banner(options().props));
}

void on_auth(Connection& c, const Header& h) {
  if (!options().auth_never || c.max_send == 0) {
    fail_connection(c, "unexpected AUTH");
  } else if (h.arg0 == AUTH_SIGNATURE) {
    send_auth_token(c);  // no signature is accepted: ask again
  } else if (h.arg0 == AUTH_RSAPUBLICKEY) {
    note("%s: offered its public key: not accepted", c.peer.c_str());
  } else {
    fail_connection(c, "unknown AUTH type");
  }
}

const char* command_name(Command cmd) {
  switch (cmd) {
    case Command::CNXN:
      return "CNXN";
    case Command::AUTH:
      return "AUTH";
    case Command::OPEN:
      return "OPEN";
    case Command::OKAY:
      return "OKAY";
    case Command::WRTE:
      return "WRTE";
    case Command::CLSE:
      return "CLSE";
  }
  return "?";
}

void on_message(Connection& c, const Header& h, std::string_view payload) {
  if (h.command == Command::CNXN) return on_cnxn(c, h, payload);
  if (h.command == Command::AUTH) return on_auth(c, h);
  if (!c.online) {
    char why[64];
    snprintf(why, sizeof why, "%s before the connection was made", command_name(h.command));
    return fail_connection(c, why);
  }
  switch (h.command) {
    case Command::OPEN:
      if (h.arg0 == 0) return fail_connection(c, "OPEN without the host's stream id");
      return open_stream(c, h.arg0, payload);
    case Command::OKAY:
      // The host's own id first, ours second.
      if (Stream* s = find(c, h.arg1, h.arg0); s && s->awaiting) {
        s->awaiting = false;
        progress(c, *s);
      }
      return;
    case Command::WRTE:
      if (Stream* s = find(c, h.arg1, h.arg0)) {
        if (s->okay_owed) return fail_connection(c, "WRTE before the last one was acknowledged");
        if (s->kind == StreamKind::child) {
          take_child_data(c, *s, payload);
        } else if (s->kind == StreamKind::sync) {
          sync_take(c, *s, payload);
        } else {
          send_okay(c, *s);  // nothing reads it
        }
      }
      return;
    case Command::CLSE:
      if (Stream* s = find(c, h.arg1, h.arg0)) {
        send_message(c, Command::CLSE, s->local, s->remote);
        destroy(c, *s);
      }
      return;
    default:
      return;
  }
}

}  // namespace

void send_okay(Connection& c, Stream& s) {
  send_message(c, Command::OKAY, s.local, s.remote);
  s.okay_owed = false;
}

bool progress(Connection& c, Stream& s) {
  if (c.dead) return true;
  if (s.kind == StreamKind::child) pump_child(c, s);
  if (s.kind == StreamKind::sync) sync_pump(c, s);
  if (c.dead) return true;
  if (!s.awaiting && !s.out.empty()) {
    const size_t n = std::min<size_t>(s.out.size(), c.max_send);
    send_message(c, Command::WRTE, s.local, s.remote, std::string_view(s.out).substr(0, n));
    s.out.erase(0, n);
    s.awaiting = true;
  }
  if (s.finish && !s.awaiting && s.out.empty()) {
    send_message(c, Command::CLSE, s.local, s.remote);
    destroy(c, s);
    return false;
  }
  if (s.kind == StreamKind::child) child_interest(c, s);
  return true;
}

void on_input(Connection& c) {
  static std::array<char, 256 * 1024> buf;
  bool ended = false;
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = read(c.fd, buf.data(), buf.size());
    if (n > 0) {
      c.in.append(buf.data(), size_t(n));
      if (c.in.size() > 2 * (HEADER_SIZE + MAX_PAYLOAD)) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) ended = true;
    break;
  }
  size_t at = 0;
  while (!c.dead && c.in.size() - at >= HEADER_SIZE) {
    Header h;
    switch (parse_header(reinterpret_cast<const uint8_t*>(c.in.data() + at), h)) {
      case HeaderCheck::ok:
        break;
      case HeaderCheck::bad_magic:
        fail_connection(c, "bad magic");
        continue;
      case HeaderCheck::unknown_command:
        fail_connection(c, "unknown command");
        continue;
      case HeaderCheck::too_long:
        fail_connection(c, "payload over the limit");
        continue;
    }
    if (c.in.size() - at < HEADER_SIZE + h.length) break;
    on_message(c, h, std::string_view(c.in).substr(at + HEADER_SIZE, h.length));
    at += HEADER_SIZE + h.length;
  }
  c.in.erase(0, at);
  if (ended && !c.dead) {
    note("%s: closed by the host", c.peer.c_str());
    c.dead = true;
  }
}

void on_child_event(Connection& c, uint32_t stream, Role role, uint32_t) {
  auto it = c.streams.find(stream);
  if (it == c.streams.end()) return;
  Stream& s = it->second;
  if (role == Role::child_in) {
    write_input(c, s);
    child_interest(c, s);
    return;
  }
  progress(c, s);
}

void on_child_exit(Connection& c, uint32_t stream, int status) {
  auto it = c.streams.find(stream);
  if (it == c.streams.end()) return;
  it->second.child.exited = true;
  it->second.child.status = status;
  progress(c, it->second);
}

void close_streams(Connection& c) {
  for (auto& [id, s] : c.streams) release(s);
  c.streams.clear();
}

}  // namespace adbd
