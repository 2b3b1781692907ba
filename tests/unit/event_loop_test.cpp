// The event loop against recording fakes of the display, keys, slot pool,
// test engine and log, with the monotonic clock held by the test.
#include "loop/event_loop.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/menu.h"
#include "core/run_state.h"
#include "engine/slot_pool.h"
#include "fixture.h"
#include "loop/timer_queue.h"

namespace {

// A key event that arrives at_ms after the fake clock's start (5000 s).
// The fake wait hands out what has arrived by the end of its wait, one
// event per call, as the program's does; waits of 0 ms never move the clock.
struct Arrival {
  KeyEvent ev;
  int at_ms = 0;
};

struct Fakes {
  std::vector<Arrival> keys;
  size_t next = 0;
  bool endless_keys = false;  // a device that never stops sending (key releases)
  int idle_waits = 0;         // waits that run out once the keys are used up; the next one quits
  int waits = 0;              // waits with a time-out above 0
  int calls = 0;
  std::vector<std::string> trace;
  std::vector<uint32_t> failing_slots;   // indexes whose memmain fails
  std::vector<uint32_t> failing_checks;  // indexes whose retention checks fail
  int hammer_rows = 0;                   // victim rows the hammer test asks keep_going() before
  bool hammer_fails = false;
  int slot_ms = 0;          // how long one memmain takes
  uint32_t alloc_adds = 0;  // slots one autoAllocateBlock adds
  std::vector<int32_t> logged_cycles;
  TestStatus drawn = {};          // the counters the last refresh saw
  std::vector<int> frame_ms;      // when each refresh came
  std::vector<int> frame_cycles;  // and the cycle count it showed
};
Fakes fk;

constexpr int64_t START_SEC = 5000;
struct timeval fake_now;
void fake_clock(struct timeval* now) { *now = fake_now; }
int now_ms() { return static_cast<int>((fake_now.tv_sec - START_SEC) * 1000 + fake_now.tv_usec / 1000); }
void advance_ms(int ms) {
  int64_t usec = fake_now.tv_usec + static_cast<int64_t>(ms) * 1000;
  fake_now.tv_sec += usec / 1000000;
  fake_now.tv_usec = usec % 1000000;
}

char cells[MAX_SLOTS];  // stand-ins for slot memory, never touched
void* slots[MAX_SLOTS];
uint32_t slot_index(void* p) { return static_cast<uint32_t>(static_cast<char*>(p) - cells); }

KeyEvent fake_wait(int timeout_ms) {
  fk.trace.push_back("wait " + std::to_string(timeout_ms));
  if (++fk.calls > 100000) quit_requested = 1;  // a loop that never ends ends the test
  if (timeout_ms > 0) ++fk.waits;
  if (fk.endless_keys) return EVENT_POWER_KEY_UP;
  if (fk.next < fk.keys.size()) {
    const Arrival& a = fk.keys[fk.next];
    const int due = a.at_ms - now_ms();
    if (due > timeout_ms) {
      advance_ms(timeout_ms);
      return EVENT_NONE;
    }
    if (due > 0) advance_ms(due);
    ++fk.next;
    return a.ev;
  }
  if (timeout_ms > 0) {
    advance_ms(timeout_ms);
    if (fk.idle_waits-- <= 0) quit_requested = 1;  // the script has ended
  }
  return EVENT_NONE;
}

int fake_refresh(int sel, const MenuItem* menu) {
  fk.trace.push_back(menu == menu_table ? "refresh " + std::to_string(sel) : "refresh ?");
  fk.drawn = test_status;
  fk.frame_ms.push_back(now_ms());
  fk.frame_cycles.push_back(test_status.cycles);
  return 0;
}
void fake_debug(const char* a, const char* b, const char* c, const char* d) {
  std::string s = "debug";
  for (const char* line : {a, b, c, d}) s += std::string(s.size() == 5 ? " " : "|") + (line ? line : "-");
  fk.trace.push_back(s);
}

void fake_message(const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  fk.trace.push_back(std::string("message ") + buf);
}

int fake_auto_allocate(void** s) {
  fk.trace.push_back("autoAllocateBlock");
  for (uint32_t i = 0; i < fk.alloc_adds; ++i, ++memcount) s[memcount] = &cells[memcount];
  return static_cast<int>(fk.alloc_adds);
}
void fake_add_slot(void**) { fk.trace.push_back("add_slot"); }
void fake_remove_slot(void**) { fk.trace.push_back("remove_slot"); }
void fake_pagemap_open() { fk.trace.push_back("pagemap_open"); }

int32_t fake_memmain(uint32_t size, void* slot, int loops, TestType type) {
  uint32_t i = slot_index(slot);
  fk.trace.push_back("memmain " + std::to_string(i));
  EXPECT_EQ(size, slot_bytes);
  EXPECT_EQ(loops, 1);
  EXPECT_EQ(type, thorough_mode ? TEST_THOROUGH : TEST_ALL);
  EXPECT_EQ(cycle_memcount, static_cast<int32_t>(memcount));
  advance_ms(fk.slot_ms);
  for (uint32_t f : fk.failing_slots)
    if (f == i) return -1;
  return 0;
}

const char* fake_empty_pool_cause() { return "Nothing tested: why"; }

int32_t fake_retention_pass(uint32_t size, void* slot, TestType phase) {
  const uint32_t i = slot_index(slot);
  const bool check = phase == TEST_RETENTION_CHECK || phase == TEST_RETENTION_CHECK_INVERSE;
  const bool inverse = phase == TEST_RETENTION_FILL_INVERSE || phase == TEST_RETENTION_CHECK_INVERSE;
  fk.trace.push_back(std::string(check ? "check" : "fill") + (inverse ? "~ " : " ") + std::to_string(i) + " at " +
                     std::to_string(now_ms()));
  EXPECT_EQ(size, slot_bytes);
  for (uint32_t f : fk.failing_checks)
    if (check && f == i) return -1;
  return 0;
}

// The hammer test: keep_going() before each of its rows, 100 ms a row.
int32_t fake_hammer_pool(void** s, uint32_t count, uint32_t size, bool (*keep_going)(void**)) {
  fk.trace.push_back("hammer " + std::to_string(count) + " at " + std::to_string(now_ms()));
  EXPECT_EQ(s, slots);
  EXPECT_EQ(size, slot_bytes);
  for (int row = 0; row < fk.hammer_rows; ++row) {
    if (!keep_going(s)) return -3;
    advance_ms(100);
  }
  return fk.hammer_fails ? -1 : 0;
}

void fake_log_cycle_line() {
  fk.logged_cycles.push_back(test_status.cycles);
  fk.trace.push_back("log " + std::to_string(test_status.cycles));
}

class EventLoop : public testing::Test {
 protected:
  void SetUp() override {
    fk = Fakes{};
    event_loop_calls = {fake_wait,           fake_refresh,          fake_debug,
                        fake_message,        fake_auto_allocate,    fake_add_slot,
                        fake_remove_slot,    fake_pagemap_open,     fake_memmain,
                        fake_log_cycle_line, fake_empty_pool_cause, fake_retention_pass,
                        fake_hammer_pool};
    monotonic_clock = fake_clock;
    fake_now = {START_SEC, 0};
    clear_timers();
    add_timer(periodic_tick, 0, 500);
    test_status = TEST_STATUS_INITIAL;
    test_running = 0;
    quit_requested = 0;
    thorough_mode = 0;
    hammer_mode = 0;
    test_start_time = {0, 0};
    selected = 0;
    for (auto& s : slots) s = nullptr;
    memcount = 0;
    slot_mb = 28;
    slot_bytes = 28u << 20;
  }
  void TearDown() override {
    event_loop_calls = EVENT_LOOP_SYSTEM_CALLS;
    monotonic_clock = system_monotonic_clock;
    clear_timers();
  }

  void give_slots(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) slots[i] = &cells[i];
    memcount = n;
  }
  // The trace entries that start with prefix.
  std::vector<std::string> only(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& t : fk.trace)
      if (t.compare(0, prefix.size(), prefix) == 0) out.push_back(t);
    return out;
  }
};

using Trace = std::vector<std::string>;

TEST_F(EventLoop, WaitsUntilTheNextTimerAndRedrawsAfterEveryWakeUp) {
  // The tick is overdue by 30 ms: the first iteration only serves timers.
  clear_timers();
  fake_now = {START_SEC - 1, 470000};
  add_timer(periodic_tick, 0, 500);
  fake_now = {START_SEC, 0};
  ASSERT_EQ(ms_to_next_timer(), -30);

  selected = 4;  // Quit
  fk.keys = {{EVENT_UEVENT, 200}, {EVENT_POWER_KEY_DOWN, 510}};
  run_event_loop(slots, 0);
  // clang-format off
  EXPECT_EQ(fk.trace, (Trace{
                          "wait 500", "wait 0", "refresh 4",  // re-armed tick: 500 ms from now
                          "wait 300", "refresh 4",            // 200 ms of it gone, then it runs out
                          // a timer pass with no redraw
                          "wait 500", "debug -|-|-|EVENT_POWER_KEY_DOWN", "refresh 4",
                      }));
  // clang-format on
  EXPECT_EQ(quit_requested, 1);
}

TEST_F(EventLoop, KeysWhileIdle) {
  struct Case {
    int from;
    std::vector<Arrival> keys;
    int to;
    Trace effects;  // between the first wait and its redraw, with the waits that drain the keys
  };
  const Case cases[] = {
      {0, {{EVENT_VOLUME_DOWN_KEY_DOWN}}, 1, {"debug -|-|Auto-allocate RAM|-"}},
      {4, {{EVENT_VOLUME_DOWN_KEY_DOWN}}, 0, {"debug -|-|Run(Auto)/Stop RAM test|-"}},
      {0, {{EVENT_VOLUME_UP_KEY_DOWN}}, 4, {"debug -|-|Quit|-"}},
      {2, {{EVENT_VOLUME_UP_KEY_DOWN}}, 1, {"debug -|-|Auto-allocate RAM|-"}},
      {3, {{EVENT_POWER_KEY_UP}}, 3, {"debug -|-|-|EVENT_POWER_KEY_UP"}},
      {1, {{EVENT_VOLUME_UP_KEY_UP}}, 1, {}},
      {1, {{EVENT_VOLUME_DOWN_KEY_UP}}, 1, {}},
      {1, {{EVENT_UEVENT}}, 1, {}},
      {1, {{static_cast<KeyEvent>(5)}}, 1, {}},
      // Keys read together are all acted on, in order, before one redraw.
      {0,
       {{EVENT_VOLUME_DOWN_KEY_DOWN},
        {EVENT_VOLUME_DOWN_KEY_UP},
        {EVENT_VOLUME_DOWN_KEY_DOWN},
        {EVENT_VOLUME_UP_KEY_DOWN}},
       1,
       {"debug -|-|Auto-allocate RAM|-", "wait 0", "wait 0", "debug -|-|More memory|-", "wait 0",
        "debug -|-|Auto-allocate RAM|-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << c.from << " key " << c.keys[0].ev);
    SetUp();
    selected = c.from;
    fk.keys = c.keys;
    run_event_loop(slots, 0);
    Trace want = {"wait 500"};
    want.insert(want.end(), c.effects.begin(), c.effects.end());
    const std::string redraw = "refresh " + std::to_string(c.to);
    want.insert(want.end(), {"wait 0", redraw, "wait 500", redraw});  // then the script's end
    EXPECT_EQ(fk.trace, want);
    EXPECT_EQ(selected, c.to);
    EXPECT_EQ(test_running, 0);
  }
}

// Nothing arrives: the wait runs out at the tick and the page is redrawn.
TEST_F(EventLoop, IdleWaitsRunOutAtTheTick) {
  fk.idle_waits = 3;
  run_event_loop(slots, 0);
  EXPECT_EQ(fk.trace, (Trace{"wait 500", "refresh 0", "wait 500", "refresh 0", "wait 500", "refresh 0", "wait 500",
                             "refresh 0"}));
  EXPECT_EQ(fk.frame_ms, (std::vector<int>{500, 1000, 1500, 2000}));
}

TEST_F(EventLoop, PowerKeyPerformsTheSelectedAction) {
  struct Case {
    int sel;
    uint32_t alloc_adds;
    Trace effects;  // after the key's debug line, before the redraw
    std::string out;
    int quits;
  };
  const Case cases[] = {
      // 128 MB or less free: nothing added, no message line
      {1, 0, {"autoAllocateBlock"}, "Auto-allocating memory ", 0},
      {1, 2, {"autoAllocateBlock", "message 56 MB allocated in 2 slots"}, "Auto-allocating memory ", 0},
      {2, 0, {"add_slot"}, "", 0},
      {3, 0, {"remove_slot"}, "", 0},
      {4, 0, {}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sel);
    SetUp();
    selected = c.sel;
    fk.alloc_adds = c.alloc_adds;
    fk.keys = {{EVENT_POWER_KEY_DOWN}};
    fixture::Capture out(1);
    run_event_loop(slots, 0);
    EXPECT_EQ(out.stop(), c.out);
    Trace want = {"wait 500", "debug -|-|-|EVENT_POWER_KEY_DOWN"};
    want.insert(want.end(), c.effects.begin(), c.effects.end());
    const std::string redraw = "refresh " + std::to_string(c.sel);
    if (c.quits) {
      want.push_back(redraw);  // no further key is read
    } else {
      want.insert(want.end(), {"wait 0", redraw, "wait 500", redraw});
    }
    EXPECT_EQ(fk.trace, want);
    EXPECT_EQ(test_running, 0);
  }
}

// Keys pressed during a cycle are all read after it and acted on in order:
// two volume presses (ignored while running) ahead of a power press stop the
// run after the cycle they came in, not a cycle per key later.
TEST_F(EventLoop, PowerKeyStartsAndStopsTheRun) {
  give_slots(2);
  fk.failing_slots = {1};
  fk.slot_ms = 100;
  fk.keys = {{EVENT_POWER_KEY_DOWN, 40},         // start; the cycles then take 200 ms each
             {EVENT_VOLUME_DOWN_KEY_DOWN, 300},  // all three during the second cycle
             {EVENT_VOLUME_UP_KEY_DOWN, 310},
             {EVENT_POWER_KEY_DOWN, 320}};
  run_event_loop(slots, 0);
  const Trace cycle = {"debug -|-|-|Running the test!", "memmain 0", "debug -|-|-|Running the test!", "memmain 1"};
  Trace want = {"wait 500",
                "debug -|-|-|EVENT_POWER_KEY_DOWN",
                "debug Run the test.|-|-|-",
                "message Running...",
                "refresh 0",
                "pagemap_open",
                "refresh 0",
                "wait 0",
                "refresh 0"};
  want.insert(want.end(), cycle.begin(), cycle.end());
  want.insert(want.end(), {"log 0", "refresh 0"});  // the first cycle is shown at once
  want.push_back("wait 0");                         // nothing has come yet: the next cycle at once
  want.insert(want.end(), cycle.begin(), cycle.end());
  want.insert(want.end(), {"wait 0", "wait 0", "wait 0", "debug -|-|-|EVENT_POWER_KEY_DOWN",
                           "debug AU REVOIR!|FAREWELL!|AUF WIEDERSEHEN!|GOODBYE!", "refresh 0", "refresh 0"});
  EXPECT_EQ(fk.trace, want);
  EXPECT_EQ(test_status.cycles, 2);
  EXPECT_EQ(test_status.errcnt, 2);
  EXPECT_EQ(fk.drawn.cycles, 2);  // the farewell frame has the final counts
  EXPECT_EQ(test_running, 0);
  EXPECT_EQ(quit_requested, 1);
  EXPECT_EQ(selected, 0);
  EXPECT_EQ(test_start_time.tv_sec, START_SEC);
  EXPECT_EQ(test_start_time.tv_usec, 40000);
}

// While a run is in progress nothing waits: the next cycle starts at once,
// keys are read without a wait, and the page is drawn when the tick is due,
// between slots too, so a long cycle still shows its progress.
TEST_F(EventLoop, RunDrawsWithTheTickAndNeverWaits) {
  struct Case {
    uint32_t slots;
    int slot_ms;
    int32_t cycles;
  };
  const Case cases[] = {
      {3, 7, 100},  // short cycles (21 ms): a frame for every 24th cycle or so
      {6, 200, 2},  // a cycle of 1.2 s: frames inside it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot_ms);
    SetUp();
    give_slots(c.slots);
    fk.slot_ms = c.slot_ms;
    test_status.max_cycles = c.cycles;
    run_event_loop(slots, 1);
    EXPECT_EQ(fk.waits, 0);
    EXPECT_EQ(test_status.cycles, c.cycles);
    const int run_ms = static_cast<int>(c.slots) * c.slot_ms * c.cycles;
    EXPECT_EQ(now_ms(), run_ms);
    // Three frames at the start, one as soon as the first cycle is over,
    // one at the end; the others each time the tick is due, at the end of
    // the slot pass it fell in: never sooner, never later by more than one
    // slot pass.
    ASSERT_GE(fk.frame_ms.size(), 5u);
    const int cycle_ms = static_cast<int>(c.slots) * c.slot_ms;
    std::vector<int> ticks;
    bool first_cycle_shown = false;
    for (size_t i = 3; i + 1 < fk.frame_ms.size(); ++i) {
      if (!first_cycle_shown && fk.frame_cycles[i] == 1) {
        EXPECT_EQ(fk.frame_ms[i], cycle_ms);
        first_cycle_shown = true;
      } else {
        ticks.push_back(fk.frame_ms[i]);
      }
    }
    EXPECT_TRUE(first_cycle_shown);
    EXPECT_EQ(fk.frame_ms.back(), run_ms);
    EXPECT_EQ(fk.drawn.cycles, c.cycles);
    ticks.push_back(run_ms);
    int last = 0;
    for (size_t i = 0; i < ticks.size(); ++i) {
      if (i + 1 < ticks.size()) {
        EXPECT_GE(ticks[i] - last, 500) << ticks[i];
      }
      EXPECT_LT(ticks[i] - last, 500 + c.slot_ms) << ticks[i];
      last = ticks[i];
    }
  }
}

// A device that sends key records without end cannot keep the loop from
// the next cycle.
TEST_F(EventLoop, EndlessKeysStillLetTheCyclesRun) {
  give_slots(1);
  test_status.max_cycles = 3;
  fk.endless_keys = true;
  run_event_loop(slots, 1);
  EXPECT_EQ(test_status.cycles, 3);
  EXPECT_EQ(only("memmain").size(), 3u);
}

TEST_F(EventLoop, CycleLimitAndLogLines) {
  struct Case {
    int32_t max_cycles;
    int stop_after;  // cycles before a power key press, 0 for none
    std::vector<int32_t> logged;
    int32_t cycles;
  };
  const Case cases[] = {
      {1, 0, {0}, 1},
      {20, 0, {0, 10, 19}, 20},
      {0, 25, {0, 10, 20}, 25},
      {11, 0, {0, 10}, 11},  // the last cycle is also a tenth one: one line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_cycles);
    SetUp();
    test_status.max_cycles = c.max_cycles;
    fk.alloc_adds = 2;
    fk.failing_slots = {1};
    fk.slot_ms = 100;
    if (c.stop_after) fk.keys = {{EVENT_POWER_KEY_DOWN, c.stop_after * 200 - 100}};  // during that cycle
    run_event_loop(slots, 1);
    // The run starts without reading a key, and the pool is filled once.
    ASSERT_FALSE(fk.trace.empty());
    EXPECT_EQ(fk.trace[0], "debug -|-|-|EVENT_POWER_KEY_DOWN");
    EXPECT_EQ(only("autoAllocateBlock").size(), 1u);
    EXPECT_EQ(fk.waits, 0);
    EXPECT_EQ(fk.logged_cycles, c.logged);
    EXPECT_EQ(test_status.cycles, c.cycles);
    EXPECT_EQ(test_status.errcnt, c.cycles);  // one failing slot per cycle
    EXPECT_EQ(quit_requested, 1);
    EXPECT_EQ(test_running, c.stop_after ? 0 : 1);  // the limit leaves it set
    EXPECT_EQ(only("debug AU").size(), c.stop_after ? 1u : 0u);
    // The last frame shows the final counts, however the run ended.
    EXPECT_EQ(fk.trace.back(), "refresh 0");
    EXPECT_EQ(fk.drawn.cycles, c.cycles);
    EXPECT_EQ(fk.drawn.errcnt, c.cycles);
  }
}

TEST_F(EventLoop, CycleCountsFailedSlotPassesAndSkipsNullSlots) {
  give_slots(5);
  slots[2] = nullptr;
  fk.failing_slots = {1, 3};
  test_status.max_cycles = 1;
  run_event_loop(slots, 1);
  EXPECT_EQ(only("memmain"), (Trace{"memmain 0", "memmain 1", "memmain 3", "memmain 4"}));
  EXPECT_EQ(only("debug -|-|-|Running the test!").size(), 5u);
  EXPECT_EQ(test_status.errcnt, 2);
  EXPECT_EQ(cycle_memcount, 5);
  EXPECT_TRUE(only("autoAllocateBlock").empty());
}

// Cycles over an empty pool take no time: they keep the tick's pace, one per
// wait, instead of posting their message as fast as the log can take it.
TEST_F(EventLoop, CyclesOverNoSlotsStillCount) {
  test_status.max_cycles = 3;
  fk.idle_waits = 100;
  run_event_loop(slots, 1);
  // The first cycle over nothing says why, once in the run.
  EXPECT_EQ(only("message"),
            (Trace{"message Running...", "message 0 MB allocated in 0 slots", "message Nothing tested: why",
                   "message 0 MB allocated in 0 slots", "message 0 MB allocated in 0 slots"}));
  EXPECT_TRUE(only("memmain").empty());
  EXPECT_EQ(test_status.cycles, 3);
  EXPECT_EQ(test_status.errcnt, 0);
  EXPECT_EQ(cycle_memcount, 0);
  EXPECT_EQ(fk.waits, 2);
  EXPECT_EQ(now_ms(), 1000);
}

// A thorough cycle: each slot's pass with the thorough tests, then the
// retention test over the whole pool, its value and then its inverse, each
// fill followed by a pause of RETENTION_PAUSE_MS in which the tick still
// draws the page, then the checks. A failing check is a failed pass.
TEST_F(EventLoop, AThoroughCycleFillsThePoolPausesAndChecks) {
  give_slots(2);
  thorough_mode = 1;
  fk.slot_ms = 100;
  fk.failing_checks = {1};
  fk.idle_waits = 1000;  // the script ends with the run
  test_status.max_cycles = 1;
  run_event_loop(slots, 1);
  const int p = RETENTION_PAUSE_MS;
  const auto at = [](const char* what, int ms) { return std::string(what) + " at " + std::to_string(ms); };
  EXPECT_EQ(only("memmain"), (Trace{"memmain 0", "memmain 1"}));
  EXPECT_EQ(only("fill"),
            (Trace{at("fill 0", 200), at("fill 1", 200), at("fill~ 0", 200 + p), at("fill~ 1", 200 + p)}));
  EXPECT_EQ(only("check"), (Trace{at("check 0", 200 + p), at("check 1", 200 + p), at("check~ 0", 200 + 2 * p),
                                  at("check~ 1", 200 + 2 * p)}));
  EXPECT_EQ(only("debug -|-|-|Retention pause").size(), 2u);
  EXPECT_EQ(test_status.errcnt, 2);  // slot 1's check, with the value and with the inverse
  EXPECT_EQ(test_status.cycles, 1);
  // The page keeps coming during the pauses, twice a second.
  int during_first_pause = 0;
  for (int ms : fk.frame_ms) during_first_pause += ms > 200 && ms < 200 + p;
  EXPECT_GE(during_first_pause, p / 500 - 1);
}

// The power key in a pause stops the run there: nothing is checked, and
// the cycle does not count.
TEST_F(EventLoop, ThePowerKeyStopsAThoroughRunInItsPause) {
  give_slots(1);
  thorough_mode = 1;
  fk.slot_ms = 100;
  test_status.max_cycles = 2;
  fk.keys = {{EVENT_POWER_KEY_DOWN, 100 + RETENTION_PAUSE_MS / 2}};
  run_event_loop(slots, 1);
  EXPECT_EQ(only("fill"), (Trace{"fill 0 at 100"}));
  EXPECT_TRUE(only("check").empty());
  EXPECT_EQ(test_status.cycles, 0);
  EXPECT_EQ(quit_requested, 1);
  EXPECT_EQ(test_running, 0);
  EXPECT_LT(now_ms(), 100 + RETENTION_PAUSE_MS);  // no wait for the rest of the pause
}

// A hammer cycle: the thorough cycle, then the hammer test over the whole
// pool, whose failing victim counts as a failed pass; the power key while
// it runs stops the run there, and that cycle does not count.
TEST_F(EventLoop, AHammerCycleEndsWithTheHammerTest) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped in the hammer" : "whole");
    SetUp();
    give_slots(2);
    thorough_mode = 1;
    hammer_mode = 1;
    fk.slot_ms = 100;
    fk.hammer_rows = 20;
    fk.hammer_fails = true;
    fk.idle_waits = 1000;
    test_status.max_cycles = 1;
    const int hammer_at = 200 + 2 * RETENTION_PAUSE_MS;
    if (stop) fk.keys = {{EVENT_POWER_KEY_DOWN, hammer_at + 1000}};
    run_event_loop(slots, 1);
    EXPECT_EQ(only("hammer"), (Trace{"hammer 2 at " + std::to_string(hammer_at)}));
    EXPECT_EQ(only("check").size(), 4u);
    EXPECT_EQ(test_status.errcnt, stop ? 0 : 1);
    EXPECT_EQ(test_status.cycles, stop ? 0 : 1);
    EXPECT_EQ(only("debug -|-|-|Hammer test").size(), 1u);
    if (stop) {
      EXPECT_LT(now_ms(), hammer_at + 1200);  // the rest of the rows not hammered
    } else {
      // The page keeps coming while it runs.
      int during = 0;
      for (int ms : fk.frame_ms) during += ms > hammer_at && ms < hammer_at + 2000;
      EXPECT_GE(during, 3);
    }
  }
}

}  // namespace
