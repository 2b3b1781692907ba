// The text grid of the screen and the drawing of one row of text into the
// first screen of the framebuffer with the magnified 8x8 font.
#pragma once

#include <cstdint>

// Geometry set by draw_init. screen_width is the pixels of a whole memory
// line (line_length / bytes_per_pixel), which is wider than the visible
// width on panels with padded lines.
extern uint32_t screen_width;
extern uint32_t screen_height;
extern uint32_t bytes_per_pixel;
extern uint32_t bytes_per_line;
extern uint32_t x_repeat;  // one font pixel is x_repeat x y_repeat screen pixels
extern uint32_t y_repeat;
extern uint32_t cell_width;   // 8 * x_repeat
extern uint32_t cell_height;  // 8 * y_repeat
extern uint32_t text_rows;
extern uint32_t text_cols;  // never more than MAX_TEXT_COLS

// The row text buffer holds 255 characters and the terminator, so a panel
// of 8192 pixels or more still gets at most 255 columns.
inline constexpr uint32_t ROW_TEXT_BYTES = 256;
inline constexpr uint32_t MAX_TEXT_COLS = ROW_TEXT_BYTES - 1;

// Widths up to this use 16 x 24 cells, wider ones 32 x 48.
inline constexpr uint32_t SMALL_CELL_MAX_WIDTH = 1024;

// Stores the geometry; 0, or -1 when bytes_per_pixel is neither 2 nor 4 (the
// geometry is stored all the same).
int draw_init(uint32_t width, uint32_t height, uint32_t bytes_per_pixel);

// Prints "printing <text>" and draws the text into text row `row` from cell
// column `col`, padded with blanks to the full row and cut at its end, in
// `colour` (RGB565) on black. Bytes outside 32..127 take no cell. A row
// below the grid is printed but not drawn; cells past the last column are
// not drawn.
void draw_text_row(uint8_t* base, uint32_t row, uint32_t col, uint16_t colour, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// The 32-bit pixel of an RGB565 colour: 0xFF, then 8-bit red, green and blue,
// each widened by repeating its top bits.
constexpr uint32_t rgb565_to_xrgb8888(uint16_t v) {
  uint32_t r5 = v >> 11, g6 = (v >> 5) & 0x3Fu, b5 = v & 0x1Fu;
  uint32_t r8 = (r5 << 3) | (r5 >> 2), g8 = (g6 << 2) | (g6 >> 4), b8 = (b5 << 3) | (b5 >> 2);
  return 0xFF000000u | (r8 << 16) | (g8 << 8) | b8;
}
