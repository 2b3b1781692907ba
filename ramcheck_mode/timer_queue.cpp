// Placeholder until this subsystem lands.
#include "timer_queue.h"

#include <climits>

Timer* timer_queue = nullptr;

int add_timer(void (*)(uintptr_t), uintptr_t, int) { return 0; }
int ms_to_next_timer() { return INT_MAX; }
void run_expired_timers() {}
void periodic_tick(uintptr_t) {}
