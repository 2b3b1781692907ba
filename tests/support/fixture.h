// Small helpers for tests: files, captured output, child processes.
#pragma once

#include <functional>
#include <string>

namespace fixture {

// Creates parent directories as needed; returns false on failure.
bool write_file(const std::string& path, const std::string& content);
// The whole file, or the empty string when it cannot be read.
std::string read_file(const std::string& path);
bool make_dirs(const std::string& path);
// Removes a file or a directory tree; missing paths are fine.
void remove_tree(const std::string& path);
bool exists(const std::string& path);

// Captures what the process writes to a descriptor (1 or 2) between start()
// and stop(); stdio is flushed at both ends.
class Capture {
 public:
  explicit Capture(int fd);
  ~Capture();
  std::string stop();

 private:
  int fd_;
  int saved_;
  std::string path_;
  bool stopped_ = false;
};

// Runs fn in a forked child and returns its wait status. The child exits
// with fn's return value.
int run_in_child(int (*fn)(void*), void* arg);
// As run_in_child, but a child still running after `seconds` is killed and
// -2 returned: for code whose fault would be a hang.
int run_in_child_within(int (*fn)(void*), void* arg, int seconds);

// Runs body in a forked child, which prints its own test failures; the
// parent records a failure unless the child's checks all passed. For code
// that keeps state for the life of a process.
void check_in_child(const std::function<void()>& body);

// Runs fn as the first process of a new PID namespace (nested inside the
// sandbox), where a restart request only ends that process with SIGHUP.
// Returns the wait status, or -1 when the namespace cannot be made.
int run_as_namespace_init(int (*fn)(void*), void* arg);

// True inside the sandbox of tools/sandbox/sandbox.sh, as its first process
// or a descendant of it.
bool in_sandbox();

}  // namespace fixture
