#include "timer_queue.h"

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
    wall_clock = fake_clock;
    fake_now = {1000, 0};
  }
  void TearDown() override {
    clear_timers();
    wall_clock = system_wall_clock;
  }
};

TEST_F(TimerQueue, ExpiryIsNormalised) {
  struct Case {
    struct timeval now;
    int ms;
    int32_t sec, usec;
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
      {{1000, 0}, 500},
      {{1000, 530000}, -30},     // overdue by 30 ms
      {{1000, 498500}, 1},       // 1.5 ms left truncates to 1
      {{1000, 499500}, 0},       // under 1 ms left: due as far as the loop sees
      {{1000, 501500}, -1},      // truncated toward zero, not down
      {{999, 700000}, 800},      // across a second boundary
      {{1003, 0}, -2500},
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

}  // namespace
