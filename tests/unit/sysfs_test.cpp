/*
 * Small files written to a temporary directory are read back through read_sys_int and
 * read_sys_str, to pin down what they return for odd, oversized, empty and unreadable input.
 * strip_ctrl is checked separately on strings in memory.
 */
#include "device/sysfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "fixture.h"

namespace {

class SmallFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be a writable array.
    char tmpl[] = "/tmp/sysfs_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fixture::remove_tree(dir_); }
  std::string file(const std::string& content) {
    // The counter gives each call a new path, so files within a test never overwrite one another.
    std::string path = dir_ + "/f" + std::to_string(n_++);
    fixture::write_file(path, content);
    return path;
  }
  std::string dir_;
  int n_ = 0;
};

TEST_F(SmallFiles, ReadSysIntTakesAnyContent) {
  struct {
    std::string content;
    int expected;
  } cases[] = {
      // clang-format off
      {"45000\n", 45000},       {"38", 38},
      {"  -250\n", -250},       {"+7", 7},
      {"", 0},                  {"abc", 0},
      {"12abc", 12},            {std::string("\x01\xff\x00 9", 5), 0},
      {"99999999999999\n", INT_MAX}, {"-99999999999999", INT_MIN},
      {std::string(1 << 20, '1'), INT_MAX},  // only the first 31 bytes are read
      {"0000000000000000000000000000000000042", 0},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 16));
    // No case expects the fallback -5, so returning it for a readable file would fail; even an
    // empty file counts as 0.
    EXPECT_EQ(read_sys_int(file(c.content).c_str(), -5), c.expected);
  }
  EXPECT_EQ(read_sys_int((dir_ + "/missing").c_str(), 999), 999);
  EXPECT_EQ(read_sys_int(dir_.c_str(), 999), 999);  // a directory cannot be read
}

TEST_F(SmallFiles, ReadSysStrBoundsAndResults) {
  char buf[8];
  EXPECT_EQ(read_sys_str(file("0-3\n").c_str(), buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "0-3\n");
  EXPECT_EQ(read_sys_str(file(std::string(1 << 20, 'x')).c_str(), buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "xxxxxxx");
  EXPECT_EQ(read_sys_str(file("").c_str(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  // The marker proves that a failed read still writes the terminator.
  buf[0] = 'z';
  EXPECT_EQ(read_sys_str((dir_ + "/missing").c_str(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  buf[0] = 'z';
  // A missing file gives 0, but a directory gives a negative result.
  EXPECT_LT(read_sys_str(dir_.c_str(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(read_sys_str(file("abc").c_str(), buf, 0), 0);  // no room at all: untouched
}

TEST(StripCtrl, CutsAtFirstControlCharacter) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Battery\n", "Battery"}, {"a\tb", "a"}, {"\nx", ""},
      {"plain", "plain"},       {"", ""},      {"hi\x7f\xc3\xa9!", "hi\x7f\xc3\xa9!"},
      {"x\x1f y", "x"},         {"\x01", ""},
  };
  for (const auto& c : cases) {
    // strip_ctrl cuts in place, so it needs a writable copy of the literal. Bytes from 0x7f up are
    // kept.
    char buf[32];
    snprintf(buf, sizeof buf, "%s", c.in);
    strip_ctrl(buf);
    EXPECT_STREQ(buf, c.out);
  }
}

}  // namespace
