// The result line and its verdict: the rules a factory script relies on to
// never read a cut-short, crashed or empty run as a pass.
#include "loop/run_outcome.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <regex>
#include <string>

#include "core/build_id.h"

namespace {

// The form every reader of the log matches.
const std::regex RESULT_FORM(
    R"(^Test (PASSED|FAILED|INCOMPLETE): (\d+) (?:of (\d+) cycles|cycles \(no limit\)|cycles in \d+:[0-5]\d of \d+:[0-5]\d), )"
    R"(errcnt=(-?\d+), (\d+) MB(?:, (.+))?$)");

// The returned length must leave out the terminator, as strlen does. A mismatch is only an EXPECT,
// so the text still reaches the caller's comparison. The longest row of the table is about a
// hundred characters, so 256 bytes cut none of them.
std::string line_of(const RunFacts& f) {
  char out[256];
  const size_t len = format_result_line(out, sizeof out, f);
  EXPECT_EQ(len, strlen(out));
  return out;
}

TEST(RunOutcome, ResultLineTable) {
  struct {
    RunFacts facts;  // cycles, max, errcnt, memsize, log_lost, power_key, signal[, budget_s, run_s]
    const char* line;
  } cases[] = {
      {{20, 20, 0, 840, false, false, 0}, "Test PASSED: 20 of 20 cycles, errcnt=0, 840 MB"},
      {{5, 0, 0, 840, false, true, 0}, "Test PASSED: 5 cycles (no limit), errcnt=0, 840 MB"},
      {{7, 20, 3, 840, false, true, 0}, "Test FAILED: 7 of 20 cycles, errcnt=3, 840 MB, stopped by the power key"},
      {{20, 20, 3, 840, false, false, 0}, "Test FAILED: 20 of 20 cycles, errcnt=3, 840 MB"},
      {{20, 20, -5, 840, false, false, 0}, "Test FAILED: 20 of 20 cycles, errcnt=-5, 840 MB"},  // a wrapped count
      {{3, 20, 0, 840, false, true, 0}, "Test INCOMPLETE: 3 of 20 cycles, errcnt=0, 840 MB, stopped by the power key"},
      {{0, 0, 0, 840, false, true, 0},
       "Test INCOMPLETE: 0 cycles (no limit), errcnt=0, 840 MB, stopped by the power key"},
      {{20, 20, 0, 0, false, false, 0}, "Test INCOMPLETE: 20 of 20 cycles, errcnt=0, 0 MB, nothing tested"},
      {{3, 20, 0, 0, false, true, 0}, "Test INCOMPLETE: 3 of 20 cycles, errcnt=0, 0 MB, nothing tested"},
      {{20, 20, 0, 840, true, false, 0}, "Test INCOMPLETE: 20 of 20 cycles, errcnt=0, 840 MB, log not written"},
      {{3, 20, 0, 840, false, false, SIGTERM},
       "Test INCOMPLETE: 3 of 20 cycles, errcnt=0, 840 MB, interrupted by SIGTERM"},
      {{3, 20, 2, 840, false, false, SIGHUP}, "Test FAILED: 3 of 20 cycles, errcnt=2, 840 MB, interrupted by SIGHUP"},
      {{3, 20, 0, 840, false, false, SIGSEGV}, "Test FAILED: 3 of 20 cycles, errcnt=0, 840 MB, crashed by SIGSEGV"},
      {{3, 0, 0, 0, false, false, SIGBUS}, "Test FAILED: 3 cycles (no limit), errcnt=0, 0 MB, crashed by SIGBUS"},
      {{1, 2, 0, 36, false, false, SIGQUIT}, "Test INCOMPLETE: 1 of 2 cycles, errcnt=0, 36 MB, interrupted by SIGQUIT"},
      {{1, 2, 0, 36, false, false, 50}, "Test INCOMPLETE: 1 of 2 cycles, errcnt=0, 36 MB, interrupted by SIG50"},
      {{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MAX, false, false, SIGSTKFLT},
       "Test FAILED: 2147483647 of 2147483647 cycles, errcnt=-2147483648, 2147483647 MB, interrupted by SIGSTKFLT"},
      // Timed: the cycles done, the time run and the time asked. It passes
      // only when the time was reached with a whole cycle, never when cut
      // short.
      {{14, 0, 0, 840, false, false, 0, 1800, 1805}, "Test PASSED: 14 cycles in 30:05 of 30:00, errcnt=0, 840 MB"},
      {{1, 0, 0, 36, false, false, 0, 6, 9}, "Test PASSED: 1 cycles in 0:09 of 0:06, errcnt=0, 36 MB"},
      {{3, 0, 0, 840, false, true, 0, 1800, 252},
       "Test INCOMPLETE: 3 cycles in 4:12 of 30:00, errcnt=0, 840 MB, stopped by the power key"},
      {{3, 0, 0, 840, false, false, SIGTERM, 1800, 1900},
       "Test INCOMPLETE: 3 cycles in 31:40 of 30:00, errcnt=0, 840 MB, interrupted by SIGTERM"},
      {{9, 0, 2, 840, false, false, 0, 30, 31}, "Test FAILED: 9 cycles in 0:31 of 0:30, errcnt=2, 840 MB"},
      {{5, 0, 0, 0, false, false, 0, 30, 30},
       "Test INCOMPLETE: 5 cycles in 0:30 of 0:30, errcnt=0, 0 MB, nothing tested"},
      {{7, 0, 0, 840, true, false, 0, 30, 40},
       "Test INCOMPLETE: 7 cycles in 0:40 of 0:30, errcnt=0, 840 MB, log not written"},
      {{1, 0, 0, 36, false, false, 0, INT32_MAX, INT32_MAX},
       "Test PASSED: 1 cycles in 35791394:07 of 35791394:07, errcnt=0, 36 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string line = line_of(c.facts);
    EXPECT_EQ(line, c.line);
    EXPECT_TRUE(std::regex_match(line, RESULT_FORM));
  }
}

TEST(RunOutcome, CrashSignalsAreNeverAPass) {
  // Without the signal these facts are the table's first row, a pass, so the signal alone turns
  // the verdict.
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    EXPECT_EQ(judge_run({20, 20, 0, 840, false, false, sig}), Verdict::FAILED) << sig;
  }
  // SIGTRAP and SIGSYS count as interruptions here, not as crashes, and even a run with all 20
  // cycles done is not passed.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGTRAP, SIGSYS}) {
    EXPECT_EQ(judge_run({20, 20, 0, 840, false, false, sig}), Verdict::INCOMPLETE) << sig;
  }
}

// The handler builds the line in a fixed buffer: a short one keeps it
// terminated and within bounds.
TEST(RunOutcome, ResultLineIsCutToTheBuffer) {
  char out[16];
  memset(out, 'x', sizeof out);
  // The size given is 12 of the 16 bytes: 11 characters and the terminator fit, and the length
  // returned is that of the cut text. out[12] is the first byte past the limit and has to keep its
  // fill.
  const size_t len = format_result_line(out, 12, {3, 20, 0, 840, false, true, 0});
  EXPECT_EQ(len, 11u);
  EXPECT_STREQ(out, "Test INCOMP");
  EXPECT_EQ(out[12], 'x');
}

TEST(RunOutcome, StartLine) {
  char out[160];
  format_start_line(out, sizeof out, 20, 4, 16384, 3812, "4c7ce9f1a2b3-dirty");
  EXPECT_STREQ(out, "Test START: cycles=20 slots=4 page=16384 ram=3812MB build=4c7ce9f1a2b3-dirty");
  format_start_line(out, sizeof out, 20, 0, 4096, 3812, "4c7ce9f1a2b3", RunMode::THOROUGH);
  EXPECT_STREQ(out, "Test START: cycles=20 slots=0 page=4096 ram=3812MB build=4c7ce9f1a2b3 mode=thorough");
  format_start_line(out, sizeof out, 1, 1, 4096, 960, "4c7ce9f1a2b3", RunMode::HAMMER);
  EXPECT_STREQ(out, "Test START: cycles=1 slots=1 page=4096 ram=960MB build=4c7ce9f1a2b3 mode=hammer");
  // A timed run: no cycle count, the time asked in seconds.
  format_start_line(out, sizeof out, 0, 1, 4096, 3812, "4c7ce9f1a2b3", RunMode::DEFAULT, 1800);
  EXPECT_STREQ(out, "Test START: cycles=0 slots=1 page=4096 ram=3812MB build=4c7ce9f1a2b3 budget=1800s");
  format_start_line(out, sizeof out, 0, 0, 4096, 3812, "4c7ce9f1a2b3", RunMode::THOROUGH, 30);
  EXPECT_STREQ(out, "Test START: cycles=0 slots=0 page=4096 ram=3812MB build=4c7ce9f1a2b3 mode=thorough budget=30s");
  // The program's own identifier: a commit or "unknown", one word.
  EXPECT_TRUE(std::regex_match(build_id(), std::regex("[0-9a-f]{7,40}(-dirty)?|unknown"))) << build_id();
}

}  // namespace
