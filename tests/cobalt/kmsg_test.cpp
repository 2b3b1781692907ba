// The kernel log writer and the copy's system calls, in-process inside the
// sandbox: records read back from the kernel log, writes interrupted by a
// signal on a full pipe, event records as the kernel packs them.
#include "kmsg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cobalt_run.h"
#include "kernel_log.h"
#include "package_list.h"
#include "syscall_numbers.h"
#include "watch_loop.h"

namespace {

using namespace cobalt_test;

// Read before any test can change it.
const int initial_kmsg_level = kmsg_level;

// A clock count that differs from test to test, so a tag built from it picks out one test's
// records.
std::string nonce() { return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()); }

// Writes through the process-wide kmsg_fd and kmsg_level and reads the result back. Member order
// matters: lock_ is taken before log_ finds its start position, and released only after log_ is
// closed.
class KernelLogWriter : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lock_.held()) << "another run kept the kernel log for four minutes";
    // A fresh descriptor for each test: the kernel rate-limits per open file.
    if (kmsg_fd >= 0) close(kmsg_fd);
    // With no descriptor set, the first message has to open the device again. The level goes back
    // to 3 because a test before this one may have raised it to 6.
    kmsg_fd = -1;
    kmsg_level = 3;
    tag_ = "cobalt-test " + nonce() + ":";
  }
  std::vector<std::string> written() { return lines(log_.matching(tag_)); }

  KernelLogLock lock_;
  KernelLog log_;
  std::string tag_;
};

TEST_F(KernelLogWriter, LevelFilterBeforeAndAfterSetLevel) {
  EXPECT_EQ(initial_kmsg_level, 3);
  struct Case {
    bool after_set_level;
    int level;
    bool written;
  };
  // The "before" cases must come first: the level is raised once, at the first "after" case, and
  // stays there. A level 6 message is therefore dropped in the fourth case and written in the
  // seventh.
  const Case cases[] = {
      {false, 2, true},  {false, 3, true}, {false, 4, false}, {false, 6, false},
      {false, 7, false}, {true, 3, true},  {true, 6, true},   {true, 7, false},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (c.after_set_level && kmsg_level != 6) kmsg_set_level(6);
    const char* phase = c.after_set_level ? "after" : "before";
    kmsg_printf(c.level, "<%d>%s %s level %d\n", c.level, tag_.c_str(), phase, c.level);
    if (c.written)
      expected.push_back(std::to_string(c.level) + " " + tag_ + " " + phase + " level " + std::to_string(c.level));
  }
  EXPECT_GE(kmsg_fd, 0) << "the first message opens the device";
  EXPECT_EQ(written(), expected);
}

TEST_F(KernelLogWriter, RecordsAreCutTo511Characters) {
  kmsg_set_level(6);
  // Whole formatted length, "<6>" and the final newline included.
  const size_t lengths[] = {510, 511, 512, 700};
  std::vector<std::string> expected;
  for (size_t total : lengths) {
    std::string body = tag_ + " " + std::to_string(total) + " ";
    // The 4 are "<6>" and the newline. For a total of 510 the body is 506 characters, so the
    // formatted message is exactly 510 long.
    body.append(total - 4 - body.size(), 'x');
    // A cut at 511 leaves 508 characters after "<6>". A total of 512 has a 508-character body and
    // loses only its newline; a total of 700 has 696 and loses 188 of them as well.
    kmsg_printf(6, "<6>%s\n", body.c_str());
    // The kernel drops the priority and a final newline; a cut record has none.
    expected.push_back("6 " + body.substr(0, std::min(body.size(), size_t{511 - 3})));
  }
  // The kernel shows a record without a final newline to readers only once
  // the next record comes.
  kmsg_printf(6, "<6>%s end\n", tag_.c_str());
  expected.push_back("6 " + tag_ + " end");
  EXPECT_EQ(written(), expected);
}

TEST_F(KernelLogWriter, GatheredEntriesMakeOneRecord) {
  const std::string tag = tag_;
  struct iovec iov[] = {
      {const_cast<char*>("<3>"), 3},
      {const_cast<char*>(tag.data()), tag.size()},
      {const_cast<char*>(" gathered"), 9},
      {const_cast<char*>("\n"), 1},
  };
  // The kernel makes one record of each writev, so four entries must come back as one line.
  // Written one by one, they would show up as separate records.
  kmsg_writev(3, iov, 4);
  EXPECT_EQ(written(), std::vector<std::string>{"3 " + tag + " gathered"});
}

// --- interrupted writes -------------------------------------------------

std::atomic<int> signals_handled{0};
// Does nothing but count, which is allowed in a signal handler; the interrupter thread reads the
// count to know that the signal has arrived.
void count_signal(int) { signals_handled.fetch_add(1); }

// A handler without SA_RESTART, so a blocked write fails with EINTR.
class InterruptedWrite : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lock_.held());
    if (!CALL_STATE_VISIBLE) GTEST_SKIP() << "cannot see what a thread waits in on this build machine";
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &saved_), 0);
    // interrupter() compares the count with its round number, so it has to start from zero in each
    // test.
    signals_handled = 0;
  }
  void TearDown() override { sigaction(SIGUSR1, &saved_, nullptr); }

  // Fills the pipe behind fd, so the next write blocks; returns the bytes in it.
  static size_t fill(int fd) {
    // Non-blocking for the time of the filling, so that the loop ends when the pipe is full
    // instead of hanging. The old flags come back afterwards, because the write under test has to
    // block.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string junk(4096, 'j');
    size_t total = 0;
    for (ssize_t n; (n = write(fd, junk.data(), junk.size())) > 0;) total += static_cast<size_t>(n);
    fcntl(fd, F_SETFL, flags);
    return total;
  }

  // From a second thread: interrupt this thread twice while it is blocked
  // in call nr, check it went back into the call after each, then empty the
  // pipe through read_fd so the write can complete. The verdict is in
  // interrupted_and_repeated_.
  std::thread interrupter(long nr, int read_fd, size_t junk_bytes) {
    // Taken here and not in the lambda: the thread to be interrupted is the caller, which must
    // make the blocking call itself right after this returns. The new thread uses the fixture, so
    // join it before the test ends.
    const pid_t tid = gettid();
    const pthread_t self = pthread_self();
    return std::thread([=, this] {
      bool ok = true;
      for (int i = 0; i < 2 && ok; ++i) {
        // A signal sent before the thread blocks would be handled outside the call and interrupt
        // nothing, hence the wait first.
        ok = wait_until([&] { return thread_blocked_in(tid, nr); }, 3000);
        if (ok) pthread_kill(self, SIGUSR1);
        // Round 0 waits for a count of 1, round 1 for a count of 2. The next look at the blocked
        // thread then comes after the handler has started, not before the signal.
        ok = ok && wait_until([&] { return signals_handled.load() > i; }, 3000);
      }
      // The loop's second round proves the return after the first signal; this proves it after the
      // second.
      ok = ok && wait_until([&] { return thread_blocked_in(tid, nr); }, 3000);
      interrupted_and_repeated_ = ok;
      // Runs even when a check has failed, or the caller would stay blocked and join() would never
      // return. It reads exactly the junk, so what remains in the pipe is the message under test.
      std::vector<char> buf(junk_bytes);
      size_t got = 0;
      while (got < junk_bytes) {
        const ssize_t n = read(read_fd, buf.data() + got, junk_bytes - got);
        if (n > 0)
          got += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
          break;
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  static std::string rest(int fd) {
    // The test still holds the write end open, so a blocking read would wait for more data instead
    // of reporting the end.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  KernelLogLock lock_;
  struct sigaction saved_ {};
  std::atomic<bool> interrupted_and_repeated_{false};
};

TEST_F(InterruptedWrite, LogRecordIsWrittenAgain) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  const size_t junk = fill(p[1]);
  const int saved_fd = kmsg_fd;
  const int saved_level = kmsg_level;
  // Points the log writer at the full pipe, so its writev blocks. Level 6 lets the message through
  // the filter.
  kmsg_fd = p[1];
  kmsg_level = 6;
  struct iovec iov[] = {{const_cast<char*>("<6>cobalt: "), 11}, {const_cast<char*>("interrupted\n"), 12}};
  std::thread t = interrupter(NR_WRITEV, p[0], junk);
  kmsg_writev(6, iov, 2);
  t.join();
  // Put back before the pipe is closed, so that later messages do not go to a closed or reused
  // descriptor.
  kmsg_fd = saved_fd;
  kmsg_level = saved_level;
  EXPECT_TRUE(interrupted_and_repeated_);
  EXPECT_EQ(rest(p[0]), "<6>cobalt: interrupted\n");
  close(p[0]);
  close(p[1]);
}

// The copy's write: a control file whose kernel side sleeps in the call can
// be interrupted like this full pipe.
TEST_F(InterruptedWrite, CopyIsWrittenAgainWhole) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  const size_t junk = fill(p[1]);
  // Only the read end changes: the two ends have separate flags, so the write below still blocks.
  // The interrupter sleeps a millisecond whenever this end gives EAGAIN.
  fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
  const std::string list = "com.example.interrupted 10099 0 /data/i default 3003\n\n";
  std::thread t = interrupter(NR_WRITE, p[0], junk);
  EXPECT_EQ(write_retrying(p[1], list.data(), list.size()), static_cast<ssize_t>(list.size()));
  t.join();
  EXPECT_TRUE(interrupted_and_repeated_);
  EXPECT_EQ(rest(p[0]), list);
  close(p[0]);
  close(p[1]);
}

// --- event records ------------------------------------------------------

constexpr int PARENT_WD = 3, DIR_WD = 1, FILE_WD = 2;

// A record as the kernel packs it: the name padded with NULs.
std::string record(uint32_t mask, const std::string& name = "", int wd = FILE_WD) {
  struct inotify_event e {};
  e.wd = wd;
  e.mask = mask;
  // Room for the name and at least one NUL, rounded up to 16: the 13 characters of "packages.list"
  // take 16 bytes, a 16-character name takes 32. No name means no bytes at all.
  e.len = name.empty() ? 0 : static_cast<uint32_t>((name.size() + 16) / 16 * 16);
  std::string out(reinterpret_cast<const char*>(&e), sizeof e);
  return out + name + std::string(e.len - name.size(), '\0');
}
std::string in_dir(uint32_t mask, const std::string& name) { return record(mask, name, DIR_WD); }
std::string in_parent(uint32_t mask, const std::string& name) { return record(mask, name, PARENT_WD); }

// Feeds packed buffers to take_events() and checks both the action and the updated watch state.
// The state matters as much as the buffer: the same IN_CLOSE_WRITE gives CHECK while watching and
// COPY while awaiting the close of a new file.
TEST(EventRecords, WhatTheLoopDoesAfterThem) {
  const std::string list = "packages.list";
  const std::string long_name(16, 'a');  // name bytes that would read as a mask without IN_IGNORED
  const ListWatch watching{PARENT_WD, DIR_WD, FILE_WD, false};
  const ListWatch awaiting{PARENT_WD, DIR_WD, FILE_WD, true};
  const ListWatch file_dropped{PARENT_WD, DIR_WD, -1, false};
  const ListWatch dir_dropped{PARENT_WD, -1, FILE_WD, false};
  using A = WatchAction;
  struct Case {
    const char* what;
    ListWatch before;
    std::string buf;
    WatchAction action;
    ListWatch after;
  };
  // Descriptor 7 belongs to none of the three watches, so its records must change nothing. In the
  // cut buffers a header is 16 bytes: 20 bytes keep a whole IN_IGNORED header, which still counts
  // without its name, while 16 + 8 leave only "packages", which must not match.
  const Case cases[] = {
      {"nothing", watching, "", A::NONE, watching},
      {"deleted only", watching, record(IN_DELETE_SELF), A::NONE, watching},
      {"file watch dropped", watching, record(IN_DELETE_SELF) + record(IN_IGNORED), A::COPY, file_dropped},
      {"directory watch dropped", watching, record(IN_IGNORED, "", DIR_WD), A::COPY, dir_dropped},
      {"parent watch dropped", watching, in_parent(IN_IGNORED, ""), A::COPY, {-1, DIR_WD, FILE_WD, false}},
      {"a watch moved to a newer file dropped", watching, record(IN_IGNORED, "", 7), A::NONE, watching},
      {"records lost", watching, record(IN_Q_OVERFLOW, "", -1), A::COPY, watching},
      {"directory moved", watching, record(IN_MOVE_SELF, "", DIR_WD), A::CHECK, watching},
      {"a directory moved, once watched", watching, record(IN_MOVE_SELF, "", 7), A::NONE, watching},
      {"directory moved, then dropped", watching, record(IN_MOVE_SELF, "", DIR_WD) + record(IN_IGNORED, "", DIR_WD),
       A::COPY, dir_dropped},
      {"directory renamed away", watching, in_parent(IN_MOVED_FROM | IN_ISDIR, "system"), A::CHECK, watching},
      {"directory deleted", watching, in_parent(IN_DELETE | IN_ISDIR, "system"), A::CHECK, watching},
      {"a directory renamed to its name", watching, in_parent(IN_MOVED_TO | IN_ISDIR, "system"), A::CHECK, watching},
      {"other names above", watching,
       in_parent(IN_MOVED_FROM | IN_ISDIR, "system.old") + in_parent(IN_DELETE, "systems") +
           in_parent(IN_MOVED_TO, list),
       A::NONE, watching},
      {"its name in the list's directory", watching, in_dir(IN_MOVED_TO | IN_ISDIR, "system"), A::NONE, watching},
      {"other names", watching,
       in_dir(IN_CLOSE_WRITE, list + ".tmp") + in_dir(IN_MOVED_TO, "packages.xml") + in_dir(IN_CREATE, "packages.lis"),
       A::NONE, watching},
      {"renamed over", watching, in_dir(IN_MOVED_TO, list), A::CHECK, watching},
      {"closed after a write", watching, in_dir(IN_CLOSE_WRITE, list), A::CHECK, watching},
      {"made and closed", watching, in_dir(IN_CREATE, list) + in_dir(IN_CLOSE_WRITE, list), A::COPY, watching},
      {"made, still open", watching, in_dir(IN_CREATE, list), A::NONE, awaiting},
      {"closed after it was made", awaiting, in_dir(IN_CLOSE_WRITE, list), A::COPY, watching},
      {"renamed over while being made", awaiting, in_dir(IN_MOVED_TO, list), A::CHECK, watching},
      {"a close, then a new file", watching, in_dir(IN_CLOSE_WRITE, list) + in_dir(IN_CREATE, list), A::CHECK,
       awaiting},
      {"the name on another watch", watching, record(IN_MOVED_TO, list, 7), A::NONE, watching},
      {"dropped after records with names", watching,
       record(IN_DELETE_SELF, long_name) + in_dir(IN_CLOSE_WRITE, long_name) + record(IN_IGNORED), A::COPY,
       file_dropped},
      {"dropped, its name cut off", watching, record(IN_DELETE_SELF) + record(IN_IGNORED, long_name).substr(0, 20),
       A::COPY, file_dropped},
      {"the name cut off", watching, in_dir(IN_MOVED_TO, list).substr(0, 16 + 8), A::NONE, watching},
      {"a tail shorter than a header", watching, record(IN_DELETE_SELF) + std::string(8, '\xff'), A::NONE, watching},
  };
  for (const Case& c : cases) {
    // A copy, since take_events() changes the state it is given.
    ListWatch w = c.before;
    EXPECT_EQ(take_events(c.buf.data(), c.buf.size(), &w), c.action) << c.what;
    EXPECT_EQ(w.parent_wd, c.after.parent_wd) << c.what;
    EXPECT_EQ(w.dir_wd, c.after.dir_wd) << c.what;
    EXPECT_EQ(w.file_wd, c.after.file_wd) << c.what;
    EXPECT_EQ(w.awaiting_close, c.after.awaiting_close) << c.what;
  }
}

TEST_F(KernelLogWriter, ShortOrFailedEventReadsEndWithTheirStatus) {
  struct Case {
    const char* what;
    size_t bytes;  // written before the write end closes
    bool bad_fd;
    ssize_t result;
    const char* reason;  // nullptr: nothing logged
  };
  // A nameless record is 16 bytes, just the header, so 8 bytes are half of one and 16 are the
  // smallest read that succeeds.
  const Case cases[] = {
      {"less than a header", 8, false, -EIO, "Input/output error"},
      {"end of file", 0, false, -EIO, "Input/output error"},
      {"a whole record", 16, false, 16, nullptr},
      {"not open", 0, true, -EBADF, "Bad file descriptor"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const std::string bytes = record(IN_IGNORED).substr(0, c.bytes);
    ASSERT_EQ(write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // With the write end closed, an empty pipe reads as end of file; left open, that case would
    // block.
    close(p[1]);
    // Closed early to make the number invalid; the second close below is skipped for this case,
    // since the number could by then belong to another file.
    if (c.bad_fd) close(p[0]);
    char buf[512];
    EXPECT_EQ(read_events(p[0], buf, sizeof buf), c.result) << c.what;
    if (!c.bad_fd) close(p[0]);
    if (c.reason) expected.push_back(std::string("3 cobalt: failed to read inotify event: ") + c.reason);
  }
  // This prefix carries no tag, so the comparison relies on lock_ keeping other runs out and on
  // log_ starting at this test.
  EXPECT_EQ(lines(log_.matching("cobalt: failed to read inotify event")), expected);
}

}  // namespace
