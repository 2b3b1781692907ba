// The log line written after cycles 0, 10, 20 ... and the last one.
#pragma once

// "20150520-10:00:00 -- Test Cycle#    0, settings (<power>, <cpu>,
// memsize=840, cycles=0, errcnt=0, ts0=35, ...)": the wall-clock time, the
// counters, the power and CPU status and every readable temperature of the
// latest scan, flushed and synced. Nothing without a log or a clock.
void log_cycle_line();
