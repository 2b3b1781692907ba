#include "loop/timer_queue.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

struct timeval fake_now;
void fake_clock(struct timeval* now) { *now = fake_now; }

std::vector<uintptr_t> ran;
void record(uintptr_t arg) { ran.push_back(arg); }

class TimerQueue : public testing::Test {
 protected:
  void SetUp() override {
    clear_timers();
    ran.clear();
    monotonic_clock = fake_clock;
    fake_now = {1000, 0};
  }
  void TearDown() override {
    clear_timers();
    monotonic_clock = system_monotonic_clock;
  }
};

TEST_F(TimerQueue, ExpiryIsNormalised) {
  struct Case {
    struct timeval now;
    int ms;
    int64_t sec;
    int32_t usec;
  };
  const Case cases[] = {
      {{1000, 700000}, 500, 1001, 200000},
      {{1000, 0}, 0, 1000, 0},
      {{1000, 999999}, 1, 1001, 999},
      {{1000, 500000}, 2500, 1003, 0},
      {{1000, 0}, INT_MAX, 1000 + 2147483, 647000},  // ms * 1000 overflows 32 bits
      {{1000, 200000}, -530, 999, 670000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    clear_timers();
    fake_now = c.now;
    ASSERT_EQ(add_timer(record, 0, c.ms), 0);
    ASSERT_NE(timer_queue, nullptr);
    EXPECT_EQ(timer_queue->expiry_sec, c.sec);
    EXPECT_EQ(timer_queue->expiry_usec, c.usec);
    EXPECT_EQ(timer_queue->next, nullptr);
  }
}

TEST_F(TimerQueue, SortedByExpiryEqualOnesInInsertionOrder) {
  add_timer(record, 1, 500);
  add_timer(record, 2, 500);
  add_timer(record, 3, 400);
  add_timer(record, 4, 500);
  add_timer(record, 5, 600);
  add_timer(record, 6, 400);
  fake_now = {1000, 500000};
  run_expired_timers();
  EXPECT_EQ(ran, (std::vector<uintptr_t>{3, 6, 1, 2, 4}));
  ASSERT_NE(timer_queue, nullptr);
  EXPECT_EQ(timer_queue->argument, 5u);
}

TEST_F(TimerQueue, MillisecondsToNextTimer) {
  EXPECT_EQ(ms_to_next_timer(), INT_MAX);

  add_timer(record, 0, 500);  // due at 1000.500000
  struct Case {
    struct timeval now;
    int ms;
  };
  const Case cases[] = {
      {{1000, 0}, 500},     {{1000, 530000}, -30},  // overdue by 30 ms
      {{1000, 498500}, 1},                          // 1.5 ms left truncates to 1
      {{1000, 499500}, 0},                          // under 1 ms left: due as far as the loop sees
      {{1000, 501500}, -1},                         // truncated toward zero, not down
      {{1003, 0}, -2500},   {{999, 700000}, 500},   // before the add: the clock went back, all 500 ms are left
  };
  for (const auto& c : cases) {
    fake_now = c.now;
    EXPECT_EQ(ms_to_next_timer(), c.ms) << c.now.tv_sec << "." << c.now.tv_usec;
  }
}

TEST_F(TimerQueue, RunsOnlyWhatIsDueAtEntry) {
  add_timer(record, 1, 500);  // 1000.500000
  fake_now = {1000, 499999};
  run_expired_timers();
  EXPECT_TRUE(ran.empty());

  fake_now = {1000, 500000};  // exactly due
  run_expired_timers();
  EXPECT_EQ(ran, std::vector<uintptr_t>{1});
  EXPECT_EQ(timer_queue, nullptr);
}

// A callback that queues two more: one due at once, one a millisecond later.
void add_more(uintptr_t) {
  ran.push_back(10);
  add_timer(record, 11, 0);
  add_timer(record, 12, 1);
}

TEST_F(TimerQueue, CallbackMayAddTimers) {
  add_timer(add_more, 0, 0);
  add_timer(record, 1, 0);
  run_expired_timers();
  // The new 0 ms timer is due at the entry time and goes behind timer 1.
  EXPECT_EQ(ran, (std::vector<uintptr_t>{10, 1, 11}));
  ASSERT_NE(timer_queue, nullptr);
  EXPECT_EQ(timer_queue->argument, 12u);
  EXPECT_EQ(timer_queue->next, nullptr);
}

TEST_F(TimerQueue, PeriodicTickRearmsItself) {
  fake_now = {1000, 700000};
  add_timer(periodic_tick, 0, 500);
  for (int i = 0; i < 3; ++i) {
    fake_now = {timer_queue->expiry_sec, timer_queue->expiry_usec};
    run_expired_timers();
    ASSERT_NE(timer_queue, nullptr);
    EXPECT_EQ(timer_queue->next, nullptr);  // exactly one tick pending
    EXPECT_EQ(ms_to_next_timer(), 500);
  }
  EXPECT_EQ(timer_queue->expiry_sec, 1002);
  EXPECT_EQ(timer_queue->expiry_usec, 700000);
}

// Seconds past 2^31 and 2^32 (a clock set far ahead, or 2038 on a 32-bit
// phone), and a clock stepped back or forward: whatever the step, the tick
// is due again 500 ms after it last ran, and it stays the only timer.
TEST_F(TimerQueue, TickKeepsItsPeriodWhenTheClockJumps) {
  struct Case {
    const char* what;
    struct timeval start, jump;
  };
  const Case cases[] = {
      {"to 2^31 s", {2147483647, 800000}, {2147483648, 300000}},
      {"to 2^32 s", {4294967295, 800000}, {4294967296, 300000}},
      {"an hour back", {10000, 0}, {6400, 100000}},
      {"a year forward", {10000, 0}, {10000 + 365 * 86400, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_timers();
    fake_now = c.start;
    add_timer(periodic_tick, 0, 500);
    fake_now = c.jump;
    if (ms_to_next_timer() <= 0) run_expired_timers();
    EXPECT_EQ(ms_to_next_timer(), 500);
    fake_now.tv_usec += 500000;
    if (fake_now.tv_usec > 999999) {
      fake_now.tv_sec += 1;
      fake_now.tv_usec -= 1000000;
    }
    EXPECT_EQ(ms_to_next_timer(), 0);
    run_expired_timers();
    EXPECT_EQ(ms_to_next_timer(), 500);
    ASSERT_NE(timer_queue, nullptr);
    EXPECT_EQ(timer_queue->next, nullptr);
  }
}

// After a step back two timers keep their order and the time each had left.
TEST_F(TimerQueue, StepBackKeepsOrderAndTimeLeft) {
  add_timer(record, 1, 300);
  add_timer(record, 2, 900);
  fake_now = {400, 0};
  EXPECT_EQ(ms_to_next_timer(), 300);
  fake_now = {400, 300000};
  run_expired_timers();
  EXPECT_EQ(ran, std::vector<uintptr_t>{1});
  EXPECT_EQ(ms_to_next_timer(), 600);
}

}  // namespace
