// Runs the real cobalt binary inside the sandbox and looks at it from
// outside: exit status, open descriptors, what it is blocked in, its I/O
// counters. Also lays out the sandbox's list and control files.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace cobalt_test {

// The fake tree: empty /data/system and /proc/fs/wrenfs.
void reset_tree();
// A regular, empty control file, as the kernel filesystem would offer.
bool make_control_file();
// Replaces the list the way its producer does: a new file renamed over it.
bool replace_list(const std::string& content);
// Rewrites the list file in place (same inode).
bool rewrite_list(const std::string& content);
std::string read_control();

// A cobalt process; killed and reaped when the handle goes.
class Cobalt {
 public:
  // max_files > 0 caps its descriptors (RLIMIT_NOFILE).
  explicit Cobalt(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  int max_files = 0);
  ~Cobalt();
  Cobalt(const Cobalt&) = delete;
  Cobalt& operator=(const Cobalt&) = delete;

  pid_t pid() const { return pid_; }
  // Exit status as the shell sees it (0..255, 128+N after signal N), or -1
  // when it has not ended within timeout_ms.
  int wait_exit(int timeout_ms);
  bool running();
  // Waits until it sleeps in the event read (its idle state in watch mode).
  bool wait_idle(int timeout_ms);
  // Descriptor targets from /proc/PID/fd, sorted ("3 -> /dev/kmsg", ...).
  std::vector<std::string> open_files();
  // A counter of /proc/PID/io or a kB field of /proc/PID/status.
  long long io_counter(const std::string& name);
  long long status_kb(const std::string& name);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

bool wait_until(const std::function<bool()>& pred, int timeout_ms);

// True when the thread tid of this process is blocked in system call nr.
bool thread_blocked_in(pid_t tid, long nr);

}  // namespace cobalt_test
