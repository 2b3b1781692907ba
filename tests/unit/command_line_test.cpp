#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/lifecycle.h"

namespace {

// Taken by value because argv needs writable char pointers. They point into these strings, so they
// are valid only until the return. The closing null is not counted: for {"20:3"} argv holds three
// pointers and argc is 2.
CommandLine parse(std::vector<std::string> args) {
  std::vector<char*> argv;
  static std::string prog = "ramcheck_mode";
  argv.push_back(prog.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(argv.size()) - 1, argv.data());
}

struct Case {
  std::vector<std::string> args;
  int32_t max_cycles;
  int32_t max_memcount;
  int auto_mode;
  int thorough = 0;
  int32_t budget_s = 0;
  int hammer = 0;
};

TEST(CommandLine, Table) {
  const std::string long_arg(1 << 20, '7');
  const Case cases[] = {
      {{}, 0, 0, 0},
      {{"0"}, 0, 0, 1},
      {{"500"}, 500, 0, 1},
      {{"007"}, 7, 0, 1},
      {{"20:3"}, 20, 3, 1},
      {{"-4:-2"}, 0, 0, 1},                       // a minus sign reads as 0, as it always did
      {{"123456789012345:7"}, 2147483647, 7, 1},  // the whole argument is read
      {{"99999999999"}, 2147483647, 0, 1},
      {{"-99999999999"}, 0, 0, 1},
      {{"3:99999999999"}, 3, 2147483647, 1},
      {{long_arg}, 2147483647, 0, 1},
      {{"5:1", "7:2", "x"}, 5, 1, 1},  // later arguments are ignored
      {{"thorough:20:4"}, 20, 4, 1, 1},
      {{"thorough:0"}, 0, 0, 1, 1},
      {{"thorough:-3:007"}, 0, 7, 1, 1},
      {{"hammer:1:2"}, 1, 2, 1, 1, 0, 1},  // the thorough tests and the hammer test
      {{"hammer:0"}, 0, 0, 1, 1, 0, 1},
      // A time instead of a cycle count: minutes, a fraction of up to three
      // digits, cut to whole seconds.
      {{"time:30"}, 0, 0, 1, 0, 1800},
      {{"time:30:4"}, 0, 4, 1, 0, 1800},
      {{"time:0.5:1"}, 0, 1, 1, 0, 30},
      {{"time:1.25"}, 0, 0, 1, 0, 75},
      {{"time:0.017"}, 0, 0, 1, 0, 1},  // 1.02 s
      {{"time:007:-2"}, 0, 0, 1, 0, 420},
      {{"time:99999999999"}, 0, 0, 1, 0, 2147483647},
      {{"thorough:time:20:2"}, 0, 2, 1, 1, 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0].substr(0, 20));
    CommandLine cl = parse(c.args);
    EXPECT_EQ(cl.result, ARGS_RUN);
    EXPECT_EQ(cl.max_cycles, c.max_cycles);
    EXPECT_EQ(cl.max_memcount, c.max_memcount);
    EXPECT_EQ(cl.auto_mode, c.auto_mode);
    EXPECT_EQ(cl.thorough, c.thorough);
    EXPECT_EQ(cl.hammer, c.hammer);
    EXPECT_EQ(cl.budget_s, c.budget_s);
  }
}

// What the program cannot read never starts a run: before, each of these
// started an endless one.
TEST(CommandLine, RefusesWhatItCannotRead) {
  const struct {
    const char* arg;
    CommandLineResult result;
  } cases[] = {
      // clang-format off
      {"--help", ARGS_HELP}, {"-h", ARGS_HELP},  {"", ARGS_BAD},    {"abc", ARGS_BAD},   {"1:x", ARGS_BAD},
      {":5", ARGS_BAD},      {"5:", ARGS_BAD},   {"12abc:4x", ARGS_BAD}, {"1:2:3", ARGS_BAD}, {"-", ARGS_BAD},
      {"+5", ARGS_BAD},      {" 5", ARGS_BAD},   {"5 ", ARGS_BAD},  {"0x10", ARGS_BAD},  {"--version", ARGS_BAD},
      {"-:3", ARGS_BAD},
      // The thorough form: the word, a colon, then the numbers as above.
      {"thorough", ARGS_BAD}, {"thorough:", ARGS_BAD}, {"thorough:x", ARGS_BAD}, {"Thorough:5", ARGS_BAD},
      {"thorough:5:", ARGS_BAD}, {"5:thorough", ARGS_BAD}, {"thorough:thorough:5", ARGS_BAD},
      {" thorough:5", ARGS_BAD}, {"thorough:1:2:3", ARGS_BAD}, {"thorough5", ARGS_BAD},
      {"hammer", ARGS_BAD}, {"hammer:", ARGS_BAD}, {"thorough:hammer:5", ARGS_BAD}, {"hammer:thorough:5", ARGS_BAD},
      // The timed form: no time, under a second, a sign, a fraction of more
      // than three digits, the words in another order.
      {"time", ARGS_BAD}, {"time:", ARGS_BAD}, {"time:0", ARGS_BAD}, {"time:0.016", ARGS_BAD},
      {"time:-5", ARGS_BAD}, {"time:+5", ARGS_BAD}, {"time:.5", ARGS_BAD}, {"time:5.", ARGS_BAD},
      {"time:0.0001", ARGS_BAD}, {"time:1.5.2", ARGS_BAD}, {"time:1,5", ARGS_BAD}, {"time:5:", ARGS_BAD},
      {"time:5:x", ARGS_BAD}, {"time:1:2:3", ARGS_BAD}, {"Time:5", ARGS_BAD}, {"time:time:5", ARGS_BAD},
      {"time:thorough:5", ARGS_BAD}, {"5:time", ARGS_BAD}, {"time5", ARGS_BAD}, {"thorough:time:", ARGS_BAD},
      {"thorough:time", ARGS_BAD}, {"time:30s", ARGS_BAD}, {"time:1e3", ARGS_BAD},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    CommandLine cl = parse({c.arg, "20"});
    EXPECT_EQ(cl.result, c.result);
    EXPECT_EQ(cl.auto_mode, 0);
    EXPECT_EQ(cl.thorough, 0);
    EXPECT_EQ(cl.hammer, 0);
    EXPECT_EQ(cl.budget_s, 0);
  }
  EXPECT_EQ(std::string(USAGE).find('\n'), std::string(USAGE).size() - 1) << "one line";
  EXPECT_EQ(std::string(USAGE).rfind("usage: ramcheck_mode [CYCLES[:SLOTS]]", 0), 0u);
}

// Both ends are covered: 0 present cores count as 1, and 12 are capped at 8. The slot stays at 28
// MB up to 6 cores, then grows to 32 at 7 and 36 at 8.
TEST(CommandLine, SlotSizeFollowsPresentCores) {
  // clang-format off
  struct { int present; uint32_t cores; int32_t mb; } cases[] = {
      {0, 1, 28}, {1, 1, 28}, {4, 4, 28}, {6, 6, 28}, {7, 7, 32}, {8, 8, 36}, {12, 8, 36}};
  // clang-format on
  for (auto c : cases) {
    EXPECT_EQ(cores_in_use(c.present), c.cores) << c.present;
    EXPECT_EQ(slot_mb_for_cores(cores_in_use(c.present)), c.mb) << c.present;
  }
}

}  // namespace
