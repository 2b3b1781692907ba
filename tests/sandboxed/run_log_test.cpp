// The test log on /cache and the device settings dump, against fixture
// files at the device's own paths.
#include "log/run_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "device/settings_dump.h"
#include "device/thermal.h"
#include "display/status_screen.h"
#include "engine/failure_report.h"
#include "fixture.h"
#include "loop/cycle_line.h"
#include "loop/run_outcome.h"
#include "planted_log.h"

namespace {

const std::string LOG = "/cache/ramcheck.log";
const std::string CPU = "/sys/devices/system/cpu";
const std::string TOOLS = std::string(PROJECT_DIR) + "/tools/fake-android/";

// The power text of a phone without supply files, and a fixed CPU text.
const std::string POWER = "CHGR=no, B=0%,0.0C,0.000v";
const std::string CPU_TEXT = "ON:0-3, 1.2Ghz, inter";

void set_temps(std::initializer_list<int> temps) {
  for (int& t : sensor_temps) t = TEMP_ABSENT;
  int i = 0;
  for (int t : temps) sensor_temps[i++] = t;
}

std::string local_stamp(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y%m%d-%H:%M:%S ", &tm);
  return text;
}

class TestLog : public testing::Test {
 protected:
  void SetUp() override {
    log_close();
    fixture::remove_tree("/cache");
    fixture::make_dirs("/cache");
    fixture::remove_tree(CPU);
    fixture::remove_tree("/sys/ram");
    test_status = TEST_STATUS_INITIAL;
    num_cores = 4;
    set_temps({});
  }
  void TearDown() override { log_close(); }
};

TEST_F(TestLog, OpenAppendsAndSetsPermissions) {
  fixture::write_file(LOG, "earlier run\n");
  chmod(LOG.c_str(), 0600);
  ASSERT_EQ(log_open(), 0);
  FILE* first = log_file;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(log_open(), 0);  // already open: same stream, nothing reopened
  EXPECT_EQ(log_file, first);
  fputs("this run\n", log_file);
  log_close();
  EXPECT_EQ(log_file, nullptr);
  log_close();  // a second close does nothing
  EXPECT_EQ(fixture::read_file(LOG), "earlier run\nthis run\n");
  struct stat st;
  ASSERT_EQ(stat(LOG.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A fresh file gets 0644 whatever the umask.
  fixture::remove_tree(LOG);
  mode_t old = umask(077);
  ASSERT_EQ(log_open(), 0);
  umask(old);
  ASSERT_EQ(stat(LOG.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(TestLog, OpenFailureIsReported) {
  fixture::make_dirs(LOG);  // a directory where the file should be
  fixture::Capture out(1);
  EXPECT_EQ(log_open(), -1);
  EXPECT_EQ(out.stop(), "Fail to open log file: /cache/ramcheck.log\n");
  EXPECT_EQ(log_file, nullptr);
}

// Where /cache cannot take the log, it goes to /data/local/tmp, and the
// console says so; the interrupt path follows the same choice.
TEST_F(TestLog, FallbackWithoutAWritableCache) {
  const std::string FALLBACK = "/data/local/tmp/ramcheck.log";
  struct {
    const char* name;
    bool read_only;  // else no /cache at all
  } cases[] = {{"no /cache", false}, {"read-only /cache", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::remove_tree("/cache");
    fixture::remove_tree("/data/local/tmp");
    fixture::make_dirs("/data/local/tmp");
    fixture::write_file(FALLBACK, "earlier run\n");
    bool mounted = false;
    if (c.read_only) {
      fixture::make_dirs("/cache");
      mounted = mount("/cache", "/cache", nullptr, MS_BIND, nullptr) == 0 &&
                mount(nullptr, "/cache", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
      ASSERT_TRUE(mounted) << strerror(errno);
    }
    fixture::Capture out(1);
    int opened = log_open();
    std::string console = out.stop();
    ASSERT_EQ(opened, 0);
    EXPECT_EQ(console, "log_open: no writable /cache, log file: " + FALLBACK + "\n");
    EXPECT_STREQ(log_path(), FALLBACK.c_str());
    fputs("this run\n", log_file);
    log_close();
    EXPECT_EQ(fixture::read_file(FALLBACK), "earlier run\nthis run\n");
    EXPECT_FALSE(fixture::exists(LOG));
    if (mounted) umount("/cache");
  }
  fixture::make_dirs("/cache");
  ASSERT_EQ(log_open(), 0);  // a writable /cache is chosen again
  EXPECT_STREQ(log_path(), LOG.c_str());
}

// Whoever can write /cache (or /data/local/tmp) must not make root append
// to, expose or wait on another file: anything but a plain file of its own
// at the log's path is a log that cannot be opened, at once.
TEST_F(TestLog, LinkOrFifoAtTheLogPathIsRefused) {
  using namespace planted_log;
  struct {
    const char* name;
    std::string path;
    bool cache;
  } places[] = {{"/cache", LOG, true}, {"fallback", "/data/local/tmp/ramcheck.log", false}};
  for (const auto& place : places) {
    for (const PlantedCase& planted : PLANTED) {
      SCOPED_TRACE(std::string(place.name) + ", " + planted.name);
      fixture::remove_tree("/cache");
      if (place.cache) fixture::make_dirs("/cache");
      fixture::make_dirs("/data/local/tmp");
      const int reader = plant(planted.kind, place.path);
      const std::string path = place.path;
      fixture::check_in_child([&path] {
        alarm(5);  // an open that waits ends the child, and fails the test
        fixture::Capture out(1);
        EXPECT_EQ(log_open(), -1);
        EXPECT_NE(out.stop().find("Fail to open log file: " + path + "\n"), std::string::npos);
        EXPECT_EQ(log_file, nullptr);
        EXPECT_EQ(open_log_fd(path.c_str()), -1);  // the interrupt path's open
      });
      expect_untouched(planted.kind, place.path, reader);
      fixture::remove_tree(place.path);
    }
  }
}

// A /cache of its own: a small tmpfs with the given limits.
bool mount_small_cache(const char* options) {
  fixture::remove_tree("/cache");
  fixture::make_dirs("/cache");
  return mount("small-cache", "/cache", "tmpfs", 0, options) == 0;
}

// Fills the small /cache to its last byte.
void fill_cache() {
  int fd = open("/cache/filler", O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0) << strerror(errno);
  char block[4096] = {};
  while (write(fd, block, sizeof block) > 0) {
  }
  while (write(fd, block, 1) > 0) {
  }
  close(fd);
}

// The message lines added since the ring held count messages.
std::vector<std::string> messages_since(uint32_t count) {
  std::vector<std::string> added;
  for (uint32_t i = count; i < message_count; ++i) added.emplace_back(message_lines[i % MESSAGE_LINES]);
  return added;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

uint32_t wrong_word(uintptr_t) { return 0x55555545; }

// A /cache that fills up mid-run: every kind of log write is checked, the
// first failure is said once on the console and on the screen, the run
// goes on, and it reads as a run whose log lost lines.
TEST_F(TestLog, FullCacheIsSaidOnceAndMarksTheRun) {
  struct {
    const char* name;
    void (*write)();
    const char* shown;  // the line the page must still show, if any
  } cases[] = {
      {"message line", [] { add_message_line("Running..."); }, "Running..."},
      {"run line", [] { add_run_line(false, "Test PASSED: 1 of 1 cycles, errcnt=0, 36 MB"); },
       "Test PASSED: 1 of 1 cycles, errcnt=0, 36 MB"},
      {"cycle line", [] { log_cycle_line(); }, nullptr},
      {"banner and settings dump", [] { log_banner(log_file); }, nullptr},
      {"failure report",
       [] {
         report_stream = log_file;
         report_word_failure(WordFailure::FILL, "ddr_specific_value_test", 0x1000, wrong_word, 0x55555555);
         report_stream = nullptr;
       },
       nullptr},
  };
  pagemap_fd = open("/dev/zero", O_RDONLY);  // lookups that find no frame, quietly
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mount_small_cache("size=64k")) << strerror(errno);
    // An earlier run and this run's first line fill the log's first page
    // (tmpfs takes space a page at a time), the filler the rest.
    const std::string first = "Test START: cycles=1\n";
    ASSERT_TRUE(fixture::write_file(LOG, std::string(page_size - first.size() - 1, 'e') + "\n"));
    ASSERT_EQ(log_open(), 0);
    EXPECT_EQ(log_line("Test START: cycles=1"), 0);
    EXPECT_FALSE(log_write_failed());
    fill_cache();

    const uint32_t before = message_count;
    fixture::Capture out(1);
    c.write();
    EXPECT_TRUE(log_write_failed());
    EXPECT_EQ(log_line("next line"), -1);  // a worker's failure reaches the screen here
    add_message_line("Removed: 0 slots");
    const std::string console = out.stop();
    EXPECT_EQ(occurrences(console, "Log write failed: "), 1u) << console;
    EXPECT_NE(console.find("Log write failed: No space left on device\n"), std::string::npos) << console;
    const auto added = messages_since(before);
    EXPECT_EQ(std::count(added.begin(), added.end(), "Log write failed: No space lef"), 1)
        << testing::PrintToString(added);
    EXPECT_EQ(added.back(), "Removed: 0 slots");
    if (c.shown) {
      EXPECT_EQ(std::count(added.begin(), added.end(), c.shown), 1) << testing::PrintToString(added);
    }
    for (uint32_t k = before; k < message_count; ++k) {
      const bool failure = std::string(message_lines[k % MESSAGE_LINES]).rfind("Log write failed: ", 0) == 0;
      EXPECT_EQ(message_alert[k % MESSAGE_LINES], failure) << "the failure alone in the error colour";
    }
    EXPECT_EQ(fixture::read_file(LOG).substr(page_size - first.size()), first) << "nothing after the failure";
    log_close();
    umount2("/cache", MNT_DETACH);
  }
  close(pagemap_fd);
  pagemap_fd = -1;
}

// A /cache that cannot take a new file (no inode left) does not end the
// program: the log goes to the fallback. A log already there stays there.
TEST_F(TestLog, CacheWithoutRoomForANewLogFallsBack) {
  const std::string FALLBACK = "/data/local/tmp/ramcheck.log";
  struct {
    const char* name;
    bool log_exists;
    std::string path;
  } cases[] = {{"no log yet", false, FALLBACK}, {"log already there", true, LOG}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::remove_tree(FALLBACK);
    fixture::make_dirs("/data/local/tmp");
    ASSERT_TRUE(mount_small_cache("nr_inodes=2")) << strerror(errno);
    const char* last = c.log_exists ? LOG.c_str() : "/cache/filler";
    ASSERT_TRUE(fixture::write_file(last, ""));
    ASSERT_LT(open("/cache/more", O_WRONLY | O_CREAT, 0600), 0);  // full
    fixture::Capture out(1);
    ASSERT_EQ(log_open(), 0);
    const std::string console = out.stop();
    EXPECT_STREQ(log_path(), c.path.c_str());
    EXPECT_EQ(console, c.log_exists ? "" : "log_open: no writable /cache, log file: " + FALLBACK + "\n");
    EXPECT_EQ(log_line("this run"), 0);
    log_close();
    EXPECT_EQ(fixture::read_file(c.path), "this run\n");
    umount2("/cache", MNT_DETACH);
  }
}

// A bad phone may fail on every pass for a weekend: past the run's limit
// its failure lines reach the console only, said once in the log and on
// the console, while the cycle, message and result lines go on.
TEST_F(TestLog, FailureLinesStopAtTheRunsLimit) {
  ASSERT_EQ(log_open(), 0);
  const std::string line =
      "-ddr_specific_value_test-\tfill failure at addr 0x(nil) (virt 0x0x1000) is 0x55555545 (intended 0x55555555)\n";
  const uint64_t lines_to_limit = LOG_RUN_LIMIT_BYTES / line.size() + 1;
  for (uint64_t i = 0; i < lines_to_limit; ++i) ASSERT_EQ(log_failure_line(log_file, line.c_str()), 0);
  const off_t at_limit = static_cast<off_t>(lines_to_limit * line.size());

  pagemap_fd = open("/dev/zero", O_RDONLY);
  report_stream = log_file;
  fixture::Capture out(1);
  for (int i = 0; i < 3; ++i)
    report_word_failure(WordFailure::FILL, "ddr_specific_value_test", 0x1000, wrong_word, 0x55555555);
  report_more_failures("ddr_specific_value_test", 12, 0x1000);
  log_cycle_line();
  add_message_line("Removed: 0 slots");
  EXPECT_EQ(log_line("Test FAILED: 1 of 1 cycles, errcnt=1, 28 MB"), 0);
  const std::string console = out.stop();
  report_stream = nullptr;
  close(pagemap_fd);
  pagemap_fd = -1;
  log_close();

  const std::string LIMIT = "Log limit reached: failure lines of this run are no longer logged\n";
  EXPECT_EQ(occurrences(console, LIMIT), 1u);
  EXPECT_EQ(occurrences(console, line), 3u) << "the console keeps every failure line";
  EXPECT_EQ(occurrences(console, "12 more failures in this pass"), 1u);
  const std::string log = fixture::read_file(LOG);
  const std::string tail = log.substr(static_cast<size_t>(at_limit));
  EXPECT_EQ(tail.find(LIMIT), 0u) << tail.substr(0, 200);
  EXPECT_EQ(occurrences(tail, "failure"), 1u) << "only the limit's own line";
  EXPECT_NE(tail.find("-- Test Cycle#    0, settings ("), std::string::npos);
  EXPECT_NE(tail.find("\nRemoved: 0 slots\nTest FAILED: 1 of 1 cycles, errcnt=1, 28 MB\n"), std::string::npos);

  ASSERT_EQ(log_open(), 0);  // the next run logs its failures again
  EXPECT_EQ(log_failure_line(log_file, line.c_str()), 0);
  log_close();
}

// The limit is exact: a run that has logged one byte less than 4 MiB logs
// its next failure line whole; one that has logged 4 MiB logs the limit's
// line instead.
TEST_F(TestLog, FailureLinesGoUpToTheLimitExactly) {
  const std::string LIMIT = "Log limit reached: failure lines of this run are no longer logged\n";
  const std::string next =
      "-ddr_specific_value_test-\tfill failure at addr 0x(nil) (virt 0x0x1000) is 0x55555545 (intended 0x55555555)\n";
  const std::string kilobyte = std::string(1023, 'k') + "\n";
  for (uint64_t before : {LOG_RUN_LIMIT_BYTES - 1, LOG_RUN_LIMIT_BYTES}) {
    SCOPED_TRACE(before);
    log_close();
    fixture::remove_tree(LOG);
    ASSERT_EQ(log_open(), 0);
    for (uint64_t i = 0; i < before / kilobyte.size(); ++i) {
      ASSERT_EQ(log_failure_line(log_file, kilobyte.c_str()), 0);
    }
    const uint64_t rest = before % kilobyte.size();
    if (rest) {
      ASSERT_EQ(log_failure_line(log_file, (std::string(rest - 1, 'r') + "\n").c_str()), 0);
    }
    fixture::Capture out(1);
    const bool below = before < LOG_RUN_LIMIT_BYTES;
    EXPECT_EQ(log_failure_line(log_file, next.c_str()), below ? 0 : -1);
    out.stop();
    log_close();
    const std::string log = fixture::read_file(LOG);
    ASSERT_EQ(log.size(), before + (below ? next.size() : LIMIT.size()));
    EXPECT_EQ(log.substr(before), below ? next : LIMIT);
  }
}

// A close that fails (the stream's last bytes, or the close itself) loses
// the log's end: a run whose result line said PASSED then exits with 3.
// A write that fails without setting errno counts as failed all the same.
int failing_close(void*) {
  errno = EIO;
  return -1;
}
ssize_t failing_write_without_errno(void*, const char*, size_t) { return -1; }
ssize_t taking_write(void*, const char*, size_t n) { return static_cast<ssize_t>(n); }

TEST_F(TestLog, FailedCloseOrAWriteFailingWithoutErrnoIsALogThatFailed) {
  struct {
    const char* what;
    cookie_io_functions_t io;
    bool close_fails;
  } cases[] = {{"the close fails", {nullptr, taking_write, nullptr, failing_close}, true},
               {"a write fails, errno left 0", {nullptr, failing_write_without_errno, nullptr, nullptr}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(log_open(), 0);
    fclose(log_file);
    log_file = fopencookie(nullptr, "w", c.io);
    ASSERT_NE(log_file, nullptr);
    setvbuf(log_file, nullptr, _IOLBF, BUFSIZ);
    reset_run_outcome();
    post_run_line = [](bool, const char* text) { log_line(text); };
    test_status.max_cycles = test_status.cycles = 1;
    test_status.memsize = 36;
    fixture::Capture out(1);
    run_started();
    if (c.close_fails) {
      run_ended(false);
      EXPECT_FALSE(log_write_failed());
      EXPECT_EQ(run_exit_status(), 0);
    }
    log_close();
    const std::string console = out.stop();
    post_run_line = add_run_line;
    EXPECT_TRUE(log_write_failed());
    EXPECT_NE(console.find("Log write failed: Input/output error\n"), std::string::npos) << console;
    if (c.close_fails) {
      EXPECT_EQ(run_exit_status(), EXIT_RUN_INCOMPLETE);
    }
    reset_run_outcome();
  }
}

TEST_F(TestLog, CycleLines) {
  fixture::write_file(CPU + "/online", "0-3\n");
  fixture::write_file(CPU + "/cpu0/cpufreq/scaling_cur_freq", "1190400\n");
  fixture::write_file(CPU + "/cpu0/cpufreq/scaling_governor", "interactive\n");
  ASSERT_EQ(cpu_status(1), CPU_TEXT);

  std::initializer_list<int> sixteen = {30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45};
  struct {
    int cycles;
    const char* number;  // as the line shows it
    std::initializer_list<int> temps;
    std::string tail;  // after "cycles=N, errcnt=E"
  } cases[] = {
      {0, "    0", {}, ")"},
      {10, "   10", {35, 37}, ", ts0=35, ts1=37)"},
      {20, "   20", {35, -4, TEMP_ABSENT, 50}, ", ts0=35, ts1=-4)"},  // nothing after the gap
      {30, "   30", sixteen,
       ", ts0=30, ts1=31, ts2=32, ts3=33, ts4=34, ts5=35, ts6=36, ts7=37, ts8=38, ts9=39, ts10=40, "
       "ts11=41, ts12=42, ts13=43, ts14=44, ts15=45)"},
      {123456, "123456", {0}, ", ts0=0)"},  // wider than the five columns
  };
  test_status.memsize = 1008;
  test_status.errcnt = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cycles);
    log_close();
    fixture::remove_tree(LOG);
    ASSERT_EQ(log_open(), 0);
    test_status.cycles = c.cycles;
    set_temps(c.temps);
    time_t before = time(nullptr);
    log_cycle_line();
    time_t after = time(nullptr);
    // On disk at once, before the log is closed.
    std::string line = fixture::read_file(LOG);
    std::string body = std::string("-- Test Cycle#") + c.number + ", settings (" + POWER + ", " + CPU_TEXT +
                       ", memsize=1008, cycles=" + std::to_string(c.cycles) + ", errcnt=2" + c.tail + "\n";
    EXPECT_TRUE(line == local_stamp(before) + body || line == local_stamp(after) + body) << line;
  }
}

TEST_F(TestLog, CycleLineWithoutLogIsDropped) {
  log_cycle_line();  // must not crash with no stream
  EXPECT_FALSE(fixture::exists(LOG));
}

// Whatever the program has written as a whole line is in the file even when
// the process is killed without any chance to flush or close: a message
// line, and a plain report line written straight into the stream.
TEST_F(TestLog, LinesSurviveAKill) {
  struct {
    const char* name;
    int (*run)(void*);
    std::string expected;
  } cases[] = {
      {"message line last",
       [](void*) -> int {
         if (log_open() != 0) return 1;
         add_message_line("Test Running: cycle %d", 7);
         raise(SIGKILL);
         return 2;
       },
       "Test Running: cycle 7\n"},
      {"report line last",
       [](void*) -> int {
         if (log_open() != 0) return 1;
         fprintf(log_file, "Failure at 0x%08x\n", 0x1234);
         log_cycle_line();
         fprintf(log_file, "last line\n");
         raise(SIGKILL);
         return 2;
       },
       "Failure at 0x00001234\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::write_file(LOG, "earlier run\n");
    int status = fixture::run_in_child(c.run, nullptr);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    std::string text = fixture::read_file(LOG);
    EXPECT_EQ(text.find("earlier run\n" + c.expected), 0u) << text;
  }
  std::string text = fixture::read_file(LOG);
  EXPECT_NE(text.find("-- Test Cycle#    0, settings ("), std::string::npos) << text;
  EXPECT_NE(text.find("errcnt=0)\nlast line\n"), std::string::npos) << text;
}

class Settings : public TestLog {
 protected:
  void SetUp() override {
    TestLog::SetUp();
    fixture::remove_tree("/data/fake-android");
    for (const char* tool : {"getprop", "setprop"}) {
      std::string to = std::string("/system/bin/") + tool;
      fixture::write_file(to, fixture::read_file(TOOLS + tool));
      chmod(to.c_str(), 0755);
    }
    fixture::write_file("/data/fake-android/properties", "ro.boot.serialno=8c2f91a7\n");
    // A known /proc/cpuinfo, longer than the settings buffer.
    cpuinfo_ = "processor\t: 0\nHardware\t: Test board\n";
    while (cpuinfo_.size() < 3000) cpuinfo_ += "Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32\n";
    fixture::write_file("/tmp/cpuinfo", cpuinfo_);
    mounted_ = mount("/tmp/cpuinfo", "/proc/cpuinfo", nullptr, MS_BIND, nullptr) == 0;
  }
  void TearDown() override {
    if (mounted_) umount2("/proc/cpuinfo", MNT_DETACH);
    TestLog::TearDown();
  }
  std::string dump() {
    FILE* f = tmpfile();
    log_device_settings(f);
    fflush(f);
    rewind(f);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
  }
  std::string cpuinfo_;
  bool mounted_ = false;
};

const char* const FREQ_FILES[] = {
    "scaling_cur_freq", "scaling_min_freq", "scaling_max_freq", "scaling_available_frequencies",
    "cpuinfo_cur_freq", "cpuinfo_min_freq", "cpuinfo_max_freq"};

TEST_F(Settings, DumpForFourAndEightCores) {
  ASSERT_TRUE(mounted_);
  for (int cpu : {0, 4})
    for (const char* f : FREQ_FILES)
      fixture::write_file(CPU + "/cpu" + std::to_string(cpu) + "/cpufreq/" + f, std::to_string(cpu) + "-" + f + "\n");
  fixture::write_file(CPU + "/cpu0/cpufreq/scaling_available_frequencies", "300000 960000 1190400 \n");
  fixture::write_file(CPU + "/present", "0-7\n");
  fixture::write_file("/sys/ram/info", "LPDDR4 3GB\x01rank 2\n");
  fixture::remove_tree(CPU + "/cpu4/cpufreq/cpuinfo_cur_freq");  // unreadable: path and "=" alone

  std::string cpu0, cpu4;
  for (const char* f : FREQ_FILES) {
    std::string p0 = CPU + "/cpu0/cpufreq/" + f, p4 = CPU + "/cpu4/cpufreq/" + f;
    cpu0 += p0 + "=" + (strcmp(f, "scaling_available_frequencies") ? std::string("0-") + f : "300000 960000 1190400 ") +
            "\n";
    cpu4 += p4 + "=" + (strcmp(f, "cpuinfo_cur_freq") ? std::string("4-") + f : "") + "\n";
  }
  const std::string head = "Phone Settings\n" + std::string(14, ' ') + "ro.boot.serialno=8c2f91a7\n";
  const std::string tail =
      "/proc/cpuinfo=" + cpuinfo_.substr(0, 1023) + "\n" + CPU + "/present=0-7\n" + "/sys/ram/info=LPDDR4 3GB\n";
  for (uint32_t cores : {1u, 4u}) {
    num_cores = cores;
    EXPECT_EQ(dump(), head + cpu0 + tail) << cores;
  }
  for (uint32_t cores : {5u, 8u}) {
    num_cores = cores;
    EXPECT_EQ(dump(), head + cpu0 + cpu4 + tail) << cores;
  }
}

TEST_F(Settings, EmptyValuesAndBanner) {
  ASSERT_TRUE(mounted_);
  fixture::write_file("/data/fake-android/properties", "");
  fixture::write_file("/tmp/cpuinfo", "");  // through the bind mount
  std::string expected =
      "RAMCHECK Ver 4.1.0 5/20/2015\nPhone Settings\n" + std::string(14, ' ') + "ro.boot.serialno=\n";
  for (const char* f : FREQ_FILES) expected += CPU + "/cpu0/cpufreq/" + f + "=\n";
  expected += "/proc/cpuinfo=\n" + CPU + "/present=\n/sys/ram/info=\n";

  ASSERT_EQ(log_open(), 0);
  log_banner(log_file);
  log_close();
  EXPECT_EQ(fixture::read_file(LOG), expected);
}

}  // namespace
