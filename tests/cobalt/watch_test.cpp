// Watch mode, run as the real program over the sandbox's tree. Every copy
// into the control file is seen and counted as it arrives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cobalt_run.h"
#include "fixture.h"
#include "kernel_log.h"
#include "messages.h"
#include "package_list.h"
#include "syscall_numbers.h"

namespace {

using namespace cobalt_test;

// How long a step the program takes at once may last: a bound only a hang
// reaches, never a measure, so a loaded machine makes no step fail.
constexpr int PROMPTLY_MS = 10000;

std::string list_version(int n, size_t bytes = 0) {
  std::string s = "com.example.v" + std::to_string(n) + " 1" + std::to_string(n) + " 0 /data/v default 3003\n";
  if (s.size() < bytes) s.append(bytes - s.size(), static_cast<char>('a' + n % 26));
  return s;
}

// The control file as the kernel offers it, a regular file. The test's own
// watch sees each copy (an open, one write, a close); a copy taken is then
// cut off, so the next starts from an empty file as the kernel's would.
class ControlFile {
 public:
  ControlFile() {
    if (!make_control_file()) return;
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // IN_MODIFY between the closes keeps the kernel from merging the
    // records of two copies into one.
    if (fd_ >= 0 && inotify_add_watch(fd_, PACKAGE_CONTROL_PATH, IN_MODIFY | IN_CLOSE_WRITE) < 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~ControlFile() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // What the next copy wrote, or "(no copy)" when none came within timeout_ms.
  std::string take(int timeout_ms) {
    if (!wait_until([&] { return copies_pending() > 0; }, timeout_ms)) return "(no copy)";
    --pending_;
    const std::string content = read_control();
    truncate(PACKAGE_CONTROL_PATH, 0);
    return content;
  }
  // Copies made and not taken yet.
  int copies_pending() {
    alignas(struct inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + off);
        if (e->mask & IN_CLOSE_WRITE) ++pending_;
        off += static_cast<ssize_t>(sizeof *e + e->len);
      }
    }
    return pending_;
  }

 private:
  int fd_ = -1;
  int pending_ = 0;
};

std::vector<std::string> program_lines(KernelLog& log) { return lines(log.matching("cobalt: ")); }

class Watch : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lock_.held()) << "another run kept the kernel log for four minutes";
    if (!CALL_STATE_VISIBLE) GTEST_SKIP() << "cannot see what the program waits in on this build machine";
    reset_tree();
  }
  KernelLogLock lock_;
};

// The pauses between tries are taken by the test (the loop's one seam), so
// each try is one step whatever the machine's load: every try asks for
// 3 s after its record, and the list copied once it is there.
TEST_F(Watch, WaitsForTheListInStepsOfThreeSecondsThenCopiesOnce) {
  struct Case {
    const char* what;
    bool directory;  // the directory is missing as well
  };
  const Case cases[] = {{"no list yet", false}, {"no directory yet", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_tree();
    if (c.directory) fixture::remove_tree(PACKAGE_LIST_DIR);
    ControlFile control;
    ASSERT_TRUE(control.ok());
    KernelLog log;
    Cobalt run(StepWaits{}, {"-w"});
    constexpr int TRIES = 3;
    for (int i = 1; i <= TRIES; ++i) {
      ASSERT_EQ(run.next_wait(PROMPTLY_MS), 3) << "try " << i;
      EXPECT_EQ(program_lines(log), std::vector<std::string>(i, RETRYING));
      if (i == TRIES) {
        ASSERT_TRUE(fixture::make_dirs(PACKAGE_LIST_DIR));
        ASSERT_TRUE(replace_list(list_version(i)));
      }
      ASSERT_TRUE(run.end_wait());
    }
    EXPECT_EQ(control.take(PROMPTLY_MS), list_version(TRIES) + "\n");
    ASSERT_TRUE(run.wait_idle(PROMPTLY_MS));
    std::vector<std::string> expected(TRIES, RETRYING);
    expected.insert(expected.end(), {UPDATING, sending(list_version(TRIES).size())});
    EXPECT_EQ(program_lines(log), expected);
    EXPECT_EQ(run.next_wait(0), -1) << "a pause after the copy";
    EXPECT_EQ(control.copies_pending(), 0);
    EXPECT_TRUE(run.running());
  }
}

TEST_F(Watch, CopiesAfterEachReplacementButNotAfterARewriteInPlace) {
  ControlFile control;
  ASSERT_TRUE(control.ok());
  const std::string v1 = list_version(1), v2 = list_version(2, 300), v3 = list_version(3, 500),
                    v4 = list_version(4, 700);
  ASSERT_TRUE(replace_list(v1));
  KernelLog log;
  Cobalt run({"-w"});
  EXPECT_EQ(control.take(PROMPTLY_MS), v1 + "\n");
  ASSERT_TRUE(run.wait_idle(PROMPTLY_MS));

  ASSERT_TRUE(rewrite_list(v2));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(control.copies_pending(), 0) << "a rewrite in place was copied";

  ASSERT_TRUE(replace_list(v3));
  EXPECT_EQ(control.take(PROMPTLY_MS), v3 + "\n");
  ASSERT_TRUE(replace_list(v4));
  EXPECT_EQ(control.take(PROMPTLY_MS), v4 + "\n");
  ASSERT_TRUE(run.wait_idle(PROMPTLY_MS));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(control.copies_pending(), 0);
  EXPECT_EQ(program_lines(log), (std::vector<std::string>{UPDATING, sending(v1.size()), UPDATING, sending(v3.size()),
                                                          UPDATING, sending(v4.size())}));
  EXPECT_TRUE(run.running());
}

// The watches the program's inotify instance holds (/proc/PID/fdinfo).
int watches_held(Cobalt& run) {
  for (const std::string& f : run.open_files()) {
    if (f.find("inotify") == std::string::npos) continue;
    const std::string info =
        fixture::read_file("/proc/" + std::to_string(run.pid()) + "/fdinfo/" + f.substr(0, f.find(' ')));
    int n = 0;
    for (size_t at = 0; (at = info.find("inotify wd:", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  return -1;
}

// A second hard link or an open descriptor keeps the old file alive, so its
// deletion never comes (or only when let go). A replacement renamed over it
// or made anew at the name is still copied, once and whole: a new file only
// when its writer has closed it. Old files kept alive keep no watches.
TEST_F(Watch, EachReplacementIsCopiedOnceWhateverHoldsTheOldFile) {
  ControlFile control;
  ASSERT_TRUE(control.ok());
  ASSERT_TRUE(replace_list(list_version(0)));
  KernelLog log;
  Cobalt run({"-w"});
  ASSERT_EQ(control.take(PROMPTLY_MS), list_version(0) + "\n");

  enum class Holder { LINK, DESCRIPTOR };
  enum class Replacement { RENAMED_OVER, MADE_AT_THE_NAME };
  struct Case {
    const char* what;
    Holder holder;
    Replacement replacement;
  };
  const Case cases[] = {
      {"renamed over a hard-linked list", Holder::LINK, Replacement::RENAMED_OVER},
      {"renamed over a list held open", Holder::DESCRIPTOR, Replacement::RENAMED_OVER},
      {"made at the name of a hard-linked list", Holder::LINK, Replacement::MADE_AT_THE_NAME},
      {"made at the name of a list held open", Holder::DESCRIPTOR, Replacement::MADE_AT_THE_NAME},
  };
  std::vector<std::string> expected{UPDATING, sending(list_version(0).size())};
  std::vector<std::string> links;
  std::vector<int> held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(run.wait_idle(PROMPTLY_MS));
    if (c.holder == Holder::LINK) {
      links.push_back(std::string(PACKAGE_LIST_PATH) + ".old" + std::to_string(links.size()));
      ASSERT_EQ(link(PACKAGE_LIST_PATH, links.back().c_str()), 0);
    } else {
      held.push_back(open(PACKAGE_LIST_PATH, O_RDONLY | O_CLOEXEC));
      ASSERT_GE(held.back(), 0);
    }
    const std::string list = list_version(static_cast<int>(links.size() + held.size()), 200);
    if (c.replacement == Replacement::RENAMED_OVER) {
      ASSERT_TRUE(replace_list(list));
    } else {
      ASSERT_EQ(unlink(PACKAGE_LIST_PATH), 0);
      const int fd = open(PACKAGE_LIST_PATH, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      const size_t half = list.size() / 2;
      ASSERT_EQ(write(fd, list.data(), half), static_cast<ssize_t>(half));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(control.copies_pending(), 0) << "copied while being written";
      ASSERT_EQ(write(fd, list.data() + half, list.size() - half), static_cast<ssize_t>(list.size() - half));
      ASSERT_EQ(close(fd), 0);
    }
    EXPECT_EQ(control.take(PROMPTLY_MS), list + "\n");
    expected.insert(expected.end(), {UPDATING, sending(list.size())});
  }
  ASSERT_TRUE(run.wait_idle(PROMPTLY_MS));
  EXPECT_EQ(watches_held(run), 3) << "the directory above, the directory and the list";

  // Letting the old files go ends them now: no copy follows.
  for (int fd : held) close(fd);
  for (const std::string& l : links) unlink(l.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(control.copies_pending(), 0);
  EXPECT_EQ(program_lines(log), expected);
  EXPECT_TRUE(run.running());
}

bool stop_and_wait(Cobalt& run) {
  if (kill(run.pid(), SIGSTOP) != 0) return false;
  return wait_until(
      [&] {
        const std::string stat = fixture::read_file("/proc/" + std::to_string(run.pid()) + "/stat");
        const size_t paren = stat.rfind(')');
        return paren != std::string::npos && stat.compare(paren + 2, 1, "T") == 0;
      },
      PROMPTLY_MS);
}

// The list's directory replaced by another: the program follows the path,
// waiting (in its steps) while nothing is there, copies the new directory's
// list (even when it is the same file, linked) and from then on watches
// that directory, not the old one.
TEST_F(Watch, FollowsTheDirectoryWhenItIsReplaced) {
  enum class Away { RENAMED, DELETED, SWAPPED };
  struct Case {
    const char* what;
    Away away;
    bool linked = false;         // the new directory's list is the old list file, linked
    bool parent_hidden = false;  // the directory above cannot be watched
  };
  const Case cases[] = {
      {"renamed away, a new one put in its place later", Away::RENAMED},
      {"deleted with its list held open, a new one put in its place later", Away::DELETED},
      {"swapped for a new one while the program could not look", Away::SWAPPED},
      {"swapped for one that links the same list", Away::SWAPPED, true},
      {"renamed away, the directory above not watchable", Away::RENAMED, false, true},
      {"swapped, the directory above not watchable", Away::SWAPPED, false, true},
  };
  const std::string old_dir = std::string(PACKAGE_LIST_DIR) + ".old";
  const std::string new_dir = std::string(PACKAGE_LIST_DIR) + ".new";
  const std::string v1 = list_version(1), v2 = list_version(2, 300), v3 = list_version(3, 500);
  struct stat parent {};
  ASSERT_EQ(stat(PACKAGE_LIST_PARENT, &parent), 0);
  const mode_t parent_mode = parent.st_mode & 07777;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_tree();
    fixture::remove_tree(old_dir);
    ControlFile control;
    ASSERT_TRUE(control.ok());
    ASSERT_TRUE(replace_list(v1));
    const std::string new_list = new_dir + "/" + PACKAGE_LIST_NAME;
    ASSERT_TRUE(c.linked ? fixture::make_dirs(new_dir) && link(PACKAGE_LIST_PATH, new_list.c_str()) == 0
                         : fixture::write_file(new_list, v2));
    const std::string& v2_copied = c.linked ? v1 : v2;
    // Searchable, not readable: no watch for a process that mode bits bind.
    ASSERT_EQ(chmod(PACKAGE_LIST_PARENT, c.parent_hidden ? 0311 : parent_mode), 0);
    KernelLog log;
    Cobalt run(StepWaits{c.parent_hidden ? FileAccess::MODE_BOUND : FileAccess::ROOT}, {"-w"});
    ASSERT_EQ(control.take(PROMPTLY_MS), v1 + "\n");
    ASSERT_TRUE(run.wait_idle(PROMPTLY_MS));

    std::vector<std::string> expected{UPDATING, sending(v1.size())};
    int held = -1;
    switch (c.away) {
      case Away::RENAMED:
      case Away::DELETED:
        if (c.away == Away::RENAMED) {
          ASSERT_EQ(rename(PACKAGE_LIST_DIR, old_dir.c_str()), 0);
        } else {
          held = open(PACKAGE_LIST_PATH, O_RDONLY | O_CLOEXEC);
          ASSERT_GE(held, 0);
          fixture::remove_tree(PACKAGE_LIST_DIR);
        }
        ASSERT_EQ(run.next_wait(PROMPTLY_MS), 3) << "no try while the directory is missing";
        ASSERT_EQ(rename(new_dir.c_str(), PACKAGE_LIST_DIR), 0);
        ASSERT_TRUE(run.end_wait());
        expected.push_back(RETRYING);
        break;
      case Away::SWAPPED:
        ASSERT_TRUE(stop_and_wait(run));
        ASSERT_EQ(rename(PACKAGE_LIST_DIR, old_dir.c_str()), 0);
        ASSERT_EQ(rename(new_dir.c_str(), PACKAGE_LIST_DIR), 0);
        ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
        break;
    }
    EXPECT_EQ(control.take(PROMPTLY_MS), v2_copied + "\n");
    ASSERT_TRUE(run.wait_idle(PROMPTLY_MS));

    // A replacement in the old directory is no longer the list; one in the
    // new directory is.
    if (fixture::exists(old_dir)) {
      const std::string old_list = old_dir + "/" + PACKAGE_LIST_NAME;
      ASSERT_TRUE(fixture::write_file(old_list + ".tmp", list_version(9)));
      ASSERT_EQ(rename((old_list + ".tmp").c_str(), old_list.c_str()), 0);
    }
    ASSERT_TRUE(replace_list(v3));
    EXPECT_EQ(control.take(PROMPTLY_MS), v3 + "\n");
    ASSERT_TRUE(run.wait_idle(PROMPTLY_MS));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(control.copies_pending(), 0);
    expected.insert(expected.end(), {UPDATING, sending(v2_copied.size()), UPDATING, sending(v3.size())});
    EXPECT_EQ(program_lines(log), expected);
    EXPECT_TRUE(run.running());
    if (held >= 0) close(held);
  }
  chmod(PACKAGE_LIST_PARENT, parent_mode);
  fixture::remove_tree(old_dir);
}

// Stopped, the program cannot read while the kernel queues the records of a
// replacement (IN_DELETE_SELF, then IN_IGNORED); a second replacement adds
// none, as the new file is not watched yet. One read then takes them all.
TEST_F(Watch, RecordsReadTogetherGiveOneReaddAndOneCopy) {
  ControlFile control;
  ASSERT_TRUE(control.ok());
  const std::string v1 = list_version(1), v2 = list_version(2, 200), v3 = list_version(3, 400);
  ASSERT_TRUE(replace_list(v1));
  KernelLog log;
  Cobalt run({"-w"});
  EXPECT_EQ(control.take(PROMPTLY_MS), v1 + "\n");
  ASSERT_TRUE(run.wait_idle(PROMPTLY_MS));

  ASSERT_TRUE(stop_and_wait(run));
  ASSERT_TRUE(replace_list(v2));
  ASSERT_TRUE(replace_list(v3));
  ASSERT_EQ(kill(run.pid(), SIGCONT), 0);

  EXPECT_EQ(control.take(PROMPTLY_MS), v3 + "\n");
  ASSERT_TRUE(run.wait_idle(PROMPTLY_MS));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(control.copies_pending(), 0);
  EXPECT_EQ(program_lines(log), (std::vector<std::string>{UPDATING, sending(v1.size()), UPDATING, sending(v3.size())}));
}

// The kernel counts a process's write calls (/proc/PID/io "syscw"): over
// one replacement, one per log record and one for the copy, however large
// the list. (Counted across a replacement, as a sanitizer runtime may write
// at start.)
TEST_F(Watch, AFewMiBReachTheControlFileInOneWriteCall) {
  ASSERT_TRUE(make_control_file());
  const std::string first = list_version(0);
  ASSERT_TRUE(replace_list(first));
  Cobalt run({"-w"});
  struct stat st {};
  auto control_holds = [&](size_t bytes) {
    return wait_until([&] { return stat(PACKAGE_CONTROL_PATH, &st) == 0 && static_cast<size_t>(st.st_size) == bytes; },
                      PROMPTLY_MS);
  };
  ASSERT_TRUE(control_holds(first.size() + 1));
  ASSERT_TRUE(run.wait_idle(PROMPTLY_MS));

  std::string list;
  for (int i = 0; list.size() < (6u << 20); ++i) list += list_version(i);
  KernelLog log;
  const long long writes_before = run.io_counter("syscw");
  ASSERT_TRUE(replace_list(list));
  ASSERT_TRUE(control_holds(list.size() + 1));
  ASSERT_TRUE(run.wait_idle(PROMPTLY_MS));
  const std::vector<std::string> logged = program_lines(log);
  EXPECT_EQ(logged, (std::vector<std::string>{UPDATING, sending(list.size())}));
  EXPECT_EQ(run.io_counter("syscw") - writes_before, static_cast<long long>(logged.size()) + 1);
  EXPECT_TRUE(read_control() == list + "\n");
}

// Every copy opens two files and a buffer of the list's size: after a
// hundred replacements the descriptors must be the same ones and the memory
// no larger.
TEST_F(Watch, ALongRunLeaksNoDescriptorsAndNoBuffers) {
  ControlFile control;
  ASSERT_TRUE(control.ok());
  constexpr size_t LIST_BYTES = 256 << 10;
  constexpr int WARM_UP = 10, REPLACEMENTS = 100;
  const char* asan = getenv("ASAN_OPTIONS");
  // Freed buffers would otherwise sit in the sanitizer's quarantine.
  const std::string asan_env = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=0";

  std::string list = list_version(0, LIST_BYTES);
  ASSERT_TRUE(replace_list(list));
  Cobalt run({"-w"}, {asan_env});
  ASSERT_EQ(control.take(PROMPTLY_MS), list + "\n");
  std::vector<std::string> baseline;
  long long rss_before = 0;
  for (int i = 1; i <= WARM_UP + REPLACEMENTS; ++i) {
    if (i == WARM_UP + 1) {
      ASSERT_TRUE(run.wait_idle(PROMPTLY_MS));
      baseline = run.open_files();
      rss_before = run.status_kb("VmRSS");
    }
    list = list_version(i, LIST_BYTES);
    ASSERT_TRUE(replace_list(list));
    ASSERT_TRUE(control.take(PROMPTLY_MS) == list + "\n") << "copy " << i;
  }
  ASSERT_TRUE(run.wait_idle(PROMPTLY_MS));
  const std::vector<std::string> after = run.open_files();
  EXPECT_EQ(after, baseline);
  ASSERT_EQ(baseline.size(), 5u) << "stdin, stdout, stderr, the kernel log, the inotify instance:\n"
                                 << testing::PrintToString(baseline);
  EXPECT_TRUE(std::any_of(baseline.begin(), baseline.end(),
                          [](const std::string& f) { return f.find("/dev/kmsg") != std::string::npos; }));
  EXPECT_TRUE(std::any_of(baseline.begin(), baseline.end(),
                          [](const std::string& f) { return f.find("inotify") != std::string::npos; }));
  const long long grown_kb = run.status_kb("VmRSS") - rss_before;
  EXPECT_LT(grown_kb, static_cast<long long>(REPLACEMENTS * LIST_BYTES / 1024 / 4))
      << "resident memory grew by " << grown_kb << " kB over " << REPLACEMENTS << " copies";
  EXPECT_TRUE(run.running());
}

}  // namespace
