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

// Runs the program's own entry in a child of the test, with its pause
// between tries (watch mode's one seam) taken by the test.
enum class FileAccess {
  ROOT,        // as the test: mode bits do not bind it
  MODE_BOUND,  // without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, as on a
               // phone whose policy refuses it a directory
};
struct StepWaits {
  FileAccess access = FileAccess::ROOT;
};

// A cobalt process; killed and reaped when the handle goes.
class Cobalt {
 public:
  // The binary. max_files > 0 caps its descriptors (RLIMIT_NOFILE).
  explicit Cobalt(const std::vector<std::string>& args, const std::vector<std::string>& env = {}, int max_files = 0);
  // The same code in a child of the test: each pause it asks for blocks
  // until end_wait(), so no step depends on the clock. The child keeps the
  // test's descriptors: look at what it does, not at what it holds.
  Cobalt(StepWaits steps, const std::vector<std::string>& args);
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

  // StepWaits only: the seconds of the next pause asked for, or -1 when
  // none is asked within timeout_ms.
  int next_wait(int timeout_ms);
  // Ends the pause asked for.
  bool end_wait();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int asked_fd_ = -1;  // a byte per pause asked for: its seconds
  int ended_fd_ = -1;  // a byte ends it
};

bool wait_until(const std::function<bool()>& pred, int timeout_ms);

// True when the thread tid of this process is blocked in system call nr.
bool thread_blocked_in(pid_t tid, long nr);

}  // namespace cobalt_test
