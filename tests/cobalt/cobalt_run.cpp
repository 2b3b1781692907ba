/*
 * Runs the program under test as a child process and watches it from outside through waitpid and
 * /proc. One constructor executes the built binary; the other forks and calls cobalt_main
 * directly, with a wait function that the test controls over two pipes. There the child reports
 * each pause, next_wait receives it and end_wait releases it. The exit methods share reaped_, so
 * that a collected pid is not signalled or waited for again by the destructor. The file helpers
 * set up and change the package list that the child reads.
 */
#include "cobalt_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "cobalt_main.h"
#include "fixture.h"
#include "package_list.h"
#include "syscall_numbers.h"

#ifndef COBALT_BINARY
#error "COBALT_BINARY must name the program under test"
#endif
#ifndef COBALT_EMULATOR
#define COBALT_EMULATOR ""
#endif

namespace cobalt_test {

namespace {

std::string proc_file(pid_t pid, const std::string& name) {
  return fixture::read_file("/proc/" + std::to_string(pid) + "/" + name);
}

// Returns the number after "name:", or -1 when no line has it. The match is anchored at the line
// start, so write_bytes does not pick up cancelled_write_bytes; atoll skips the padding and stops
// before a unit such as kB.
long long field_of(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) return atoll(line.c_str() + name.size() + 1);
  }
  return -1;
}

// The stepped child's ends of its two pipes.
int child_asked_fd = -1;
int child_ended_fd = -1;

// The pause, in the child: says how long it was asked to be, then blocks
// in poll (not read, which is the loop's idle state) until the test ends it.
void stepped_wait(unsigned seconds) {
  // The request travels as one byte, so longer pauses are reported as 255: 300 arrives as 255.
  const unsigned char asked = static_cast<unsigned char>(seconds > 255 ? 255 : seconds);
  if (write(child_asked_fd, &asked, 1) != 1) _exit(125);
  struct pollfd p = {child_ended_fd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  char c;
  if (read(child_ended_fd, &c, 1) != 1) _exit(125);  // the test has gone
}

// Root ignores file modes through these two capabilities. Clearing them from the effective set
// makes permission bits count again for the calling thread. Version 3 of the interface uses two
// 32-bit elements, hence the division and remainder by 32.
bool drop_file_capabilities() {
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

// Deleting before creating gives each test empty directories, whatever an earlier one left. The
// paths are absolute, so this belongs inside the sandbox only.
void reset_tree() {
  fixture::remove_tree("/data/system");
  fixture::remove_tree("/proc/fs/wrenfs");
  fixture::make_dirs("/data/system");
  fixture::make_dirs("/proc/fs/wrenfs");
}

bool make_control_file() { return fixture::write_file(PACKAGE_CONTROL_PATH, ""); }

// The rename puts a new inode in place in one step: a reader sees the old list or the new one,
// never a partial one.
bool replace_list(const std::string& content) {
  const std::string tmp = std::string(PACKAGE_LIST_PATH) + ".tmp";
  return fixture::write_file(tmp, content) && rename(tmp.c_str(), PACKAGE_LIST_PATH) == 0;
}

// Keeps the same inode, unlike replace_list, so a reader can meet the file empty or half written.
// Without O_CREAT the list must already exist.
bool rewrite_list(const std::string& content) {
  const int fd = open(PACKAGE_LIST_PATH, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return close(fd) == 0 && ok;
}

std::string read_control() { return fixture::read_file(PACKAGE_CONTROL_PATH); }

Cobalt::Cobalt(const std::vector<std::string>& args, const std::vector<std::string>& env, int max_files) {
  if (!fixture::in_sandbox()) abort();  // never start it against the machine's own files
  // A phone build runs under the user-mode emulator, like the test itself.
  const std::string emulator = COBALT_EMULATOR;
  std::vector<std::string> argv_s;
  if (!emulator.empty()) argv_s.push_back(emulator);
  argv_s.push_back(COBALT_BINARY);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), env.begin(), env.end());
  // Take the pointers only after both string vectors are complete, since growing a vector moves
  // its strings.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  for (auto& e : env_s) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);  // stderr stays: sanitizer reports must reach the test log
    // If a standard descriptor was closed, open may have returned 0, 1 or 2, which must stay open.
    if (null_fd > 2) close(null_fd);
    // Only what init would give it: nothing of the test's or of ctest's.
    if (close_range(3, ~0U, 0) != 0) {
      for (int fd = 3; fd < 1024; ++fd) close(fd);
    }
    // An ignored signal stays ignored across exec, so restore the default.
    signal(SIGPIPE, SIG_DFL);
    if (max_files > 0) {
      const struct rlimit limit = {static_cast<rlim_t>(max_files), static_cast<rlim_t>(max_files)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

Cobalt::Cobalt(StepWaits steps, const std::vector<std::string>& args) {
  if (!fixture::in_sandbox()) abort();
  int asked[2], ended[2];
  if (pipe2(asked, O_CLOEXEC) != 0) return;
  if (pipe2(ended, O_CLOEXEC) != 0) {
    close(asked[0]);
    close(asked[1]);
    return;
  }
  std::vector<std::string> argv_s{"cobalt"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Fork copies unflushed stdio buffers; emptying them first keeps the child from printing the
  // same text again.
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    close(asked[0]);
    // While the child held this write end itself, its read could never report end of file after
    // the test had gone.
    close(ended[1]);
    child_asked_fd = asked[1];
    child_ended_fd = ended[0];
    // The fork inherits getopt's position from the test program; parsing must start afresh at the
    // first argument.
    optind = 1;
    if (steps.access == FileAccess::MODE_BOUND && !drop_file_capabilities()) _exit(124);
    // Leaving by _exit skips the exit handlers and static destructors copied from the test
    // process.
    _exit(cobalt_main(static_cast<int>(argv_s.size()), argv.data(), stepped_wait));
  }
  // With the test's copy of the write end closed, a dead child gives next_wait end of file, and so
  // -1, instead of a full time-out.
  close(asked[1]);
  close(ended[0]);
  asked_fd_ = asked[0];
  ended_fd_ = ended[1];
}

// A reaped pid may already belong to another process, so only an uncollected child is killed.
Cobalt::~Cobalt() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (asked_fd_ >= 0) close(asked_fd_);
  if (ended_fd_ >= 0) close(ended_fd_);
}

int Cobalt::next_wait(int timeout_ms) {
  struct pollfd p = {asked_fd_, POLLIN, 0};
  if (asked_fd_ < 0 || poll(&p, 1, timeout_ms) != 1) return -1;
  unsigned char seconds;
  return read(asked_fd_, &seconds, 1) == 1 ? seconds : -1;
}

// Each byte ends one pause and waits in the pipe if sent early, so pair each call with a
// next_wait.
bool Cobalt::end_wait() { return ended_fd_ >= 0 && write(ended_fd_, "x", 1) == 1; }

int Cobalt::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // A death by signal maps to 128 plus its number, so SIGKILL gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Finding the child ended also collects it and drops its status, so a test that needs the exit
// code must get it from wait_exit first.
bool Cobalt::running() {
  if (reaped_ || pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

// Idle means that the main thread, whose tid equals the pid, is blocked in read.
bool Cobalt::wait_idle(int timeout_ms) {
  return wait_until([&] { return running() && thread_blocked_in(pid_, NR_READ); }, timeout_ms);
}

std::vector<std::string> Cobalt::open_files() {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // readlink adds no terminator; the zeroed array and the byte held back supply it.
    char target[256] = {};
    const std::string link = dir + "/" + e->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
    out.push_back(std::string(e->d_name) + " -> " + target);
  }
  closedir(d);
  // Text order, not numeric: descriptor 10 sorts before 2.
  std::sort(out.begin(), out.end());
  return out;
}

long long Cobalt::io_counter(const std::string& name) { return field_of(proc_file(pid_, "io"), name); }

long long Cobalt::status_kb(const std::string& name) { return field_of(proc_file(pid_, "status"), name); }

bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Tested before the clock, so even a zero time-out gives the condition one try.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool thread_blocked_in(pid_t tid, long nr) {
  // "NR arg1 ... sp pc" while blocked in a call, "running" otherwise.
  const std::string text = proc_file(tid, "syscall");
  // The digit check matters because atol turns "running" into 0, which is the number of read on
  // x86-64.
  if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
  return atol(text.c_str()) == nr;
}

}  // namespace cobalt_test
