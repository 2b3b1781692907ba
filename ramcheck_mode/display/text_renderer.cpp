// Text rows in magnified 8x8 cells. The y_repeat screen lines of a font row
// are identical, so each font row of the whole row of cells is expanded once
// into a line of pixels in the screen's own format and copied y_repeat times.
#include "display/text_renderer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "display/font_8x8.h"

uint32_t screen_width;
uint32_t screen_height;
uint32_t bytes_per_pixel;
uint32_t bytes_per_line;
uint32_t x_repeat;
uint32_t y_repeat;
uint32_t cell_width;
uint32_t cell_height;
uint32_t text_rows;
uint32_t text_cols;

namespace {

constexpr uint32_t MAX_CELL_WIDTH = 8 * 4;

char row_text[ROW_TEXT_BYTES];
// The glyphs of the cells a row draws, left to right.
const uint8_t* row_glyphs[MAX_TEXT_COLS];
// One screen line through those cells, as 16- or 32-bit pixels.
union {
  uint16_t px16[MAX_TEXT_COLS * MAX_CELL_WIDTH];
  uint32_t px32[MAX_TEXT_COLS * MAX_CELL_WIDTH];
} row_line;

template <typename Pixel>
void expand_font_row(Pixel* line, uint32_t cells, uint32_t r, Pixel on, Pixel off) {
  for (uint32_t c = 0; c < cells; ++c) {
    const uint8_t bits = row_glyphs[c][r];
    for (uint32_t k = 0; k < 8; ++k) {
      const Pixel p = (bits & (0x80u >> k)) ? on : off;
      for (uint32_t x = 0; x < x_repeat; ++x) *line++ = p;
    }
  }
}

// Draws `cells` glyphs from cell column `first`: each font row is expanded
// once and copied into its y_repeat screen lines.
void draw_cells(uint8_t* base, uint32_t row, uint32_t first, uint32_t cells, uint16_t colour) {
  if (cells == 0 || (bytes_per_pixel != 2 && bytes_per_pixel != 4)) return;
  uint8_t* dst = base + static_cast<size_t>(bytes_per_pixel) * (static_cast<size_t>(row) * cell_height * screen_width +
                                                                static_cast<size_t>(first) * cell_width);
  const size_t line_bytes = static_cast<size_t>(cells) * cell_width * bytes_per_pixel;
  for (uint32_t r = 0; r < 8; ++r) {
    if (bytes_per_pixel == 4) {
      expand_font_row<uint32_t>(row_line.px32, cells, r, rgb565_to_xrgb8888(colour), rgb565_to_xrgb8888(0));
    } else {
      expand_font_row<uint16_t>(row_line.px16, cells, r, colour, 0);
    }
    for (uint32_t y = 0; y < y_repeat; ++y) {
      memcpy(dst, &row_line, line_bytes);
      dst += bytes_per_line;
    }
  }
}

}  // namespace

int draw_init(uint32_t width, uint32_t height, uint32_t bpp) {
  screen_width = width;
  screen_height = height;
  bytes_per_pixel = bpp;
  bytes_per_line = width * bpp;
  bool small_cells = width <= SMALL_CELL_MAX_WIDTH;
  x_repeat = small_cells ? 2 : 4;
  y_repeat = small_cells ? 3 : 6;
  cell_width = 8 * x_repeat;
  cell_height = 8 * y_repeat;
  text_rows = height / cell_height;
  text_cols = width / cell_width;
  if (text_cols > MAX_TEXT_COLS) text_cols = MAX_TEXT_COLS;
  if (bpp != 2 && bpp != 4) return -1;
  printf("draw_init: w: %d, h: %d, bpp: %d\n", static_cast<int>(width), static_cast<int>(height),
         static_cast<int>(bpp));
  return 0;
}

void draw_text_row(uint8_t* base, uint32_t row, uint32_t col, uint16_t colour, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(row_text, sizeof row_text, format, ap);
  va_end(ap);
  printf("printing %s\n", row_text);
  if (row >= text_rows) return;

  size_t len = strlen(row_text);
  if (len < text_cols) memset(row_text + len, ' ', text_cols - len);
  row_text[text_cols] = '\0';

  // A skipped byte does not advance the position, so the last cells keep
  // whatever they showed before.
  uint32_t cells = 0;
  for (uint32_t i = 0; i < text_cols && col + cells < text_cols; ++i) {
    auto c = static_cast<unsigned char>(row_text[i]);
    if (c < FONT_FIRST_CODE || c > FONT_LAST_CODE) continue;
    row_glyphs[cells++] = &font_8x8[static_cast<size_t>(c - FONT_FIRST_CODE) * FONT_GLYPH_BYTES];
  }
  draw_cells(base, row, col, cells, colour);
}
