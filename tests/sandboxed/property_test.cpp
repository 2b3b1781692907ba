// Property access through the platform tools at /system/bin.
#include "device/property.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/lifecycle.h"
#include "fixture.h"
#include "log/run_log.h"

namespace {

const std::string TOOLS = std::string(PROJECT_DIR) + "/tools/fake-android/";

class Properties : public testing::Test {
 protected:
  void SetUp() override {
    fixture::remove_tree("/data/fake-android");
    for (const char* tool : {"getprop", "setprop"}) {
      std::string to = std::string("/system/bin/") + tool;
      fixture::write_file(to, fixture::read_file(TOOLS + tool));
      chmod(to.c_str(), 0755);
    }
    fixture::write_file("/data/fake-android/properties",
                        "sys.boot_completed=1\nro.empty=\nro.long=" + std::string(120, 'v') + "\n");
  }
  std::string value_of(const char* key, const char* dflt, int* len) {
    char value[PROP_VALUE_MAX];
    memset(value, 'q', sizeof value);
    *len = get_property(key, value, dflt);
    return value;
  }
};

TEST_F(Properties, GetWithDefaults) {
  const std::string hundred(100, 'd');
  struct {
    const char* key;
    const char* dflt;
    std::string value;
    int len;
  } cases[] = {
      {"sys.boot_completed", "", "1", 1},
      {"sys.boot_completed", nullptr, "1", 1},
      {"ro.unset", "", "", 0},
      {"ro.unset", "fallback", "fallback", 8},
      {"ro.unset", nullptr, "", 0},
      {"ro.unset", hundred.c_str(), std::string(91, 'd'), 91},
      {"ro.empty", "dflt", "dflt", 4},  // an empty value counts as unset
      {"ro.long", "", std::string(91, 'v'), 91},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    int len = 0;
    EXPECT_EQ(value_of(c.key, c.dflt, &len), c.value);
    EXPECT_EQ(len, c.len);
  }
}

TEST_F(Properties, KeysReachTheToolUnchanged) {
  int len = 0;
  EXPECT_EQ(value_of("x; touch /tmp/pwned", "", &len), "");
  EXPECT_EQ(set_property("ctl.stop", "thermal-engine; reboot"), 0);
  EXPECT_FALSE(fixture::exists("/tmp/pwned"));
  EXPECT_NE(fixture::read_file("/data/fake-android/requests")
                .find("get x; touch /tmp/pwned\nset ctl.stop thermal-engine; reboot\n"),
            std::string::npos);
}

TEST_F(Properties, SetRecordsRequestsAndChecksLimits) {
  EXPECT_EQ(set_property("ctl.stop", "thermal-engine"), 0);
  EXPECT_EQ(set_property("ctl.start", "thermal-engine"), 0);
  EXPECT_EQ(set_property("persist.test.value", "42"), 0);
  int len = 0;
  EXPECT_EQ(value_of("persist.test.value", "", &len), "42");
  EXPECT_LT(set_property(std::string(32, 'k').c_str(), "v"), 0);
  EXPECT_LT(set_property("k", std::string(92, 'v').c_str()), 0);
  EXPECT_EQ(fixture::read_file("/data/fake-android/requests"),
            "set ctl.stop thermal-engine\nset ctl.start thermal-engine\n"
            "set persist.test.value 42\nget persist.test.value\n");
}

// A getprop that cannot be run or does not end normally is said aloud, and
// the boot state it would have given counts as booted.
TEST_F(Properties, FailedGetpropIsSaidAndCountsAsBooted) {
  struct Case {
    const char* what;
    const char* getprop;  // the tool's script; null: no tool at all
    std::string err;
  };
  // Under qemu-user a spawn is a fork whose exec failure only shows as the
  // child's status 127.
  const bool emulated = getenv("RAMCHECK_EMULATED") != nullptr;
  const std::string exec_failed = "Fail to run /system/bin/getprop: exit status 127\n";
  const Case cases[] = {
      {"missing", nullptr, emulated ? exec_failed : "Fail to run /system/bin/getprop: No such file or directory\n"},
      {"not executable", "", emulated ? exec_failed : "Fail to run /system/bin/getprop: Permission denied\n"},
      {"killed by a signal", "#!/bin/sh\necho 1\nkill -9 $$\n",
       "Fail to run /system/bin/getprop: killed by signal 9\n"},
      {"failing", "#!/bin/sh\necho 0\nexit 2\n", "Fail to run /system/bin/getprop: exit status 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::remove_tree("/system/bin/getprop");
    if (c.getprop) {
      fixture::write_file("/system/bin/getprop", c.getprop);
      chmod("/system/bin/getprop", *c.getprop ? 0755 : 0644);
    }
    fixture::Capture err(2);
    int len = 0;
    EXPECT_EQ(value_of("ro.boot.serialno", "dflt", &len), "dflt");
    EXPECT_EQ(len, -1);
    EXPECT_EQ(read_boot_completed(), 1);
    EXPECT_EQ(err.stop(), c.err + c.err);
  }
}

TEST_F(Properties, BootStateFromTheProperty) {
  EXPECT_EQ(read_boot_completed(), 1);
  for (const char* table : {"sys.boot_completed=0\n", "", "sys.boot_completed=11\n"}) {
    SCOPED_TRACE(table);
    fixture::write_file("/data/fake-android/properties", table);
    EXPECT_EQ(read_boot_completed(), 0);
  }
}

TEST_F(Properties, MissingSetpropFails) {
  fixture::remove_tree("/system/bin/setprop");
  EXPECT_LT(set_property("ctl.stop", "thermal-engine"), 0);
}

TEST_F(Properties, FailingSetIsNegative) {
  fixture::write_file("/system/bin/setprop", "#!/bin/sh\nexit 3\n");
  chmod("/system/bin/setprop", 0755);
  EXPECT_LT(set_property("ctl.stop", "thermal-engine"), 0);
}

// The handler's setprop: a second Ctrl-C, hang-up, kill or stop sent to the
// whole process group must not end the tool before it has handed thermal
// control back (the tool here signals itself, as the group's signal would
// reach it). In a child with a time-out: a tool left stopped would leave
// the wait hanging.
TEST_F(Properties, HandlersSetpropOutlivesTerminalSignals) {
  fixture::write_file("/system/bin/setprop",
                      "#!/bin/sh\nfor s in INT QUIT HUP TERM TSTP; do kill -s $s $$; done\n"
                      "echo \"set $1 $2\" >> /data/fake-android/requests\n");
  chmod("/system/bin/setprop", 0755);
  fixture::write_file("/data/fake-android/requests", "");
  fixture::Capture err(2);
  const int status = fixture::run_in_child_within(
      [](void*) -> int { return set_property_in_handler("ctl.start", "thermal-engine") == 0 ? 0 : 1; }, nullptr, 10);
  EXPECT_EQ(err.stop(), "");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fixture::read_file("/data/fake-android/requests"), "set ctl.start thermal-engine\n");
}

// A setprop that is missing, fails, is killed or hangs: the call fails
// within the time limit, and says so on standard error and in the log, on
// every path: the main thread's with the log stream open, the end's after
// the stream is closed, and the handler's. In a child with a time-out: a
// wait without a limit would hang the test.
enum class SetPath { STREAM_OPEN, STREAM_CLOSED, HANDLER };

int set_on(void* arg) {
  const SetPath path = *static_cast<SetPath*>(arg);
  property_tool_limit_ms = 300;
  if (log_open() != 0) return 3;
  if (path == SetPath::STREAM_CLOSED) log_close();
  const int rc = path == SetPath::HANDLER ? set_property_in_handler("ctl.start", "thermal-engine")
                                          : set_property("ctl.start", "thermal-engine");
  return rc < 0 ? 1 : 0;
}

TEST_F(Properties, FailedSetpropIsSaidOnTheConsoleAndInTheLogWithinItsTimeLimit) {
  const bool emulated = getenv("RAMCHECK_EMULATED") != nullptr;
  struct Case {
    const char* what;
    const char* setprop;  // the tool's script; null: no tool at all
    const char* why;      // on the main thread's path; null: as the handler's
    const char* handler_why;
  };
  const Case cases[] = {
      // The handler's fork cannot say why its execve failed, nor can a
      // spawn under qemu-user.
      {"missing", nullptr, emulated ? "exit status 127" : "No such file or directory", "exit status 127"},
      {"failing", "#!/bin/sh\nexit 3\n", nullptr, "exit status 3"},
      {"killed by a signal", "#!/bin/sh\nkill -s KILL $$\n", nullptr, "killed by signal 9"},
      {"hanging", "#!/bin/sh\nexec sleep 30\n", nullptr, "no answer in 300 ms, killed"},
  };
  const struct {
    const char* name;
    SetPath path;
  } paths[] = {{"log stream open", SetPath::STREAM_OPEN},
               {"after the log's close", SetPath::STREAM_CLOSED},
               {"in the handler", SetPath::HANDLER}};
  for (const Case& c : cases) {
    for (const auto& p : paths) {
      SCOPED_TRACE(std::string(c.what) + ", " + p.name);
      fixture::remove_tree("/system/bin/setprop");
      if (c.setprop) {
        fixture::write_file("/system/bin/setprop", c.setprop);
        chmod("/system/bin/setprop", 0755);
      }
      fixture::remove_tree("/cache");
      fixture::make_dirs("/cache");
      SetPath path = p.path;
      fixture::Capture err(2);
      const auto t0 = std::chrono::steady_clock::now();
      const int status = fixture::run_in_child_within(set_on, &path, 10);
      const auto took = std::chrono::steady_clock::now() - t0;
      const std::string said = err.stop();
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 1);
      const std::string why = c.why && p.path != SetPath::HANDLER ? c.why : c.handler_why;
      const std::string line = "Fail to run /system/bin/setprop: ctl.start thermal-engine: " + why + "\n";
      EXPECT_EQ(said, line);
      EXPECT_EQ(fixture::read_file("/cache/ramcheck.log"), line);
      EXPECT_LT(took, std::chrono::seconds(3)) << "the tool was waited for past its limit";
    }
  }
}

// A getprop that hangs, before or after its answer: no answer, said, within
// the time limit.
TEST_F(Properties, HangingGetpropIsKilledAtItsTimeLimit) {
  property_tool_limit_ms = 300;
  for (const char* script :
       {"#!/bin/sh\nexec sleep 30\n", "#!/bin/sh\necho 1\nexec sleep 30\n", "#!/bin/sh\necho 1\nexec sleep 30 >&-\n"}) {
    SCOPED_TRACE(script);
    fixture::write_file("/system/bin/getprop", script);
    chmod("/system/bin/getprop", 0755);
    fixture::Capture err(2);
    const auto t0 = std::chrono::steady_clock::now();
    int len = 0;
    EXPECT_EQ(value_of("sys.boot_completed", "", &len), "");
    EXPECT_EQ(len, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(err.stop(), "Fail to run /system/bin/getprop: no answer in 300 ms, killed\n");
  }
  property_tool_limit_ms = PROPERTY_TOOL_LIMIT_MS;
}

}  // namespace
