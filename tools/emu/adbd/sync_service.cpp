// The sync service on the device's files: STAT, LIST, SEND, RECV, QUIT.
// A pushed file is written beside its target and renamed over it at DONE,
// with the mode and mtime the host gave, so a failed push leaves the old
// file. RECV and LIST answer in WRTEs of whole messages, one in flight.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "state.h"
#include "sync_wire.h"

namespace adbd {

namespace {

void fail(Stream& s, std::string_view why) { append_sync(s.out, sync_id::FAIL, why); }

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int make_parents(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    if (mkdir(path.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

void end_op(SyncState& y) {
  if (y.fd >= 0) close(y.fd);
  y.fd = -1;
  if (y.dir) closedir(y.dir);
  y.dir = nullptr;
  if (!y.tmp.empty()) unlink(y.tmp.c_str());
  y.tmp.clear();
  y.op = SyncOp::none;
}

void stat_path(Stream& s, const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && lstat(path.c_str(), &st) != 0) {
    append_sync_stat(s.out, 0, 0, 0);
    return;
  }
  append_sync_stat(s.out, st.st_mode, uint32_t(st.st_size), uint32_t(st.st_mtime));
}

void start_list(Stream& s, const std::string& path) {
  s.sync.dir = opendir(path.c_str());
  if (!s.sync.dir) {
    append_sync_list_done(s.out);  // the answer for a folder that cannot be read
    return;
  }
  s.sync.op = SyncOp::list;
}

void list_more(Connection& c, Stream& s) {
  SyncState& y = s.sync;
  while (s.out.size() + SYNC_DENT_HEAD + NAME_MAX <= c.max_send) {
    const dirent* e = readdir(y.dir);
    if (!e) {
      append_sync_list_done(s.out);
      end_op(y);
      return;
    }
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    struct stat st {};
    fstatat(dirfd(y.dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW);
    append_sync_dent(s.out, st.st_mode, uint32_t(st.st_size), uint32_t(st.st_mtime), e->d_name);
  }
}

void start_recv(Stream& s, const std::string& path) {
  SyncState& y = s.sync;
  // Non-blocking: a FIFO must not hold the daemon in its open.
  y.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (y.fd < 0 || fstat(y.fd, &st) != 0) {
    fail(s, strerror(errno));
    end_op(y);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    fail(s, "not a regular file");
    end_op(y);
    return;
  }
  y.op = SyncOp::recv;
}

void recv_more(Connection& c, Stream& s) {
  SyncState& y = s.sync;
  while (s.out.size() + SYNC_HEAD < c.max_send) {
    const size_t want = std::min<size_t>(SYNC_MAX_DATA, c.max_send - s.out.size() - SYNC_HEAD);
    const size_t at = s.out.size();
    s.out.resize(at + SYNC_HEAD + want);
    const ssize_t n = read(y.fd, s.out.data() + at + SYNC_HEAD, want);
    if (n > 0) {
      std::string head;
      put_u32(head, sync_id::DATA);
      put_u32(head, uint32_t(n));
      s.out.replace(at, SYNC_HEAD, head);
      s.out.resize(at + SYNC_HEAD + size_t(n));
      continue;
    }
    s.out.resize(at);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      append_sync(s.out, sync_id::DONE, {});
    } else {
      fail(s, strerror(errno));
    }
    end_op(y);
    return;
  }
}

// "PATH,MODE", MODE in decimal with the file type's bits.
bool start_send(Stream& s, std::string_view spec) {
  SyncState& y = s.sync;
  const size_t comma = spec.rfind(',');
  if (comma == std::string_view::npos || comma == 0) return false;
  unsigned mode = 0;
  const char* end = spec.data() + spec.size();
  auto [p, ec] = std::from_chars(spec.data() + comma + 1, end, mode);
  if (ec != std::errc() || p != end) return false;
  y.op = SyncOp::send;
  y.path = spec.substr(0, comma);
  y.mode = mode;
  y.symlink = S_ISLNK(mode);
  y.link_target.clear();
  y.fail.clear();
  struct stat st;
  if (make_parents(y.path) != 0) {
    y.fail = std::string("cannot make its folder: ") + strerror(errno);
  } else if (!y.symlink && stat(y.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    y.fail = strerror(EISDIR);
  } else if (!y.symlink) {
    y.tmp = folder_of(y.path) + "/.adbd-push-XXXXXX";
    y.fd = mkostemp(y.tmp.data(), O_CLOEXEC);
    if (y.fd < 0) {
      y.fail = strerror(errno);
      y.tmp.clear();
    }
  }
  return true;
}

void send_data(SyncState& y, std::string_view data) {
  if (!y.fail.empty()) return;
  if (y.symlink) {
    y.link_target.append(data);
    if (y.link_target.size() >= PATH_MAX) y.fail = "link target too long";
    return;
  }
  while (!data.empty()) {
    const ssize_t n = write(y.fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      y.fail = strerror(n < 0 ? errno : ENOSPC);
      end_op(y);
      y.op = SyncOp::send;  // the rest of its data still comes: dropped
      return;
    }
    data.remove_prefix(size_t(n));
  }
}

void send_done(Stream& s, uint32_t mtime) {
  SyncState& y = s.sync;
  if (y.fail.empty() && y.symlink) {
    unlink(y.path.c_str());
    if (symlink(y.link_target.c_str(), y.path.c_str()) != 0) y.fail = strerror(errno);
  } else if (y.fail.empty()) {
    const timespec times[2] = {{time_t(mtime), 0}, {time_t(mtime), 0}};
    if (fchmod(y.fd, mode_t(y.mode & 07777)) != 0 || futimens(y.fd, times) != 0) y.fail = strerror(errno);
    const int fd = y.fd;
    y.fd = -1;
    if (close(fd) != 0 && y.fail.empty()) y.fail = strerror(errno);
    if (y.fail.empty() && rename(y.tmp.c_str(), y.path.c_str()) != 0) y.fail = strerror(errno);
    if (y.fail.empty()) y.tmp.clear();
  }
  if (y.fail.empty()) {
    append_sync(s.out, sync_id::OKAY, {});
  } else {
    fail(s, y.fail);
  }
  end_op(y);
}

// One request, or one DATA or DONE of a SEND. False for a request this
// service cannot take: the stream then ends after its FAIL.
bool handle(Stream& s, const SyncMessage& m) {
  if (s.sync.op == SyncOp::send) {
    if (m.id == sync_id::DATA) {
      send_data(s.sync, m.payload);
    } else {
      send_done(s, m.length);
    }
    return true;
  }
  if (m.payload.find('\0') != std::string_view::npos) return false;
  const std::string path(m.payload);
  switch (m.id) {
    case sync_id::STAT:
      stat_path(s, path);
      return true;
    case sync_id::LIST:
      start_list(s, path);
      return true;
    case sync_id::RECV:
      start_recv(s, path);
      return true;
    case sync_id::SEND:
      return start_send(s, m.payload);
    case sync_id::QUIT:
      s.finish = true;
      return true;
  }
  return false;
}

}  // namespace

void sync_take(Connection& c, Stream& s, std::string_view data) {
  s.sync.in.append(data);
  s.okay_owed = true;
  progress(c, s);
}

void sync_pump(Connection& c, Stream& s) {
  SyncState& y = s.sync;
  size_t taken = 0;
  bool all_taken = false;
  while (!s.finish) {
    if (y.op == SyncOp::recv || y.op == SyncOp::list) {
      if (s.awaiting || !s.out.empty()) break;  // the next WRTE after this one's OKAY
      y.op == SyncOp::recv ? recv_more(c, s) : list_more(c, s);
      if (y.op != SyncOp::none) break;
      continue;
    }
    SyncMessage m;
    const char* why = "";
    const SyncRead r = read_sync_message(std::string_view(y.in).substr(taken), y.op == SyncOp::send, m, why);
    if (r == SyncRead::need_more) {
      all_taken = true;
      break;
    }
    if (r == SyncRead::ok) taken += m.size;
    if (r == SyncRead::bad || !handle(s, m)) {
      end_op(y);
      fail(s, r == SyncRead::bad ? why : "malformed request");
      s.finish = true;
    }
  }
  y.in.erase(0, taken);
  if (all_taken && s.okay_owed) send_okay(c, s);
}

void sync_abort(Stream& s) { end_op(s.sync); }

}  // namespace adbd
