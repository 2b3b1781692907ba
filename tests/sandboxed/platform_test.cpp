// Platform preparation and restoration, backlight, wake lock, process
// protection and the restart request, against fixture files at the
// device's own paths. The restart is requested only as the first process of
// a nested PID namespace, where it ends that process with SIGHUP.
#include "device/platform.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "fixture.h"

namespace {

const std::string TOOLS = std::string(PROJECT_DIR) + "/tools/fake-android/";
const std::string REQUESTS = "/data/fake-android/requests";
const std::string SHELL_CALLS = "/data/fake-sh/calls";
const std::string MSM = "/sys/module/msm_thermal";
const std::string CPU = "/sys/devices/system/cpu";
const std::string BACKLIGHT = "/sys/class/leds/lcd-backlight/brightness";

// Taken from strerror rather than spelled out, so the expected messages match the wording of
// whichever C library the tests run on.
const std::string ENOENT_TEXT = strerror(ENOENT);

// The execute bit matters as much as the content: the code under test starts these tools by path,
// and system_shell passes over a shell that lacks it.
void install_tool(const std::string& path, const std::string& script) {
  fixture::write_file(path, script);
  chmod(path.c_str(), 0755);
}

// Gives each test an empty device: the trees are removed first, then the recording tools put back.
// A test adds just the sysfs files it needs, so a file it leaves out is truly missing for the code
// under test.
class Platform : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"/sys/module", "/sys/devices", "/sys/class", "/sys/power", "/sys/android_power",
                          "/data/fake-android", "/data/fake-sh", "/system/bin"})
      fixture::remove_tree(d);
    // Copied afresh for each test, because a test may replace setprop with one that refuses
    // requests.
    for (const char* tool : {"getprop", "setprop"})
      install_tool(std::string("/system/bin/") + tool, fixture::read_file(TOOLS + tool));
    fixture::write_file(REQUESTS, "");
    // The recording shell appends with >>, which creates the file but not its directory.
    fixture::make_dirs("/data/fake-sh");
    // The device shell records its arguments, one per bracketed line, and
    // does nothing else: no real oom_adj is ever written.
    install_tool("/system/bin/sh",
                 "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> " + SHELL_CALLS + "\n");
  }
  void thermal_module() {
    fixture::write_file(MSM + "/parameters/enabled", "Y");
    fixture::write_file(MSM + "/core_control/enabled", "1");
  }
  // Online files for cpu0 to cpu8, all "0": a write changes the first byte.
  void core_files() {
    // One file more than the largest core count asked for below, so that a write one past the end
    // shows up in cpu8.
    for (int i = 0; i <= 8; ++i) fixture::write_file(CPU + "/cpu" + std::to_string(i) + "/online", "0");
  }
  // The position in the result is the core's number, as each file holds one byte: "011100000"
  // means cpu1 to cpu3 were written. A stray newline in a file would shift the rest and fail the
  // comparison.
  std::string online_files() {
    std::string s;
    for (int i = 0; i <= 8; ++i) s += fixture::read_file(CPU + "/cpu" + std::to_string(i) + "/online");
    return s;
  }
};

TEST_F(Platform, WriteSysIntWritesTheNumberAlone) {
  const std::string path = "/sys/module/test/value";
  // The last value is the smallest int, written as a subtraction because 2147483648 does not fit
  // an int before the minus is applied.
  for (int v : {0, 1, -17, 2147483647, -2147483647 - 1}) {
    // The file has to exist beforehand, since write_sys_int does not create it; emptied, it cannot
    // keep digits of a longer earlier value.
    fixture::write_file(path, "");
    write_sys_int(path.c_str(), v);
    EXPECT_EQ(fixture::read_file(path), std::to_string(v));
  }
  fixture::Capture err(2);
  write_sys_int("/sys/module/none/value", 1);
  EXPECT_EQ(err.stop(), "Fail to write sys file: " + ENOENT_TEXT + "\n");
  EXPECT_FALSE(fixture::exists("/sys/module/none/value"));  // never created
}

// The count includes cpu0, which is left alone: 4 cores writes cpu1 to cpu3, and 1 writes none. A
// count of 0 must write none either, though 0 - 1 would wrap to a huge number in uint32_t. The
// thermal-com service is asked to stop just when booted is 0.
TEST_F(Platform, PrepareStopsThermalAndBringsCoresOnline) {
  struct {
    int booted;
    uint32_t cores;
    const char* online;  // cpu0..cpu8 afterwards
    const char* requests;
  } cases[] = {
      {0, 1, "000000000", "set ctl.stop thermal-engine\nset ctl.stop thermal-com\n"},
      {1, 8, "011111110", "set ctl.stop thermal-engine\n"},
      {0, 4, "011100000", "set ctl.stop thermal-engine\nset ctl.stop thermal-com\n"},
      {1, 0, "000000000", "set ctl.stop thermal-engine\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cores);
    // Put back for each case, as the previous one left the thermal switches at 0 and some cores at
    // 1.
    thermal_module();
    core_files();
    fixture::write_file(REQUESTS, "");
    fixture::Capture err(2);
    prepare_platform(c.booted, c.cores);
    EXPECT_EQ(err.stop(), "");
    EXPECT_EQ(online_files(), c.online);
    EXPECT_EQ(fixture::read_file(MSM + "/parameters/enabled"), "0");
    EXPECT_EQ(fixture::read_file(MSM + "/core_control/enabled"), "0");
    EXPECT_EQ(fixture::read_file(REQUESTS), c.requests);
  }
}

TEST_F(Platform, PrepareWithoutThermalModuleStillBringsCoresOnline) {
  core_files();
  fixture::Capture err(2);
  prepare_platform(1, 8);
  // One message for each of the two missing thermal files; the online files exist and add none.
  EXPECT_EQ(err.stop(), "Fail to write sys file: " + ENOENT_TEXT + "\nFail to write sys file: " + ENOENT_TEXT + "\n");
  EXPECT_EQ(online_files(), "011111110");
}

TEST_F(Platform, RestoreHandsCoreControlBack) {
  fixture::write_file(MSM + "/parameters/enabled", "0");
  fixture::write_file(MSM + "/core_control/enabled", "0");
  restore_platform();
  EXPECT_EQ(fixture::read_file(MSM + "/core_control/enabled"), "1");
  EXPECT_EQ(fixture::read_file(MSM + "/parameters/enabled"), "0");  // stays off
  EXPECT_EQ(fixture::read_file(REQUESTS), "set ctl.start thermal-engine\n");
}

// A property tool that refuses one of the thermal service requests (a
// setprop refusing the key given): the request is said, the other steps
// still run, and the failure is remembered for the exit status. In a child:
// what is remembered lasts for the process.
TEST_F(Platform, FailedThermalServiceRequestIsRemembered) {
  struct {
    const char* refused;  // the request the tool refuses, or none
    bool booted;
    bool failed_after_prepare, failed_at_end;
  } cases[] = {{"", true, false, false},
               {"ctl.start", true, false, true},
               {"ctl.stop thermal-engine", true, true, true},
               {"ctl.stop thermal-com", false, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    // The refused text is compared both with key and value together and with the key alone, so
    // "ctl.start" refuses that key for any service, while "ctl.stop thermal-engine" still lets
    // thermal-com through to the recording part. With an empty text both comparisons pass and
    // nothing is refused.
    install_tool("/system/bin/setprop", std::string("#!/bin/sh\n[ \"$1 $2\" != \"") + c.refused +
                                            "\" ] && [ \"$1\" != \"" + c.refused + "\" ] || exit 1\n" +
                                            fixture::read_file(TOOLS + "setprop"));
    fixture::Capture err(2);
    // Static because the lambda is passed as a plain function pointer and so cannot capture; they
    // are set before the child starts, which then sees this case's values.
    static bool booted;
    static bool after_prepare, at_end;
    booted = c.booted;
    after_prepare = c.failed_after_prepare;
    at_end = c.failed_at_end;
    const int status = fixture::run_in_child(
        [](void*) -> int {
          // The exit codes tell the stage that went wrong: 1 for a failure remembered before any
          // request, 2 after preparing, 3 after restoring. In the ctl.stop cases the restore
          // itself succeeds, yet the earlier failure must still be reported.
          if (thermal_service_request_failed()) return 1;
          prepare_platform(booted, 1);
          if (thermal_service_request_failed() != after_prepare) return 2;
          restore_platform();
          return thermal_service_request_failed() == at_end ? 0 : 3;
        },
        nullptr);
    const std::string said = err.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (*c.refused) {
      EXPECT_NE(said.find("Fail to run /system/bin/setprop: " + std::string(c.refused)), std::string::npos) << said;
    } else {
      EXPECT_EQ(said.find("Fail to run"), std::string::npos) << said;
    }
  }
}

TEST_F(Platform, Backlight) {
  // The level is clamped to 0..1, multiplied by 255 and cut, not rounded: 0.5 gives 127.5 and so
  // 127. NaN counts as 0.
  struct {
    float level;
    const char* text;
  } cases[] = {{1.0f, "255\n"}, {0.8f, "204\n"}, {0.0f, "0\n"},         {0.5f, "127\n"},
               {1.5f, "255\n"}, {-0.3f, "0\n"},  {std::nanf(""), "0\n"}};
  for (const auto& c : cases) {
    fixture::write_file(BACKLIGHT, "");
    set_backlight(c.level);
    EXPECT_EQ(fixture::read_file(BACKLIGHT), c.text) << c.level;
  }
  // A device without this backlight file is no error: nothing is printed and no file is made.
  fixture::remove_tree("/sys/class/leds");
  fixture::Capture err(2);
  set_backlight(0.8f);
  EXPECT_EQ(err.stop(), "");
  EXPECT_FALSE(fixture::exists(BACKLIGHT));
}

// The wake-lock files are opened once per process: each case is a child.
TEST_F(Platform, WakeLock) {
  const std::string p1a = "/sys/power/wake_lock", p1r = "/sys/power/wake_unlock";
  const std::string p2a = "/sys/android_power/acquire_partial_wake_lock", p2r = "/sys/android_power/release_wake_lock";
  struct {
    const char* name;
    std::vector<std::string> files;
    std::string first_call_errors;
    // 13 is the length of "ramcheck_mode", the bytes written; a failure gives a positive errno
    // value instead.
    int result;                 // of every call
    std::string taken_through;  // the acquire file written, or empty
  } cases[] = {
      {"current pair", {p1a, p1r, p2a, p2r}, "", 13, p1a},
      {"old pair only", {p2a, p2r}, "fatal error opening \"" + p1a + "\"\n", 13, p2a},
      {"current pair without release file", {p1a, p2a, p2r}, "fatal error opening \"" + p1r + "\"\n", 13, p2a},
      {"no files", {}, "fatal error opening \"" + p1a + "\"\nfatal error opening \"" + p2a + "\"\n", ENOENT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* d : {"/sys/power", "/sys/android_power"}) fixture::remove_tree(d);
    for (const auto& f : c.files) fixture::write_file(f, "");
    fixture::check_in_child([&] {
      fixture::Capture err(2);
      int first = take_wake_lock(WAKE_LOCK_PARTIAL, "ramcheck_mode");
      std::string first_errors = err.stop();
      fixture::Capture err2(2);
      int second = take_wake_lock(WAKE_LOCK_PARTIAL, "ramcheck_mode");
      EXPECT_EQ(err2.stop(), "");  // reported on the first call only
      EXPECT_EQ(first_errors, c.first_call_errors);
      EXPECT_EQ(first, c.result);
      EXPECT_EQ(second, c.result);
    });
    // The name stands twice because both calls write it one after the other through the same open
    // file; every other file must still be empty.
    for (const auto& f : c.files)
      EXPECT_EQ(fixture::read_file(f), f == c.taken_through ? "ramcheck_moderamcheck_mode" : "") << f;
  }
}

TEST_F(Platform, WakeLockRejectsOtherTypes) {
  // A usable pair is in place, so EINVAL can only come from the lock type, and the files show that
  // nothing was written before the refusal.
  fixture::write_file("/sys/power/wake_lock", "");
  fixture::write_file("/sys/power/wake_unlock", "");
  fixture::check_in_child([] {
    fixture::Capture err(2);
    EXPECT_EQ(take_wake_lock(0, "ramcheck_mode"), EINVAL);
    EXPECT_EQ(take_wake_lock(2, "ramcheck_mode"), EINVAL);
    EXPECT_EQ(err.stop(), "");
  });
  EXPECT_EQ(fixture::read_file("/sys/power/wake_lock"), "");
  EXPECT_EQ(fixture::read_file("/sys/power/wake_unlock"), "");
}

TEST_F(Platform, ShellIsTheDevicesOwnWhereItExists) {
  // The answer is worked out anew on each call, as the three checks run in one process. A file
  // without any execute bit cannot be run even by root, so it counts as no shell.
  EXPECT_STREQ(system_shell(), "/system/bin/sh");
  chmod("/system/bin/sh", 0644);
  EXPECT_STREQ(system_shell(), "/bin/sh");
  fixture::remove_tree("/system/bin/sh");
  EXPECT_STREQ(system_shell(), "/bin/sh");
}

TEST_F(Platform, ProtectProcessRunsTheOomCommandAndRaisesCoreLimit) {
  // In a child, because the raised core limit would otherwise stay with the test process.
  fixture::check_in_child([] {
    ASSERT_STREQ(system_shell(), "/system/bin/sh");  // never the real shell here
    fixture::Capture out(1);
    protect_process();
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(out.stop(), "Adjusting taskid " + pid + ", oom_adj to non-killable\n");
    // The command ends in a newline of its own, which puts its closing bracket on the next line.
    EXPECT_EQ(fixture::read_file(SHELL_CALLS), "[-c]\n[echo -17 > /proc/" + pid + "/oom_adj\n]\n");
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &lim), 0);
    // Raising to unlimited succeeds when the hard limit already is; the
    // fallback case is below.
    if (lim.rlim_max == RLIM_INFINITY) {
      EXPECT_EQ(lim.rlim_cur, RLIM_INFINITY);
    }
    EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
  });
}

// Without the right to raise the hard limit, both limits end at the old
// hard limit.
TEST_F(Platform, CoreLimitFallsBackToTheHardLimit) {
  fixture::check_in_child([] {
    // The soft limit starts below the hard one, so the test can tell a soft limit raised to 4096
    // from one left untouched.
    struct rlimit low = {0, 4096};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &low), 0);
    __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2];
    ASSERT_EQ(syscall(SYS_capget, &hdr, caps), 0);
    // Version 3 of the call spreads the capabilities over two 32-bit words: CAP_SYS_RESOURCE is
    // 24, so word 0, bit 24. Clearing the effective bit is enough, since that is the set the
    // kernel checks.
    caps[CAP_SYS_RESOURCE / 32].effective &= ~(1u << (CAP_SYS_RESOURCE % 32));
    ASSERT_EQ(syscall(SYS_capset, &hdr, caps), 0);
    struct rlimit up = {RLIM_INFINITY, RLIM_INFINITY};
    // Confirms that the right is really gone; otherwise protect_process would reach unlimited and
    // the fallback would not be tried.
    ASSERT_NE(setrlimit(RLIMIT_CORE, &up), 0) << "the hard limit can still be raised";

    fixture::Capture out(1);
    protect_process();
    out.stop();
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &lim), 0);
    EXPECT_EQ(lim.rlim_cur, 4096u);
    EXPECT_EQ(lim.rlim_max, 4096u);
  });
}

TEST_F(Platform, RestartRequestEndsTheNamespaceInit) {
  int status = fixture::run_as_namespace_init(
      [](void*) -> int {
        request_reboot();
        return 0;  // reached only when the request returned
      },
      nullptr);
  // Checked before the wait macros, since -1 is the fixture's own failure value and not a wait
  // status.
  ASSERT_NE(status, -1) << "no nested PID namespace";
  ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

}  // namespace
