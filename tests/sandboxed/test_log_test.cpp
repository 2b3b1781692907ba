// The test log on /cache and the device settings dump, against fixture
// files at the device's own paths.
#include "test_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>

#include "fixture.h"
#include "state.h"
#include "status_screen.h"
#include "thermal.h"

namespace {

// The path is spelled out here rather than taken from log_path(), so the tests also notice if the
// program starts writing somewhere else.
const std::string LOG = "/cache/ramcheck.log";
const std::string CPU = "/sys/devices/system/cpu";
const std::string TOOLS = std::string(PROJECT_DIR) + "/tools/fake-android/";

// The power text of a phone without supply files, and a fixed CPU text.
const std::string POWER = "CHGR=no, B=0%,0.0C,0.000v";
// What cpu_status gives for the files CycleLines writes: 1190400 kHz is rounded to 1.2Ghz, and the
// governor "interactive" is cut to its first five letters.
const std::string CPU_TEXT = "ON:0-3, 1.2Ghz, inter";

// Marks every slot absent first, so no reading from an earlier case lingers behind a shorter list.
// The list must not be longer than sensor_temps, as nothing checks the index.
void set_temps(std::initializer_list<int> temps) {
  for (int& t : sensor_temps) t = TEMP_ABSENT;
  int i = 0;
  for (int t : temps) sensor_temps[i++] = t;
}

// The stamp ends in a space, so the rest of an expected line can be appended directly. It uses
// local time, as the log does.
std::string local_stamp(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y%m%d-%H:%M:%S ", &tm);
  return text;
}

// Each test starts with no open log, an empty /cache, no CPU or RAM files, four cores and no
// temperatures.
class TestLog : public testing::Test {
 protected:
  void SetUp() override {
    // Close before removing the tree: log_open keeps a stream that is already open, so a leftover
    // one would go on writing to a deleted file.
    log_close();
    fixture::remove_tree("/cache");
    fixture::make_dirs("/cache");
    fixture::remove_tree(CPU);
    fixture::remove_tree("/sys/ram");
    test_status = TEST_STATUS_INITIAL;
    num_cores = 4;
    set_temps({});
  }
  // Also runs after a failed ASSERT, which may leave the log open.
  void TearDown() override { log_close(); }
};

TEST_F(TestLog, OpenAppendsAndSetsPermissions) {
  fixture::write_file(LOG, "earlier run\n");
  // Starting at 0600 makes the 0644 check below prove that log_open changes the mode of an
  // existing file too.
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
  // With this umask a plain create would lose all group and other bits. The old mask is put back
  // straight after the open, so later fixture files are not affected.
  mode_t old = umask(077);
  ASSERT_EQ(log_open(), 0);
  umask(old);
  ASSERT_EQ(stat(LOG.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(TestLog, OpenFailureIsReported) {
  // A directory cannot be opened for writing even by root, whom permission bits would not stop.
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
  // Both cases must end the same way: the old fallback content is kept, the new line follows it,
  // and no log appears in /cache.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::remove_tree("/cache");
    fixture::remove_tree("/data/local/tmp");
    fixture::make_dirs("/data/local/tmp");
    fixture::write_file(FALLBACK, "earlier run\n");
    bool mounted = false;
    if (c.read_only) {
      fixture::make_dirs("/cache");
      // A read-only bind takes two calls, because the first one ignores MS_RDONLY: bind /cache
      // onto itself, then remount that bind read-only. Clearing the write bits instead would not
      // stop root.
      mounted = mount("/cache", "/cache", nullptr, MS_BIND, nullptr) == 0 &&
                mount(nullptr, "/cache", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
      ASSERT_TRUE(mounted) << strerror(errno);
    }
    fixture::Capture out(1);
    int opened = log_open();
    // Stop capturing before the checks, so that their failure messages reach the real console.
    std::string console = out.stop();
    ASSERT_EQ(opened, 0);
    EXPECT_EQ(console, "log_open: no writable /cache, log file: " + FALLBACK + "\n");
    EXPECT_STREQ(log_path(), FALLBACK.c_str());
    fputs("this run\n", log_file);
    log_close();
    EXPECT_EQ(fixture::read_file(FALLBACK), "earlier run\nthis run\n");
    EXPECT_FALSE(fixture::exists(LOG));
    // The mount has to go before /cache is used again, since nothing can be created or removed
    // beneath it while it is read-only.
    if (mounted) umount("/cache");
  }
  fixture::make_dirs("/cache");
  // The path is chosen at each open, not remembered from the fallback runs above.
  ASSERT_EQ(log_open(), 0);  // a writable /cache is chosen again
  EXPECT_STREQ(log_path(), LOG.c_str());
}

// Whoever can write /cache must not make root append to, or expose, another
// file: a link at the log's path is a log that cannot be opened, for the
// fallback too.
TEST_F(TestLog, LinkAtTheLogPathIsRefused) {
  const std::string SECRET = "/tmp/secret";
  struct {
    const char* name;
    std::string link;
    bool cache;
  } cases[] = {{"/cache", LOG, true}, {"fallback", "/data/local/tmp/ramcheck.log", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::remove_tree("/cache");
    // The second case needs /cache to be missing, or log_open would never try the fallback path.
    if (c.cache) fixture::make_dirs("/cache");
    fixture::make_dirs("/data/local/tmp");
    // Removes a link itself and not its target, so a leftover from an earlier run cannot make
    // symlink fail.
    fixture::remove_tree(c.link);
    fixture::write_file(SECRET, "secret\n");
    // Together with the content, this mode shows whether the link was followed: an append would
    // change the text, and setting the log's mode would turn 0600 into 0644.
    chmod(SECRET.c_str(), 0600);
    ASSERT_EQ(symlink(SECRET.c_str(), c.link.c_str()), 0);
    fixture::Capture out(1);
    EXPECT_EQ(log_open(), -1);
    // A search rather than an exact match, because the fallback case may print its notice about
    // /cache before this line.
    EXPECT_NE(out.stop().find("Fail to open log file: " + c.link + "\n"), std::string::npos);
    EXPECT_EQ(log_file, nullptr);
    EXPECT_EQ(open_log_fd(c.link.c_str()), -1);  // the interrupt path's open
    EXPECT_EQ(fixture::read_file(SECRET), "secret\n");
    struct stat st;
    ASSERT_EQ(stat(SECRET.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // SetUp does not clear /data/local/tmp, so the link would otherwise outlive this test.
    fixture::remove_tree(c.link);
  }
}

TEST_F(TestLog, CycleLines) {
  fixture::write_file(CPU + "/online", "0-3\n");
  fixture::write_file(CPU + "/cpu0/cpufreq/scaling_cur_freq", "1190400\n");
  fixture::write_file(CPU + "/cpu0/cpufreq/scaling_governor", "interactive\n");
  // Checks the CPU text by itself first, so a wrong one is not mistaken for a fault in the log
  // line.
  ASSERT_EQ(cpu_status(1), CPU_TEXT);

  std::initializer_list<int> sixteen = {30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45};
  // The number is right-aligned in five columns and grows when it needs more. Temperatures are
  // listed from sensor 0 up to the first absent one: {35, -4, TEMP_ABSENT, 50} shows ts0 and ts1
  // only, and -4 counts as a reading. With no reading at all the bracket closes right after
  // errcnt.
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
    // Starting a new file for each case leaves exactly one line to compare.
    log_close();
    fixture::remove_tree(LOG);
    ASSERT_EQ(log_open(), 0);
    test_status.cycles = c.cycles;
    set_temps(c.temps);
    // The clock may move to the next second during the call, so the line may carry the stamp taken
    // before it or the one taken after.
    time_t before = time(nullptr);
    log_cycle_line();
    time_t after = time(nullptr);
    // On disk at once, before the log is closed.
    std::string line = fixture::read_file(LOG);
    // The cycle count appears twice, padded after "Test Cycle#" and unpadded in the settings: 10
    // gives "#   10" and "cycles=10".
    std::string body = std::string("-- Test Cycle#") + c.number + ", settings (" + POWER + ", " + CPU_TEXT +
                       ", memsize=1008, cycles=" + std::to_string(c.cycles) + ", errcnt=2" + c.tail + "\n";
    EXPECT_TRUE(line == local_stamp(before) + body || line == local_stamp(after) + body) << line;
  }
}

TEST_F(TestLog, CycleLineWithoutLogIsDropped) {
  // SetUp closed the log. The line must not open one by itself either, hence the check that no
  // file appears.
  log_cycle_line();  // must not crash with no stream
  EXPECT_FALSE(fixture::exists(LOG));
}

// Whatever the program has written as a whole line is in the file even when
// the process is killed without any chance to flush or close: a message
// line, and a plain report line written straight into the stream.
TEST_F(TestLog, LinesSurviveAKill) {
  // The lambdas capture nothing, so they convert to the plain function pointer that run_in_child
  // takes. If one returns, the child exits normally and the WIFSIGNALED check fails.
  struct {
    const char* name;
    int (*run)(void*);
    std::string expected;
  } cases[] = {
      {"message line last",
       [](void*) -> int {
         if (log_open() != 0) return 1;
         add_message_line("Test Running: cycle %d", 7);
         // SIGKILL cannot be caught and skips the flush at exit, so text still in the stream's
         // buffer would be lost.
         raise(SIGKILL);
         return 2;
       },
       "Test Running: cycle 7\n"},
      {"report line last",
       [](void*) -> int {
         if (log_open() != 0) return 1;
         fprintf(log_file, "Failure at 0x%08x\n", 0x1234);
         // Puts a cycle line between two plain ones, so the last line shows that writing straight
         // into the stream still works after log_cycle_line.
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
    // Compares only the start of the file, because the second case writes more lines after the
    // expected one.
    EXPECT_EQ(text.find("earlier run\n" + c.expected), 0u) << text;
  }
  // The file still holds the second case's output. The child inherited the state from SetUp, hence
  // cycle 0, errcnt 0 and no temperatures.
  std::string text = fixture::read_file(LOG);
  EXPECT_NE(text.find("-- Test Cycle#    0, settings ("), std::string::npos) << text;
  EXPECT_NE(text.find("errcnt=0)\nlast line\n"), std::string::npos) << text;
}

// Adds what the settings dump reads beyond plain files: the fake property tools, a known serial
// number and a fixed /proc/cpuinfo.
class Settings : public TestLog {
 protected:
  void SetUp() override {
    TestLog::SetUp();
    fixture::remove_tree("/data/fake-android");
    for (const char* tool : {"getprop", "setprop"}) {
      std::string to = std::string("/system/bin/") + tool;
      fixture::write_file(to, fixture::read_file(TOOLS + tool));
      // write_file creates files without execute permission, and the tools have to be runnable.
      chmod(to.c_str(), 0755);
    }
    fixture::write_file("/data/fake-android/properties", "ro.boot.serialno=8c2f91a7\n");
    // A known /proc/cpuinfo, longer than the settings buffer.
    cpuinfo_ = "processor\t: 0\nHardware\t: Test board\n";
    while (cpuinfo_.size() < 3000) cpuinfo_ += "Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32\n";
    fixture::write_file("/tmp/cpuinfo", cpuinfo_);
    // /proc/cpuinfo cannot be rewritten, so a file is mounted over it. The result is kept so that
    // tests can stop early when the mount failed and TearDown undoes only a mount that was made.
    mounted_ = mount("/tmp/cpuinfo", "/proc/cpuinfo", nullptr, MS_BIND, nullptr) == 0;
  }
  void TearDown() override {
    // A detaching unmount works even if something still holds the file open.
    if (mounted_) umount2("/proc/cpuinfo", MNT_DETACH);
    TestLog::TearDown();
  }
  // Returns what log_device_settings writes, as raw bytes, so a stray zero byte would show up in a
  // comparison.
  std::string dump() {
    FILE* f = tmpfile();
    log_device_settings(f);
    fflush(f);
    // A stream that was written to must be repositioned before it is read.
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

// This is the order in which the dump lists the files. Both tests build their expected text by
// walking the array, so its order matters.
const char* const FREQ_FILES[] = {
    "scaling_cur_freq", "scaling_min_freq", "scaling_max_freq", "scaling_available_frequencies",
    "cpuinfo_cur_freq", "cpuinfo_min_freq", "cpuinfo_max_freq"};

TEST_F(Settings, DumpForFourAndEightCores) {
  ASSERT_TRUE(mounted_);
  // Each file holds its own core and name, such as "4-scaling_min_freq", so a value read from the
  // wrong file is noticed.
  for (int cpu : {0, 4})
    for (const char* f : FREQ_FILES)
      fixture::write_file(CPU + "/cpu" + std::to_string(cpu) + "/cpufreq/" + f,
                          std::to_string(cpu) + "-" + f + "\n");
  // The space before the newline belongs to the value and must show up in the dump.
  fixture::write_file(CPU + "/cpu0/cpufreq/scaling_available_frequencies", "300000 960000 1190400 \n");
  fixture::write_file(CPU + "/present", "0-7\n");
  // The value ends at the control character, so the dump shows "LPDDR4 3GB" without the rank.
  fixture::write_file("/sys/ram/info", "LPDDR4 3GB\x01rank 2\n");
  fixture::remove_tree(CPU + "/cpu4/cpufreq/cpuinfo_cur_freq");  // unreadable: path and "=" alone

  std::string cpu0, cpu4;
  for (const char* f : FREQ_FILES) {
    std::string p0 = CPU + "/cpu0/cpufreq/" + f, p4 = CPU + "/cpu4/cpufreq/" + f;
    // strcmp gives nonzero for a different name, so the first branch covers the ordinary files and
    // the second the one special file.
    cpu0 += p0 + "=" +
            (strcmp(f, "scaling_available_frequencies") ? std::string("0-") + f : "300000 960000 1190400 ") +
            "\n";
    cpu4 += p4 + "=" + (strcmp(f, "cpuinfo_cur_freq") ? std::string("4-") + f : "") + "\n";
  }
  const std::string head = "Phone Settings\n" + std::string(14, ' ') + "ro.boot.serialno=8c2f91a7\n";
  // The long cpuinfo is cut to 1023 characters but keeps its inner newlines, whereas the present
  // list ends at its own.
  const std::string tail = "/proc/cpuinfo=" + cpuinfo_.substr(0, 1023) + "\n" + CPU + "/present=0-7\n" +
                           "/sys/ram/info=LPDDR4 3GB\n";
  for (uint32_t cores : {1u, 4u}) {
    // num_cores alone decides whether cpu4 is listed: up to four cores give cpu0 only, five or
    // more give both. The present file says 0-7 throughout.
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
  // write_file truncates the mounted file in place. Replacing it with a new file would leave the
  // old content visible in /proc.
  fixture::write_file("/tmp/cpuinfo", "");  // through the bind mount
  std::string expected =
      "RAMCHECK Ver 4.1.0 5/20/2015\nPhone Settings\n" + std::string(14, ' ') + "ro.boot.serialno=\n";
  // No CPU files exist here, yet each path is still listed with nothing after "=". SetUp's four
  // cores leave cpu4 out.
  for (const char* f : FREQ_FILES) expected += CPU + "/cpu0/cpufreq/" + f + "=\n";
  expected += "/proc/cpuinfo=\n" + CPU + "/present=\n/sys/ram/info=\n";

  ASSERT_EQ(log_open(), 0);
  log_banner(log_file);
  log_close();
  EXPECT_EQ(fixture::read_file(LOG), expected);
}

}  // namespace
