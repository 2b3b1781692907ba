// The status page over a framebuffer in memory: its rows, colours, the rows
// it moves by, the message ring and the debug lines.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/menu.h"
#include "core/run_state.h"
#include "display/status_screen.h"
#include "display/text_renderer.h"
#include "fixture.h"
#include "log/run_log.h"
#include "screen_testing.h"

namespace {

using screen_testing::MemoryScreen;
using screen_testing::printed_rows;
using screen_testing::stored;

const MenuItem MENU[] = {
    {MENU_RUN_STOP, "Run"},     {MENU_AUTO_ALLOCATE, "Auto"}, {MENU_MORE_MEMORY, "More"},
    {MENU_LESS_MEMORY, "Less"}, {MENU_QUIT, "Quit"},          {MENU_END, ""},
};
const std::string RULE(30, '-');

// A 720 x 1280 panel at 32 bits: 45 columns, 53 rows. Page state starts as
// after start-up.
class StatusPage : public testing::Test {
 protected:
  void SetUp() override {
    fixture::Capture quiet(1);
    ASSERT_EQ(draw_init(720, 1280, 4), 0);
    colour_index = 0;
    message_count = 0;
    memset(message_lines, 0, sizeof message_lines);
    memset(message_alert, 0, sizeof message_alert);
    memset(debug_lines, 0, sizeof debug_lines);
    status = TEST_STATUS_INITIAL;
  }

  // Draws one page and returns the rows it printed.
  std::vector<std::string> draw(MemoryScreen& s, int selected = 0, uint32_t elapsed = 0) {
    fixture::Capture out(1);
    draw_status_screen(s.base(), &status, selected, MENU, elapsed, "PWR", "CPU");
    return printed_rows(out.stop());
  }
  std::vector<std::string> draw() {
    MemoryScreen s;
    return draw(s);
  }

  TestStatus status{};
};

TEST_F(StatusPage, RowsOfTheWholePage) {
  status.memsize = 280;
  status.cycles = 3;
  status.max_cycles = 10;
  status.scan_max_sensor = 4;
  status.scan_max_temp = 41;
  status.scan_min_sensor = 2;
  status.scan_min_temp = 30;
  status.overall_max_sensor = 5;
  status.overall_max_temp = 47;
  status.overall_min_sensor = 1;
  status.overall_min_temp = 28;
  set_debug_lines("one", "two", "three", "four");
  add_message_line("first message");
  MemoryScreen s;
  std::vector<std::string> rows = draw(s, 1, 3725);
  std::vector<std::string> want = {// clang-format off
      " ", RULE, "RAMCHECK Ver 4.1.0 5/20/2015", "memsize: 280 MB", "cycle: 3 of 10  errors:0",
      "duration 001:02:05 ", RULE, "tsns_4:41C  tsns_2:30C", "MAXtsns_5:47C  MINtsns_1:28C", "CPU", "PWR", RULE,
      "How to use:", "Vol up/down to go thru menu", "Power Key to select", "(dbg)one", "(dbg)two", "(dbg)three",
      "(dbg)four", RULE, "THE MENU:", "  1)Run", "->2)Auto", "  3)More", "  4)Less", "  5)Quit", RULE,
      "first message", "", "", "", "", "", "", ""};
  // clang-format on
  // The page starts at row 3 (cycle 3); the 3 rows above it and the 15
  // below it are blanked.
  want.insert(want.begin(), 3, "");
  want.insert(want.end(), 53 - 3 - 35, "");
  EXPECT_EQ(rows, want);
  EXPECT_EQ(s.band_values(0), std::set<uint32_t>{stored(0)});
  EXPECT_EQ(s.band_values(4), (std::set<uint32_t>{stored(0), stored(0x0770)}));
  EXPECT_EQ(s.band_values(52), std::set<uint32_t>{stored(0)});
}

TEST_F(StatusPage, ColourCyclesWithTheSelectedEntryOneStepAhead) {
  const uint16_t page[] = {0x0770, 0xFD00, 0xFFFF, 0x0770};
  const uint16_t selected[] = {0xFD00, 0xFFFF, 0x0770, 0xFD00};
  MemoryScreen s;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    draw(s, 2);
    EXPECT_EQ(s.band_values(2), (std::set<uint32_t>{stored(0), stored(page[i])}));           // banner
    EXPECT_EQ(s.band_values(21 + 2), (std::set<uint32_t>{stored(0), stored(selected[i])}));  // "->3)More"
    EXPECT_EQ(s.band_values(21 + 1), (std::set<uint32_t>{stored(0), stored(page[i])}));
  }
}

TEST_F(StatusPage, CycleRowShortFormAndErrorColour) {
  status.cycles = 7;
  status.errcnt = 1;
  MemoryScreen s;
  std::vector<std::string> rows = draw(s);
  EXPECT_EQ(rows[7 + 4], "cycle: 7  errors:1");  // after the 7 blank rows above the page
  // Page 1 is drawn from row 7 in 0x0770; only the cycle row is in the error colour.
  EXPECT_EQ(s.band_values(7 + 4), (std::set<uint32_t>{stored(0), stored(0x001F)}));
  EXPECT_EQ(s.band_values(7 + 3), (std::set<uint32_t>{stored(0), stored(0x0770)}));
  status.max_cycles = 100;
  EXPECT_EQ(draw()[7 + 4], "cycle: 7 of 100  errors:1");
}

// A timed run shows its time left where a cycle limit would stand, on the
// same row; once the time is spent, 0:00 until its cycle is over.
TEST_F(StatusPage, CycleRowOfATimedRunShowsTheTimeLeft) {
  status.cycles = 0;
  status.errcnt = 2;
  const struct {
    int32_t budget;
    uint32_t elapsed;
    const char* row;
  } cases[] = {{1800, 0, "cycle: 0 left 30:00  errors:2"},
               {1800, 1795, "cycle: 0 left 0:05  errors:2"},
               {1800, 1805, "cycle: 0 left 0:00  errors:2"},
               {36000, 59, "cycle: 0 left 599:01  errors:2"}};
  for (const auto& c : cases) {
    run_budget_s = c.budget;
    MemoryScreen s;
    const std::vector<std::string> rows = draw(s, 0, c.elapsed);
    EXPECT_EQ(rows[4], c.row);
    EXPECT_EQ(s.band_values(4), (std::set<uint32_t>{stored(0), stored(0x001F)}));
    EXPECT_EQ(rows[5].rfind("duration ", 0), 0u) << "the rows stay where they are";
  }
  run_budget_s = 0;
}

TEST_F(StatusPage, InitialRecordShowsNoTemperaturesAndNoRunTime) {
  std::vector<std::string> rows = draw();
  EXPECT_EQ(rows[5], "duration 000:00:00 ");
  EXPECT_EQ(rows[7], "tsns_0:-99C  tsns_0:99C");
  EXPECT_EQ(rows[8], "MAXtsns_0:-99C  MINtsns_0:99C");
  EXPECT_EQ(rows[4], "cycle: 0  errors:0");
}

TEST_F(StatusPage, DurationText) {
  const struct {
    uint32_t elapsed;
    const char* text;
  } cases[] = {{59, "duration 000:00:59 "},
               {3725, "duration 001:02:05 "},
               {360000, "duration 100:00:00 "},
               {0xFFFFFFFFu, "duration 1193046:28:15 "}};
  for (const auto& c : cases) {
    MemoryScreen s;
    EXPECT_EQ(draw(s, 0, c.elapsed)[5], c.text);
  }
}

// The page moves down one row per cycle and comes back every 26 cycles on a
// 53-row panel; from row 19 on its last rows fall below the screen.
TEST_F(StatusPage, FirstRowFollowsTheCycleCount) {
  const struct {
    int32_t cycles;
    uint32_t first_row;
    size_t blank_rows;
  } cases[] = {{0, 0, 18}, {1, 1, 17}, {18, 18, 0}, {19, 19, 0}, {25, 25, 0}, {26, 0, 18}, {27, 1, 17}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cycles);
    status.cycles = c.cycles;
    MemoryScreen s;  // exactly one screen: a row drawn below it would overrun
    std::vector<std::string> rows = draw(s);
    EXPECT_EQ(rows.size(), c.first_row + 35 + c.blank_rows);  // the rows above the page blanked too
    for (uint32_t row = 0; row <= c.first_row; ++row)
      EXPECT_EQ(s.band_values(row), std::set<uint32_t>{stored(0)}) << row;  // blank, then " "
    EXPECT_GT(s.band_values(c.first_row + 1).size(), 1u);                   // the rule
    EXPECT_GT(s.band_values(c.first_row + 2).size(), 1u);                   // the banner
  }
}

// The page moves more than one row between two draws (cycles pass between
// frames), or back to the top: nothing of the earlier page stays above or
// below the new one. Every row that is not the page is blank.
TEST_F(StatusPage, NoRowOfAnEarlierPageStaysOnTheScreen) {
  const int32_t moves[][2] = {{0, 3}, {2, 5}, {1, 25}, {25, 0}, {24, 1}};
  for (const auto& m : moves) {
    SCOPED_TRACE(std::to_string(m[0]) + " to " + std::to_string(m[1]));
    MemoryScreen s;
    status.cycles = m[0];
    draw(s);
    status.cycles = m[1];
    draw(s);
    const uint32_t first = static_cast<uint32_t>(m[1]);
    for (uint32_t row = 0; row < text_rows; ++row) {
      const bool page = row > first && row < first + 35;  // its first row is " "
      if (!page) {
        EXPECT_EQ(s.band_values(row), std::set<uint32_t>{stored(0)}) << "row " << row;
      }
    }
  }
}

TEST_F(StatusPage, MessageRingShowsTheLatestEightOldestFirst) {
  auto message_rows = [this] {
    std::vector<std::string> rows = draw();
    return std::vector<std::string>(rows.begin() + 27, rows.begin() + 35);
  };
  for (int i = 1; i <= 3; ++i) add_message_line("m%d", i);
  EXPECT_EQ(message_rows(), (std::vector<std::string>{"m1", "m2", "m3", "", "", "", "", ""}));
  for (int i = 4; i <= 8; ++i) add_message_line("m%d", i);
  EXPECT_EQ(message_rows(), (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8"}));
  add_message_line("m9");
  EXPECT_EQ(message_rows(), (std::vector<std::string>{"m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}));
  for (int i = 10; i <= 20; ++i) add_message_line("m%d", i);
  EXPECT_EQ(message_rows(), (std::vector<std::string>{"m13", "m14", "m15", "m16", "m17", "m18", "m19", "m20"}));
  EXPECT_EQ(message_count, 20u);
}

TEST_F(StatusPage, MessageIsCutAtThirtyCharactersInTheRingAndTheLog) {
  FILE* saved = log_file;
  log_file = tmpfile();
  ASSERT_NE(log_file, nullptr);
  const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  add_message_line("%s", forty.c_str());
  add_message_line("next %d", 2);
  rewind(log_file);
  char buf[128] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, log_file);
  fclose(log_file);
  log_file = saved;
  EXPECT_EQ(std::string(buf, n), forty.substr(0, 30) + "\nnext 2\n");
  EXPECT_EQ(draw()[27], forty.substr(0, 30));
}

// A run's start and result lines are whole in the log and on the console,
// in the ring as far as the panel shows them, a failed or incomplete result
// in the error colour; an ordinary message after them is cut as always and
// drawn in the page colour, though it takes an alert line's slot.
TEST_F(StatusPage, RunLinesWholeAndAResultThatIsNoPassInTheErrorColour) {
  FILE* saved = log_file;
  log_file = tmpfile();
  ASSERT_NE(log_file, nullptr);
  const std::string start = "Test START: cycles=20 slots=4 page=4096 ram=3812MB build=4c7ce9f1a2b3-dirty";
  const std::string result = "Test INCOMPLETE: 3 of 20 cycles, errcnt=0, 840 MB, stopped by the power key";
  const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  fixture::Capture console(1);
  add_run_line(false, start.c_str());
  add_run_line(true, result.c_str());
  for (int i = 0; i < 6; ++i) add_message_line("m%d", i);
  EXPECT_EQ(console.stop(), start + "\n" + result + "\n");
  rewind(log_file);
  char buf[512] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, log_file);
  EXPECT_EQ(std::string(buf, n), start + "\n" + result + "\nm0\nm1\nm2\nm3\nm4\nm5\n");

  MemoryScreen s;
  std::vector<std::string> rows = draw(s);
  // As far as the row's 45 columns show them, no number cut.
  EXPECT_EQ(rows[27], "Test START: cycles=20 slots=4 page=4096");
  EXPECT_EQ(rows[28], "Test INCOMPLETE: 3 of 20 cycles, errcnt=0,");
  EXPECT_EQ(s.band_values(27), (std::set<uint32_t>{stored(0), stored(0x0770)}));
  EXPECT_EQ(s.band_values(28), (std::set<uint32_t>{stored(0), stored(0x001F)}));
  add_message_line("%s", forty.c_str());  // into the result line's slot
  rows = draw(s);
  EXPECT_EQ(rows[34], forty.substr(0, 30));
  EXPECT_EQ(s.band_values(34), (std::set<uint32_t>{stored(0), stored(0xFD00)}));
  fclose(log_file);
  log_file = saved;
}

// A message longer than the row: a word with a digit that the row's end
// would cut is left out, so no number shows cut ("ram=20" for 2048 MB);
// other words are cut at the row's end as before. The log keeps the line.
TEST_F(StatusPage, MessageRowNeverShowsACutNumber) {
  const struct {
    std::string text;
    std::string shown;  // 45 columns
  } cases[] = {
      {"Test START: cycles=3 slots=2 page=4096 ram=2048MB build=0123456789ab",
       "Test START: cycles=3 slots=2 page=4096"},
      {"Test START: cycles=3 slots=2 page=16384  ram=2048MB", "Test START: cycles=3 slots=2 page=16384"},
      {"Test PASSED: 1234567 of 1234567 cycles, errcnt=0, 840 MB", "Test PASSED: 1234567 of 1234567 cycles,"},
      {"Test INCOMPLETE: 3 of 2 cycles, errcnt=0, 8 MB, interrupted by SIGTERM",
       "Test INCOMPLETE: 3 of 2 cycles, errcnt=0, 8 M"},
      {"Test START: cycles=3 slots=2 page=4096 ramx=4 b", "Test START: cycles=3 slots=2 page=4096 ramx=4"},
      {std::string(50, '7'), std::string(45, '7')},  // one word that cannot fit
      {"Test PASSED: 2 of 2 cycles, errcnt=0, 36 MB", "Test PASSED: 2 of 2 cycles, errcnt=0, 36 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put_message_line(c.text.c_str(), false, MESSAGE_LINE_BYTES);
    const std::vector<std::string> rows = draw();
    EXPECT_EQ(rows[27 + (message_count - 1) % MESSAGE_LINES], c.shown);
  }
}

TEST_F(StatusPage, DebugLinesSetOneAtATime) {
  set_debug_lines("a", "b", "c", "d");
  set_debug_lines(nullptr, nullptr, nullptr, "four");
  std::vector<std::string> rows = draw();
  EXPECT_EQ(std::vector<std::string>(rows.begin() + 15, rows.begin() + 19),
            (std::vector<std::string>{"(dbg)a", "(dbg)b", "(dbg)c", "(dbg)four"}));
  set_debug_lines("one", nullptr, nullptr, nullptr);
  set_debug_lines(nullptr, std::string(200, 'x').c_str(), nullptr, nullptr);
  rows = draw();
  EXPECT_EQ(std::vector<std::string>(rows.begin() + 15, rows.begin() + 19),
            (std::vector<std::string>{"(dbg)one", "(dbg)" + std::string(127, 'x'), "(dbg)c", "(dbg)four"}));
}

}  // namespace
