// The clock of the program's own times: the timer queue, the event loop
// and the run's duration.
#pragma once

#include <sys/time.h>

// The monotonic clock in the program, which network time and the operator
// cannot step. Tests point it at a clock they set. Wall-clock time is for
// the log's time stamps only.
using Clock = void (*)(struct timeval* now);
extern Clock monotonic_clock;
void system_monotonic_clock(struct timeval* now);
