// How a run ends: the line that says what was asked at its start, the one
// line that says how it ended, and the exit status that follows from it.
// Factory scripts read these, not the screen: a run reads as passed only
// when it is.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

enum class Verdict { PASSED, FAILED, INCOMPLETE };

// What a result line is made of.
struct RunFacts {
  int32_t cycles;      // completed
  int32_t max_cycles;  // requested, 0: until stopped
  int32_t errcnt;
  int32_t memsize;       // MB held in slots
  bool log_lost;         // the log did not take every line of the run
  bool power_key;        // the operator stopped the run
  int signal;            // the signal that ended it, or 0
  int32_t budget_s = 0;  // a timed run's time asked, in seconds; 0: a cycle count
  int32_t run_s = 0;     // the time it ran, in whole seconds (timed runs)
};

// FAILED on any error or a crash signal; PASSED when memory was tested, the
// log lost nothing, no signal came and what was asked was done: every
// requested cycle (without a limit: at least one, before the power key), or
// for a timed run its time reached with at least one whole cycle, not cut
// short by the power key; else INCOMPLETE.
Verdict judge_run(const RunFacts& f);

// "Test FAILED: 7 of 20 cycles, errcnt=3, 840 MB",
// "Test INCOMPLETE: 3 cycles (no limit), errcnt=0, 840 MB, interrupted by
// SIGTERM" or, timed, "Test PASSED: 14 cycles in 30:05 of 30:00, errcnt=0,
// 840 MB" (minutes:seconds): terminated, cut to cap. Returns the length.
// Async-signal-safe.
size_t format_result_line(char* out, size_t cap, const RunFacts& f);

// "Test START: cycles=20 slots=4 page=4096 ram=3812MB build=4c7ce9f1a2b3",
// with " mode=thorough" after it for a thorough run, " mode=hammer" for
// one with the hammer test, and " budget=1800s" for a timed one (its cycles
// are 0). Returns snprintf's result.
enum class RunMode { DEFAULT, THOROUGH, HAMMER };
int format_start_line(char* out, size_t cap, int32_t cycles, int32_t slots, uint32_t page, int32_t ram_mb,
                      const char* build, RunMode mode = RunMode::DEFAULT, int32_t budget_s = 0);

// Whole seconds since test_start_time on the monotonic clock: a timed
// run's time, which a wall clock set meanwhile does not move.
// Async-signal-safe.
int32_t run_seconds();

// "SIGTERM", or "SIG<number>" for a signal without a name here. Returns the
// length written. Async-signal-safe.
size_t signal_name(char* out, size_t cap, int sig);

// Raised by a thread's own faults. They stay unblocked wherever the program
// blocks signals: a blocked fault signal makes the kernel kill the process
// at once, which would leave the phone without thermal protection.
inline constexpr int FAULT_SIGNALS[] = {SIGABRT, SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGTRAP, SIGSYS};
bool is_fault_signal(int sig);

// True for the signals by which the tester itself crashed (a fault such as
// SIGBUS may be the RAM under test): such a run is never a pass.
bool is_crash_signal(int sig);

// The run's course, from the main thread: run_started posts the start line
// and from then on a result line is owed; run_ended posts it, once.
void run_started();
void run_ended(bool by_power_key);

// For the interrupt handler: writes the result line a run in progress is
// owed into out (the run then owes none) and returns its length; 0 when no
// run started or its line was already written. Async-signal-safe.
size_t claim_interrupted_result(char* out, size_t cap, int sig);

// 0 when no run was started or the run passed, 1 when it failed, 3 when it
// was incomplete.
int run_exit_status();
// A booted phone's exit status: run_exit_status, except that a property
// tool that failed to stop or start a thermal service gives 5 unless the
// run failed (1 stays 1). The result line still says what the memory test
// found.
int booted_exit_status(bool thermal_service_failed);

// Where the start and result lines go: the screen's message ring, the log
// and the console (add_run_line). Tests put a recorder here.
extern void (*post_run_line)(bool alert, const char* text);

// Forgets the run (tests: one process, many runs).
void reset_run_outcome();

inline constexpr int EXIT_RUN_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_RUN_INCOMPLETE = 3;
inline constexpr int EXIT_RESTART_FAILED = 4;
inline constexpr int EXIT_THERMAL_SERVICE_FAILED = 5;
