// The text grid and the drawing of text rows over a framebuffer in memory.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "display/font_8x8.h"
#include "display/text_renderer.h"
#include "fixture.h"
#include "screen_testing.h"

namespace {

using screen_testing::cell_shows;
using screen_testing::MemoryScreen;
using screen_testing::stored;

// Sizes are in pixels, but bpp is in bytes per pixel. The repeats say how many screen pixels one
// font pixel covers in each direction.
struct GeometryCase {
  uint32_t width, height, bpp;
  int result;
  uint32_t x_repeat, y_repeat, text_cols, text_rows;
};

// Widths up to 1024 in the table get 2 x 3 magnification, wider ones 4 x 6. At 1024 x 600 a cell
// is 16 x 24, giving 64 columns and 25 rows; one pixel more makes it 32 x 48, giving 32 and 12. A
// width of 9000 would give 281 columns, hence the cap at 255.
TEST(ScreenGeometry, TableOfPanels) {
  const GeometryCase cases[] = {
      {1024, 600, 4, 0, 2, 3, 64, 25},  {1025, 600, 4, 0, 4, 6, 32, 12},
      {720, 1280, 4, 0, 2, 3, 45, 53},                                    // 2880-byte lines
      {1080, 1920, 4, 0, 4, 6, 33, 40},                                   // 4320-byte lines
      {720, 1280, 2, 0, 2, 3, 45, 53},  {9000, 100, 4, 0, 4, 6, 255, 2},  // the row text holds 255 characters
      {960, 1280, 3, -1, 2, 3, 60, 53},                                   // 24 bits per pixel: refused, geometry kept
      {0, 1280, 0, -1, 2, 3, 0, 53},                                      // fewer than 8 bits per pixel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.bpp);
    fixture::Capture out(1);
    EXPECT_EQ(draw_init(c.width, c.height, c.bpp), c.result);
    // The capture stops before the checks that follow, so their failure messages do not end up in
    // the compared text.
    std::string printed = out.stop();
    EXPECT_EQ(x_repeat, c.x_repeat);
    EXPECT_EQ(y_repeat, c.y_repeat);
    EXPECT_EQ(cell_width, 8 * c.x_repeat);
    EXPECT_EQ(cell_height, 8 * c.y_repeat);
    EXPECT_EQ(text_cols, c.text_cols);
    EXPECT_EQ(text_rows, c.text_rows);
    // This holds for refused formats too: 960 pixels at 3 bytes still give 2880.
    EXPECT_EQ(bytes_per_line, c.width * c.bpp);
    if (c.result == 0) {
      EXPECT_EQ(printed, "draw_init: w: " + std::to_string(c.width) + ", h: " + std::to_string(c.height) +
                             ", bpp: " + std::to_string(c.bpp) + "\n");
    } else {
      EXPECT_EQ(printed, "");
    }
  }
}

// Both cell sizes at both pixel sizes; 100 and 1100 pixels leave a strip
// right of the last column that no row may touch.
struct Panel {
  uint32_t width, height, bpp;
};
// At width 100 six 16-pixel columns leave 4 pixels over; at 1100 thirty-four 32-pixel columns
// leave 12. Both heights give exactly three rows.
constexpr Panel PANELS[] = {{100, 72, 2}, {100, 72, 4}, {1100, 144, 2}, {1100, 144, 4}};

// SetUp sets the global geometry from which MemoryScreen takes its size, so each test builds its
// screen in its own body, after SetUp has run.
class ScreenRow : public testing::TestWithParam<Panel> {
 protected:
  void SetUp() override {
    fixture::Capture quiet(1);
    ASSERT_EQ(draw_init(GetParam().width, GetParam().height, GetParam().bpp), 0);
  }
  const uint8_t* font = font_8x8.data();
};

TEST_P(ScreenRow, DrawsGlyphsMagnifiedInTheRowColour) {
  MemoryScreen s;
  draw_text_row(s.base(), 1, 0, 0x0770, "A_%c", 127);
  EXPECT_TRUE(cell_shows(s, 1, 0, 'A', 0x0770, font));
  EXPECT_TRUE(cell_shows(s, 1, 1, '_', 0x0770, font));
  EXPECT_TRUE(cell_shows(s, 1, 2, 127, 0x0770, font));
  EXPECT_EQ(s.pixel(2 * cell_width, cell_height), stored(0x0770));  // the block is solid
  // The rest of the row is painted with blanks up to the last column, which erases longer text
  // drawn there earlier.
  for (uint32_t c = 3; c < text_cols; ++c) EXPECT_TRUE(cell_shows(s, 1, c, ' ', 0x0770, font)) << c;
  // Rows 0 and 2 and the strip right of the grid are untouched.
  EXPECT_EQ(s.band_values(0), std::set<uint32_t>{s.pixel(0, 0)});
  // The band was just shown to hold a single value, so one untouched pixel proves that all of row
  // 0 is untouched.
  EXPECT_TRUE(s.untouched(0, 0));
  EXPECT_TRUE(s.untouched(0, 2 * cell_height));
  EXPECT_TRUE(s.untouched(text_cols * cell_width, cell_height));
  EXPECT_TRUE(s.untouched(screen_width - 1, 2 * cell_height - 1));
}

TEST_P(ScreenRow, EmptyTextPaintsTheWholeBandBlack) {
  MemoryScreen s;
  draw_text_row(s.base(), 0, 0, 0xFFFF, "%s", "");
  // Black is opaque at four bytes per pixel, so its word is not zero. A set with one member proves
  // that no pixel of the band kept the fill pattern.
  EXPECT_EQ(s.band_values(0), std::set<uint32_t>{bytes_per_pixel == 4 ? 0xFF000000u : 0u});
  EXPECT_TRUE(s.untouched(0, cell_height));
}

TEST_P(ScreenRow, LongTextIsCutAtTheLastColumn) {
  MemoryScreen s;
  std::string text;
  // Neighbouring letters differ, so text shifted by a column would be noticed.
  for (uint32_t i = 0; i < text_cols + 5; ++i) text += static_cast<char>('a' + i % 26);
  draw_text_row(s.base(), 0, 0, 0xFD00, "%s", text.c_str());
  for (uint32_t c = 0; c < text_cols; ++c) EXPECT_TRUE(cell_shows(s, 0, c, text[c], 0xFD00, font)) << c;
  EXPECT_TRUE(s.untouched(text_cols * cell_width, 0));
}

TEST_P(ScreenRow, ControlAndHighBytesTakeNoCell) {
  MemoryScreen s;
  // A full row of X in another colour makes cells that the second call leaves alone recognisable.
  draw_text_row(s.base(), 0, 0, 0x001F, "%s", std::string(text_cols, 'X').c_str());
  draw_text_row(s.base(), 0, 0, 0xFFFF, "A\tB\nC\x80");
  EXPECT_TRUE(cell_shows(s, 0, 0, 'A', 0xFFFF, font));
  EXPECT_TRUE(cell_shows(s, 0, 1, 'B', 0xFFFF, font));
  EXPECT_TRUE(cell_shows(s, 0, 2, 'C', 0xFFFF, font));
  // With six columns this range is empty; only the 1100-pixel panels check blanks here.
  for (uint32_t c = 3; c < text_cols - 3; ++c) EXPECT_TRUE(cell_shows(s, 0, c, ' ', 0xFFFF, font)) << c;
  // Three bytes were skipped: the last three cells keep the old row.
  for (uint32_t c = text_cols - 3; c < text_cols; ++c) EXPECT_TRUE(cell_shows(s, 0, c, 'X', 0x001F, font)) << c;
}

TEST_P(ScreenRow, RowBelowTheGridIsPrintedButNotDrawn) {
  MemoryScreen s;
  fixture::Capture out(1);
  draw_text_row(s.base(), text_rows, 0, 0xFFFF, "below %d", 7);
  // At 100 pixels and 16 bits this row would start at byte 1000000 * 24 * 200 = 4800000000, beyond
  // 32 bits, so a wrapped offset could land inside the buffer and would show in the comparison
  // below.
  draw_text_row(s.base(), 1000000, 0, 0xFFFF, "far below");
  EXPECT_EQ(out.stop(), "printing below 7\nprinting far below\n");
  EXPECT_EQ(s.bytes, MemoryScreen().bytes);
}

TEST_P(ScreenRow, StartColumnPastTheEdgeDrawsNothingBeyondIt) {
  MemoryScreen s;
  draw_text_row(s.base(), 0, text_cols - 1, 0xFFFF, "AB");
  EXPECT_TRUE(cell_shows(s, 0, text_cols - 1, 'A', 0xFFFF, font));
  EXPECT_TRUE(s.untouched(text_cols * cell_width, 0));
  // The B that finds no column must not wrap to the start of the next row either.
  EXPECT_TRUE(s.untouched(0, cell_height));
}

// Test names may hold only letters, digits and underscores and must be unique; width and depth
// together tell the four panels apart, as in 100px_16bpp.
INSTANTIATE_TEST_SUITE_P(Panels, ScreenRow, testing::ValuesIn(PANELS), [](const auto& info) {
  return std::to_string(info.param.width) + "px_" + std::to_string(info.param.bpp * 8) + "bpp";
});

// Widening repeats the high bits of a channel in its low bits. For 0x0770 green is 59, giving 59 *
// 4 + 3 = 0xEF, and blue is 16, giving 16 * 8 + 4 = 0x84.
TEST(ScreenColour, FourByteWordsHoldOpaqueWidenedRgb) {
  const struct {
    uint16_t rgb565;
    uint32_t word;
  } cases[] = {{0xFFFF, 0xFFFFFFFF}, {0x0770, 0xFF00EF84}, {0xFD00, 0xFFFFA200}, {0x001F, 0xFF0000FF}};
  {
    fixture::Capture quiet(1);
    ASSERT_EQ(draw_init(64, 24, 4), 0);
  }
  for (const auto& c : cases) {
    MemoryScreen s;
    draw_text_row(s.base(), 0, 0, c.rgb565, "%c", 127);
    EXPECT_EQ(s.pixel(0, 0), c.word) << std::hex << c.rgb565;
    EXPECT_EQ(s.pixel(cell_width, 0), 0xFF000000u);  // the blank that follows
  }
  {
    fixture::Capture quiet(1);
    ASSERT_EQ(draw_init(64, 24, 2), 0);
  }
  MemoryScreen s;
  draw_text_row(s.base(), 0, 0, 0xFD00, "%c", 127);
  EXPECT_EQ(s.pixel(0, 0), 0xFD00u);  // two bytes per pixel: stored unchanged
}

// Every glyph but the blank shows something, and no two glyphs look alike.
TEST(ScreenFont, GlyphsAreDistinct) {
  std::set<std::string> seen;
  for (int c = FONT_FIRST_CODE; c <= FONT_LAST_CODE; ++c) {
    // The explicit length of 8 keeps zero bytes, which are common in glyphs and would otherwise
    // end the string early.
    std::string glyph(reinterpret_cast<const char*>(&font_8x8[static_cast<size_t>(c - 32) * 8]), 8);
    if (c != ' ') {
      EXPECT_NE(glyph, std::string(8, '\0')) << c;
    }
    // insert reports false in second when an equal glyph is already in the set.
    EXPECT_TRUE(seen.insert(glyph).second) << "glyph of code " << c << " repeats an earlier one";
  }
}

}  // namespace
