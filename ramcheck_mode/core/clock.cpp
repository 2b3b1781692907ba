// The program's clock: CLOCK_MONOTONIC in seconds and microseconds.
#include "core/clock.h"

#include <time.h>

void system_monotonic_clock(struct timeval* now) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  now->tv_sec = ts.tv_sec;
  now->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
}
Clock monotonic_clock = system_monotonic_clock;
