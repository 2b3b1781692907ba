// The timer queue that bounds every input wait.
#pragma once

#include <cstdint>

struct Timer {
  Timer* next;
  int32_t expiry_sec;
  int32_t expiry_usec;
  void (*callback)(uintptr_t);
  uintptr_t argument;
};

extern Timer* timer_queue;

int add_timer(void (*callback)(uintptr_t), uintptr_t argument, int ms);
int ms_to_next_timer();
void run_expired_timers();
void periodic_tick(uintptr_t argument);
