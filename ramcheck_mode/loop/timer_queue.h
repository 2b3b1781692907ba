// The timer queue that bounds every input wait: a list of pending callbacks
// in ascending order of their expiry on the monotonic clock.
#pragma once

#include <cstdint>

#include "core/clock.h"

struct Timer {
  Timer* next;
  int64_t expiry_sec;
  int32_t expiry_usec;  // 0 to 999,999
  int64_t added_us;     // the clock when it was added, in microseconds
  void (*callback)(uintptr_t);
  uintptr_t argument;
};

// First pending timer, null when the queue is empty.
extern Timer* timer_queue;

// Queues callback(argument) to run ms milliseconds from now, behind any timer
// with the same expiry. 0, or -1 when no node can be allocated.
int add_timer(void (*callback)(uintptr_t), uintptr_t argument, int ms);
// Milliseconds until the first timer is due, truncated toward zero: zero or
// negative when due or overdue, INT_MAX when the queue is empty.
int ms_to_next_timer();
// Runs, in queue order, every timer due at the time taken on entry.
void run_expired_timers();
// The 500 ms tick that redraws the status page: it only re-arms itself.
void periodic_tick(uintptr_t argument);
// Drops every pending timer without running it. The program never needs it;
// tests use it to start from an empty queue.
void clear_timers();
