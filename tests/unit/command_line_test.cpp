#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lifecycle.h"

namespace {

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
};

TEST(CommandLine, Table) {
  const std::string long_arg(1 << 20, '7');
  const Case cases[] = {
      {{}, 0, 0, 0},
      {{"0"}, 0, 0, 1},
      {{"500"}, 500, 0, 1},
      {{"20:3"}, 20, 3, 1},
      {{":5"}, 0, 5, 1},
      {{"-4:-2"}, 0, 0, 1},
      {{""}, 0, 0, 1},
      {{"abc"}, 0, 0, 1},
      {{"12abc:4x"}, 12, 4, 1},
      {{"123456789012345:7"}, 2147483647, 0, 1},  // the colon lies beyond 15 characters
      {{"1234567890123:7"}, 2147483647, 7, 1},
      {{"99999999999"}, 2147483647, 0, 1},
      {{"-99999999999"}, 0, 0, 1},
      {{"3:99999999999"}, 3, 2147483647, 1},
      {{long_arg}, 2147483647, 0, 1},
      {{"5:1", "7:2", "x"}, 5, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0].substr(0, 20));
    CommandLine cl = parse(c.args);
    EXPECT_EQ(cl.max_cycles, c.max_cycles);
    EXPECT_EQ(cl.max_memcount, c.max_memcount);
    EXPECT_EQ(cl.auto_mode, c.auto_mode);
  }
}

TEST(CommandLine, SlotSizeFollowsPresentCores) {
  struct { int present; uint32_t cores; int32_t mb; } cases[] = {
      {0, 1, 28}, {1, 1, 28}, {4, 4, 28}, {6, 6, 28}, {7, 7, 32}, {8, 8, 36}, {12, 8, 36}};
  for (auto c : cases) {
    EXPECT_EQ(cores_in_use(c.present), c.cores) << c.present;
    EXPECT_EQ(slot_mb_for_cores(cores_in_use(c.present)), c.mb) << c.present;
  }
}

}  // namespace
