// core/, what every part of the RAM tester may include, and which includes
// no other folder: the run state, the menu table, the clock, the build
// identifier and the signal path's text helpers.
//
// The status record and program state shared by the whole RAM tester.
#pragma once

#include <sys/time.h>

#include <cstdint>

// One record of counters and temperature extremes, read by the screen and
// the log. Field order is part of the record's definition.
struct TestStatus {
  int32_t errcnt;         // failed slot passes since start
  int32_t memsize;        // megabytes held in slots
  int32_t cycles;         // completed test cycles
  int32_t max_cycles;     // cycles to run, 0 = no limit
  int32_t scan_min_temp;  // latest scan
  int32_t scan_max_temp;
  int32_t overall_min_temp;  // whole run
  int32_t overall_max_temp;
  int32_t scan_min_sensor;
  int32_t scan_max_sensor;
  int32_t overall_min_sensor;
  int32_t overall_max_sensor;
};

inline constexpr TestStatus TEST_STATUS_INITIAL = {0, 0, 0, 0, 99, -99, 99, -99, 0, 0, 0, 0};

extern TestStatus test_status;

// Written only by the main thread.
extern int test_running;
extern int quit_requested;
extern struct timeval test_start_time;  // on the monotonic clock
// The run adds the thorough tests (the argument thorough:CYCLES[:SLOTS]).
extern int thorough_mode;
// ... and the hammer test after them (hammer:CYCLES[:SLOTS]; thorough_mode too).
extern int hammer_mode;
// The run's time in seconds (the argument time:MINUTES[:SLOTS]), 0 for a
// cycle count: it ends after the first whole cycle that finishes once this
// much time has passed since test_start_time.
extern int32_t run_budget_s;

// CPU cores in use, 1 to 8; one worker thread per core.
extern uint32_t num_cores;
