// Reads back what was written to the machine's kernel log, from inside the
// sandbox, and keeps concurrent test runs (other build trees, other
// worktrees) from reading each other's records.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cobalt_test {

struct Record {
  int facility;
  int level;
  uint64_t ts_us;
  std::string text;  // without the kernel's trailing newline
};

// Machine-wide: records carry no writer id, so only one test at a time may
// write and read them. An abstract unix socket name is the lock; it lives in
// the network namespace the sandboxes share and goes with its holder.
class KernelLogLock {
 public:
  KernelLogLock();  // waits up to four minutes
  ~KernelLogLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class KernelLog {
 public:
  // A reader of the device at path, positioned after the latest record.
  explicit KernelLog(const char* path = "/dev/kmsg");
  // The same through a private node made (and removed) in the sandbox's own
  // tree, for a sandbox without the device.
  static KernelLog through_private_node();
  KernelLog(KernelLog&& other) noexcept;
  KernelLog& operator=(KernelLog&&) = delete;
  ~KernelLog();
  bool ok() const { return fd_ >= 0; }

  // Every record since the reader was made.
  const std::vector<Record>& all();
  // Those of user space (facility 1) whose text starts with prefix.
  std::vector<Record> matching(const std::string& prefix);
  // Waits up to timeout_ms until pred holds for matching(prefix).
  bool wait_for(const std::string& prefix, const std::function<bool(const std::vector<Record>&)>& pred, int timeout_ms);

 private:
  explicit KernelLog(int fd) : fd_(fd) {}
  void poll();
  int fd_ = -1;
  std::vector<Record> records_;
};

// The records of cobalt, as "level text" lines, for readable comparisons.
std::vector<std::string> lines(const std::vector<Record>& records);

}  // namespace cobalt_test
