/*
 * Takes a machine-wide lock and collects the kernel log records that arrive after a reader is
 * opened. Queries drain the non-blocking descriptor into records_ first, so the list grows and
 * later queries see earlier records again. wait_for() repeats matching() until its predicate holds
 * or time runs out, and lines() turns the result into comparable text. Hold the lock before making
 * a reader, or another run's records can land in the collected range.
 */
#include "kernel_log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace cobalt_test {

namespace {

constexpr char LOCK_NAME[] = "ramcheck-cobalt-kernel-log-test";
constexpr auto LOCK_WAIT = std::chrono::minutes(4);

// "prio,seq,ts,flags[,more];text\n[ KEY=value\n]..."
bool parse_record(const char* data, size_t len, Record* out) {
  const char* semi = static_cast<const char*>(memchr(data, ';', len));
  if (semi == nullptr) return false;
  std::string header(data, semi);
  unsigned prio = 0;
  unsigned long long seq = 0, ts = 0;
  if (sscanf(header.c_str(), "%u,%llu,%llu", &prio, &seq, &ts) != 3) return false;
  const char* text = semi + 1;
  // Stops before the KEY=value lines; a text without a newline runs to the end of the data.
  const char* end = static_cast<const char*>(memchr(text, '\n', len - (text - data)));
  if (end == nullptr) end = data + len;
  // The first header number packs facility and level: 11 is facility 1 (11 >> 3) and level 3 (11 &
  // 7).
  out->facility = static_cast<int>(prio >> 3);
  out->level = static_cast<int>(prio & 7);
  out->ts_us = ts;
  out->text.assign(text, end);
  return true;
}

}  // namespace

KernelLogLock::KernelLogLock() {
  const auto deadline = std::chrono::steady_clock::now() + LOCK_WAIT;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path[0] stays NUL, which makes the name abstract. Such names are compared over their full
  // length, so len leaves out the terminator.
  memcpy(addr.sun_path + 1, LOCK_NAME, sizeof LOCK_NAME - 1);
  const socklen_t len = offsetof(sockaddr_un, sun_path) + 1 + sizeof LOCK_NAME - 1;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      fd_ = fd;
      return;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

KernelLogLock::~KernelLogLock() {
  if (fd_ >= 0) close(fd_);
}

KernelLog::KernelLog(const char* path) {
  fd_ = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ >= 0) lseek(fd_, 0, SEEK_END);
}

KernelLog KernelLog::through_private_node() {
  // In the sandbox's /tmp, never in any /dev.
  const char* node = "/tmp/kmsg-reader";
  unlink(node);
  if (mknod(node, S_IFCHR | 0400, makedev(1, 11)) != 0) return KernelLog(-1);
  KernelLog log(node);
  // The open descriptor keeps working without the name.
  unlink(node);
  return log;
}

KernelLog::KernelLog(KernelLog&& other) noexcept : fd_(other.fd_), records_(std::move(other.records_)) {
  // Otherwise both destructors would close the same descriptor.
  other.fd_ = -1;
}

KernelLog::~KernelLog() {
  if (fd_ >= 0) close(fd_);
}

void KernelLog::poll() {
  if (fd_ < 0) return;
  char buf[8192];
  for (;;) {
    // The device hands out one record per read; EAGAIN, when there are no more, ends the loop
    // below.
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EPIPE) continue;  // overwritten while we looked away
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    Record r;
    if (parse_record(buf, static_cast<size_t>(n), &r)) records_.push_back(std::move(r));
  }
}

const std::vector<Record>& KernelLog::all() {
  poll();
  return records_;
}

std::vector<Record> KernelLog::matching(const std::string& prefix) {
  std::vector<Record> out;
  for (const Record& r : all()) {
    if (r.facility == 1 && r.text.compare(0, prefix.size(), prefix) == 0) out.push_back(r);
  }
  return out;
}

bool KernelLog::wait_for(const std::string& prefix, const std::function<bool(const std::vector<Record>&)>& pred,
                         int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The predicate comes before the deadline check, so even a zero timeout looks once.
    if (pred(matching(prefix))) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> lines(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(std::to_string(r.level) + " " + r.text);
  return out;
}

}  // namespace cobalt_test
