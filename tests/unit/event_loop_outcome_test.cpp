// How the event loop ends a run: the start line before the first cycle, one
// result line before the last frame, and the exit status it gives, against
// fakes of the display, keys, slot pool and test engine.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "core/menu.h"
#include "core/run_state.h"
#include "display/status_screen.h"
#include "engine/slot_pool.h"
#include "log/run_log.h"
#include "loop/event_loop.h"
#include "loop/run_outcome.h"
#include "loop/timer_queue.h"

namespace {

std::vector<std::string> trace;
std::vector<KeyEvent> keys;  // what the waits return, in order
bool slots_fail = false;
bool pool_empty = false;
uint32_t pool_slots = 1;
int pass_seconds = 0;  // each slot pass moves the clock on by this much
char cells[4];

struct timeval fixed_now = {5000, 0};
void fixed_clock(struct timeval* now) { *now = fixed_now; }

KeyEvent fake_wait(int) {
  if (!keys.empty()) {
    const KeyEvent ev = keys.front();
    keys.erase(keys.begin());
    return ev;
  }
  if (trace.size() > 1000) quit_requested = 1;  // a run that never ends
  return EVENT_NONE;
}
int fake_refresh(int, const MenuItem*) {
  trace.push_back("refresh");
  return 0;
}
void fake_debug(const char*, const char*, const char*, const char* d) {
  if (d && std::string(d) == "GOODBYE!") trace.push_back("farewell");
}
void fake_message(const char* format, ...) { trace.push_back(std::string("message ") + format); }
int fake_auto_allocate(void** slots) {
  if (pool_empty) return 0;
  for (uint32_t i = 0; i < pool_slots; ++i) slots[i] = cells;
  memcount = pool_slots;
  test_status.memsize = 36 * static_cast<int32_t>(pool_slots);
  return 1;
}
void fake_slot_change(void**) {}
void fake_pagemap_open() {}
int32_t fake_memmain(uint32_t, void*, int, TestType) {
  trace.push_back("memmain");
  fixed_now.tv_sec += pass_seconds;
  return slots_fail ? -1 : 0;
}
void fake_log_cycle_line() { trace.push_back("cycle line " + std::to_string(test_status.cycles)); }
const char* fake_cause() { return "Nothing tested: why"; }
void record_run_line(bool alert, const char* text) { trace.push_back((alert ? "alert " : "run ") + std::string(text)); }

class RunEnding : public testing::Test {
 protected:
  void SetUp() override {
    trace.clear();
    keys.clear();
    slots_fail = pool_empty = false;
    pool_slots = 1;
    pass_seconds = 0;
    fixed_now = {5000, 0};
    run_budget_s = 0;
    event_loop_calls = {
        fake_wait,        fake_refresh,      fake_debug,   fake_message,        fake_auto_allocate, fake_slot_change,
        fake_slot_change, fake_pagemap_open, fake_memmain, fake_log_cycle_line, fake_cause,         nullptr,
        nullptr};
    post_run_line = record_run_line;
    monotonic_clock = fixed_clock;
    clear_timers();
    add_timer(periodic_tick, 0, 500);
    test_status = TEST_STATUS_INITIAL;
    test_running = quit_requested = 0;
    selected = 0;
    memcount = 0;
    for (auto& s : slots) s = nullptr;
    reset_run_outcome();
  }
  void TearDown() override {
    event_loop_calls = EVENT_LOOP_SYSTEM_CALLS;
    post_run_line = add_run_line;
    monotonic_clock = system_monotonic_clock;
    run_budget_s = 0;
    clear_timers();
  }
  // The trace entries that are run lines.
  std::vector<std::string> run_lines() const {
    std::vector<std::string> out;
    for (const auto& t : trace)
      if (t.rfind("run ", 0) == 0 || t.rfind("alert ", 0) == 0) out.push_back(t);
    return out;
  }
  size_t first(const std::string& entry) const {
    for (size_t i = 0; i < trace.size(); ++i)
      if (trace[i].rfind(entry, 0) == 0) return i;
    return trace.size();
  }
  size_t last(const std::string& entry) const {
    for (size_t i = trace.size(); i-- > 0;)
      if (trace[i].rfind(entry, 0) == 0) return i;
    return trace.size();
  }

  void* slots[MAX_SLOTS];
};

TEST_F(RunEnding, OneResultLinePerRun) {
  struct {
    const char* what;
    int32_t max_cycles;
    bool fail, empty;
    std::vector<KeyEvent> keys;  // after the automatic start
    const char* result;
    int exit_status;
    int service_failed_status;  // the property tool failed to stop or start a thermal service
  } cases[] = {
      // clang-format off
      {"every cycle ran", 2, false, false, {}, "run Test PASSED: 2 of 2 cycles, errcnt=0, 36 MB", 0, 5},
      {"a slot failed", 2, true, false, {}, "alert Test FAILED: 2 of 2 cycles, errcnt=2, 36 MB", 1, 1},
      {"power key before the last cycle", 5, false, false, {EVENT_POWER_KEY_DOWN},
       "alert Test INCOMPLETE: 1 of 5 cycles, errcnt=0, 36 MB, stopped by the power key", 3, 5},
      {"power key, no limit", 0, false, false, {EVENT_NONE, EVENT_POWER_KEY_DOWN},
       "run Test PASSED: 2 cycles (no limit), errcnt=0, 36 MB", 0, 5},
      {"nothing could be allocated", 1, false, true, {},
       "alert Test INCOMPLETE: 1 of 1 cycles, errcnt=0, 0 MB, nothing tested", 3, 5},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    test_status.max_cycles = c.max_cycles;
    slots_fail = c.fail;
    pool_empty = c.empty;
    keys = c.keys;
    run_event_loop(slots, 1);

    const std::vector<std::string> lines = run_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("run Test START: cycles=" + std::to_string(c.max_cycles) +
                                                      " slots=0 page=[0-9]+ ram=[0-9]+MB build=[^ ]+")))
        << lines[0];
    EXPECT_EQ(lines[1], c.result);
    // Said after "Running..." and before the first cycle; the result after
    // the last one (and the farewell), before the last frame.
    EXPECT_LT(first("message Running..."), first(lines[0]));
    EXPECT_LT(first(lines[0]), first("memmain"));
    const size_t result_at = first(lines[1]);
    EXPECT_TRUE(last("memmain") == trace.size() || last("memmain") < result_at);
    EXPECT_TRUE(last("farewell") == trace.size() || last("farewell") < result_at);
    EXPECT_LT(result_at, last("refresh"));
    EXPECT_EQ(run_exit_status(), c.exit_status);
    EXPECT_EQ(booted_exit_status(false), c.exit_status);
    EXPECT_EQ(booted_exit_status(true), c.service_failed_status);
  }
}

// The log fills just as the passing result line is written (or as it is
// closed): the page may say PASSED, but the log holds no result, so the exit
// status a factory script reads must not say passed.
TEST_F(RunEnding, APassWhoseResultLineIsNotLoggedIsNoPass) {
  test_status.max_cycles = 1;
  post_run_line = [](bool alert, const char* text) {
    record_run_line(alert, text);
    if (strncmp(text, "Test PASSED", 11) != 0) return;
    FILE* full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    log_file = full;
    log_line(text);
    log_file = nullptr;
    fclose(full);
  };
  run_event_loop(slots, 1);
  EXPECT_EQ(run_lines().back(), "run Test PASSED: 1 of 1 cycles, errcnt=0, 36 MB");
  ASSERT_TRUE(log_write_failed());
  EXPECT_EQ(run_exit_status(), EXIT_RUN_INCOMPLETE);
  log_start_run();
}

// A timed run ends with the first whole cycle that finishes once its time is
// spent: two slots of 10 s a pass and 25 s asked run two whole cycles, the
// second past the time, and its cycle line is logged. The power key before
// then leaves it incomplete.
TEST_F(RunEnding, ATimedRunEndsAfterTheCycleThatSpendsItsTime) {
  struct {
    const char* what;
    std::vector<KeyEvent> keys;
    const char* result;
    size_t passes;
    int exit_status;
  } cases[] = {
      {"its time reached", {}, "run Test PASSED: 2 cycles in 0:40 of 0:25, errcnt=0, 72 MB", 4, 0},
      {"the power key after the first cycle",
       {EVENT_POWER_KEY_DOWN},
       "alert Test INCOMPLETE: 1 cycles in 0:20 of 0:25, errcnt=0, 72 MB, stopped by the power key",
       2,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    run_budget_s = 25;
    pool_slots = 2;
    pass_seconds = 10;
    keys = c.keys;
    run_event_loop(slots, 1);

    const std::vector<std::string> lines = run_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("run Test START: cycles=0 slots=0 .* budget=25s"))) << lines[0];
    EXPECT_EQ(lines[1], c.result);
    size_t passes = 0;
    for (const auto& t : trace) passes += t == "memmain";
    EXPECT_EQ(passes, c.passes);
    EXPECT_EQ(run_exit_status(), c.exit_status);
    if (c.exit_status == 0) {
      EXPECT_LT(first("cycle line 1"), first(lines[1])) << "the last cycle's line";
    }
  }
}

TEST_F(RunEnding, QuitWithoutARunSaysNothingAndExitsZero) {
  selected = 4;
  keys = {EVENT_POWER_KEY_DOWN};
  run_event_loop(slots, 0);
  EXPECT_EQ(run_lines(), std::vector<std::string>{});
  EXPECT_EQ(run_exit_status(), 0);
  EXPECT_EQ(booted_exit_status(true), EXIT_THERMAL_SERVICE_FAILED);  // the service may be off all the same
}

}  // namespace
