// The start line and the one result line of every run, on the screen, in
// the log and on the console, and the exit status the result gives. The
// result line is built with plain stores so that the interrupt handler can
// write it too.
#include "loop/run_outcome.h"

#include <signal.h>

#include <atomic>
#include <cstdio>

#include "core/build_id.h"
#include "core/clock.h"
#include "core/run_state.h"
#include "core/safe_text.h"
#include "device/meminfo.h"
#include "display/status_screen.h"
#include "engine/failure_report.h"
#include "engine/slot_pool.h"
#include "log/run_log.h"

// A run moves through one atomic state: run_started sets RUNNING, and whichever of run_ended and
// claim_interrupted_result swaps it to RESULT_WRITTEN first writes the result, so a run gets at
// most one result line. Both copy the globals into a RunFacts, and judge_run and
// format_result_line work from that copy alone, so verdict and text agree. The exit status comes
// from the state and the verdict run_ended stored.
void (*post_run_line)(bool alert, const char* text) = add_run_line;

namespace {

struct SignalName {
  int sig;
  const char* name;
};

// Every signal the handler takes, by name; real-time ones print as numbers.
constexpr SignalName SIGNAL_NAMES[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
    {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"}, {SIGPIPE, "SIGPIPE"},
    {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
    {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGIO, "SIGIO"},     {SIGSYS, "SIGSYS"},
#ifdef SIGPWR
    {SIGPWR, "SIGPWR"},
#endif
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
};

// SIGTRAP and SIGSYS are fault signals but not listed here, so a run they end without errors is
// INCOMPLETE, not FAILED.
constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

enum RunState : int { NO_RUN, RUNNING, RESULT_WRITTEN };
std::atomic<int> run_state{NO_RUN};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads it");
Verdict final_verdict = Verdict::PASSED;

constexpr size_t LINE_BYTES = 256;

// A time budget outranks a cycle count. With budget_s 1800 and run_s 1805, 14 cycles are enough
// and 0 are not.
bool all_cycles_ran(const RunFacts& f) {
  if (f.budget_s != 0) return !f.power_key && f.cycles > 0 && f.run_s >= f.budget_s;
  // Compared unsigned, so a count past INT32_MAX, which reads as negative, still ranks above a
  // smaller request.
  if (f.max_cycles != 0) return static_cast<uint32_t>(f.cycles) >= static_cast<uint32_t>(f.max_cycles);
  return f.power_key && f.cycles > 0;  // a run without limit ends only by the key
}

// The first reason that applies, if any.
void append_reason(char* out, size_t cap, size_t* pos, const RunFacts& f) {
  const char* reason = nullptr;
  // A signal hides every other reason, even a lost log.
  if (f.signal != 0) {
    *pos = append_text(out, cap, *pos, is_crash_signal(f.signal) ? ", crashed by " : ", interrupted by ");
    // Room for the longest case without a name: "SIG", 11 characters of a negative int and the
    // terminator make 15.
    char name[16];
    signal_name(name, sizeof name, f.signal);
    *pos = append_text(out, cap, *pos, name);
    return;
  }
  // These checks mirror judge_run's conditions for a pass, so an INCOMPLETE line always gives a
  // reason. A FAILED line can carry one too.
  if (f.memsize <= 0) {
    reason = "nothing tested";
  } else if (f.log_lost) {
    reason = "log not written";
  } else if (!all_cycles_ran(f)) {
    reason = "stopped by the power key";
  }
  if (reason) {
    *pos = append_text(out, cap, *pos, ", ");
    *pos = append_text(out, cap, *pos, reason);
  }
}

// The initialiser is positional: it must follow RunFacts' member order, since two swapped int32_t
// members would still compile. The interrupt handler comes through here, so whatever is called
// must be async-signal-safe.
RunFacts facts_now(bool power_key, int sig) {
  return {test_status.cycles,
          test_status.max_cycles,
          test_status.errcnt,
          test_status.memsize,
          log_write_failed(),
          power_key,
          sig,
          run_budget_s,
          run_budget_s != 0 ? run_seconds() : 0};
}

// "30:05": minutes, then two digits of seconds.
size_t append_minutes(char* out, size_t cap, size_t pos, int32_t seconds) {
  if (seconds < 0) seconds = 0;
  // Minutes are not carried into hours: 7200 seconds print as "120:00".
  pos = append_decimal(out, cap, pos, seconds / 60);
  pos = append_text(out, cap, pos, seconds % 60 < 10 ? ":0" : ":");
  return append_decimal(out, cap, pos, seconds % 60);
}

}  // namespace

bool is_fault_signal(int sig) {
  for (int s : FAULT_SIGNALS)
    if (s == sig) return true;
  return false;
}

bool is_crash_signal(int sig) {
  for (int s : CRASH_SIGNALS)
    if (s == sig) return true;
  return false;
}

size_t signal_name(char* out, size_t cap, int sig) {
  for (const SignalName& s : SIGNAL_NAMES)
    if (s.sig == sig) return append_text(out, cap, 0, s.name);
  // The inner call writes "SIG" and returns the position where the number goes on.
  return append_decimal(out, cap, append_text(out, cap, 0, "SIG"), sig);
}

Verdict judge_run(const RunFacts& f) {
  // Errors outrank the way a run ended: errcnt 3 with SIGTERM is FAILED, errcnt 0 with SIGTERM is
  // INCOMPLETE.
  if (f.errcnt != 0 || is_crash_signal(f.signal)) return Verdict::FAILED;
  if (f.memsize > 0 && !f.log_lost && f.signal == 0 && all_cycles_ran(f)) return Verdict::PASSED;
  return Verdict::INCOMPLETE;
}

size_t format_result_line(char* out, size_t cap, const RunFacts& f) {
  // Indexed by the verdict's value, so the order must stay that of the enum.
  static constexpr const char* WORDS[] = {"Test PASSED: ", "Test FAILED: ", "Test INCOMPLETE: "};
  size_t pos = append_text(out, cap, 0, WORDS[static_cast<int>(judge_run(f))]);
  pos = append_decimal(out, cap, pos, f.cycles);
  // Same precedence as all_cycles_ran, so the line shows the limit the run was judged by.
  if (f.budget_s != 0) {
    pos = append_text(out, cap, pos, " cycles in ");
    pos = append_minutes(out, cap, pos, f.run_s);
    pos = append_text(out, cap, pos, " of ");
    pos = append_minutes(out, cap, pos, f.budget_s);
    pos = append_text(out, cap, pos, ", errcnt=");
  } else if (f.max_cycles != 0) {
    pos = append_text(out, cap, pos, " of ");
    pos = append_decimal(out, cap, pos, f.max_cycles);
    pos = append_text(out, cap, pos, " cycles, errcnt=");
  } else {
    pos = append_text(out, cap, pos, " cycles (no limit), errcnt=");
  }
  pos = append_decimal(out, cap, pos, f.errcnt);
  pos = append_text(out, cap, pos, ", ");
  pos = append_decimal(out, cap, pos, f.memsize);
  pos = append_text(out, cap, pos, " MB");
  append_reason(out, cap, &pos, f);
  return pos;
}

int format_start_line(char* out, size_t cap, int32_t cycles, int32_t slots, uint32_t page, int32_t ram_mb,
                      const char* build, RunMode mode, int32_t budget_s) {
  // Stays empty for an untimed run, so the last %s adds nothing.
  char budget[24] = "";
  if (budget_s != 0) snprintf(budget, sizeof budget, " budget=%ds", budget_s);
  return snprintf(out, cap, "Test START: cycles=%d slots=%d page=%u ram=%dMB build=%s%s%s", cycles, slots, page, ram_mb,
                  build,
                  mode == RunMode::HAMMER     ? " mode=hammer"
                  : mode == RunMode::THOROUGH ? " mode=thorough"
                                              : "",
                  budget);
}

int32_t run_seconds() {
  struct timeval now;
  monotonic_clock(&now);
  // Seconds and microseconds are combined before dividing: from 10.9 s to 12.1 s is 1200000 us,
  // hence 1, where the seconds alone would give 2. In 32 bits the product would overflow after
  // 2147 s.
  const int64_t us =
      (static_cast<int64_t>(now.tv_sec) - test_start_time.tv_sec) * 1000000 + (now.tv_usec - test_start_time.tv_usec);
  if (us <= 0) return 0;
  const int64_t s = us / 1000000;
  return static_cast<int32_t>(s > INT32_MAX ? INT32_MAX : s);
}

void run_started() {
  char line[LINE_BYTES];
  format_start_line(line, sizeof line, test_status.max_cycles, max_memcount, page_size, mem_total_mb(), build_id(),
                    hammer_mode != 0     ? RunMode::HAMMER
                    : thorough_mode != 0 ? RunMode::THOROUGH
                                         : RunMode::DEFAULT,
                    run_budget_s);
  post_run_line(false, line);
  // Set only after the start line is posted, so a signal before this point claims no result.
  run_state = RUNNING;
}

void run_ended(bool by_power_key) {
  // A signal in between would write a second line, or none; the handler
  // still runs once this is done. A fault signal stays unblocked: blocked,
  // a fault would kill the process before the handler could run.
  sigset_t all, saved;
  sigfillset(&all);
  for (int sig : FAULT_SIGNALS) sigdelset(&all, sig);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  // The swap is unconditional, but only a run still RUNNING gets a line; a second call, or one
  // after the handler's claim, posts nothing.
  if (run_state.exchange(RESULT_WRITTEN) == RUNNING) {
    const RunFacts f = facts_now(by_power_key, 0);
    // Judged before the line is posted, so a log failure during posting is missed here;
    // run_exit_status asks the log again.
    final_verdict = judge_run(f);
    char line[LINE_BYTES];
    format_result_line(line, sizeof line, f);
    post_run_line(final_verdict != Verdict::PASSED, line);
  }
  // A signal held back meanwhile is delivered now and finds RESULT_WRITTEN.
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

size_t claim_interrupted_result(char* out, size_t cap, int sig) {
  int expected = RUNNING;
  // Swaps only from RUNNING, so NO_RUN stays as it is and out is left untouched.
  if (!run_state.compare_exchange_strong(expected, RESULT_WRITTEN)) return 0;
  return format_result_line(out, cap, facts_now(false, sig));
}

int run_exit_status() {
  if (run_state == NO_RUN) return 0;
  if (run_state == RUNNING) return EXIT_RUN_INCOMPLETE;  // no line said how it ended
  switch (final_verdict) {
    case Verdict::PASSED:
      // A log that lost its result line, or failed at its close, holds no
      // pass a reader could find.
      return log_write_failed() ? EXIT_RUN_INCOMPLETE : 0;
    case Verdict::FAILED:
      return EXIT_RUN_FAILED;
    default:
      return EXIT_RUN_INCOMPLETE;
  }
}

int booted_exit_status(bool thermal_service_failed) {
  const int status = run_exit_status();
  return thermal_service_failed && status != EXIT_RUN_FAILED ? EXIT_THERMAL_SERVICE_FAILED : status;
}

// Resets only the state and verdict; post_run_line and the test_status counters keep their values.
void reset_run_outcome() {
  run_state = NO_RUN;
  final_verdict = Verdict::PASSED;
}
