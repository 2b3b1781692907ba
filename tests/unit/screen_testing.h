// A framebuffer in memory for the screen tests, and readers of what the
// renderer drew and printed.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "display/text_renderer.h"
#include "fixture.h"

namespace screen_testing {

// Screens of the geometry that draw_init last set, filled with a byte that
// no drawing produces, so untouched pixels show.
struct MemoryScreen {
  static constexpr uint8_t UNTOUCHED = 0xAB;
  std::vector<uint8_t> bytes;

  explicit MemoryScreen(int screens = 1)
      : bytes(static_cast<size_t>(screens) * screen_height * bytes_per_line, UNTOUCHED) {}
  uint8_t* base() { return bytes.data(); }

  uint32_t pixel(uint32_t x, uint32_t y) const {
    const uint8_t* p =
        bytes.data() + static_cast<size_t>(y) * bytes_per_line + static_cast<size_t>(x) * bytes_per_pixel;
    uint32_t v = 0;
    memcpy(&v, p, bytes_per_pixel);
    return v;
  }
  bool untouched(uint32_t x, uint32_t y) const {
    uint32_t pattern = 0;
    memset(&pattern, UNTOUCHED, bytes_per_pixel);
    return pixel(x, y) == pattern;
  }
  // The distinct pixel values in the band of a text row.
  std::set<uint32_t> band_values(uint32_t row) const {
    std::set<uint32_t> values;
    for (uint32_t y = row * cell_height; y < (row + 1) * cell_height; ++y)
      for (uint32_t x = 0; x < text_cols * cell_width; ++x) values.insert(pixel(x, y));
    return values;
  }
};

// The stored form of an RGB565 colour at the current pixel size.
inline uint32_t stored(uint16_t colour) { return bytes_per_pixel == 4 ? rgb565_to_xrgb8888(colour) : colour; }

// True when the cell at (row, col) shows the glyph `code` in `colour`.
inline bool cell_shows(const MemoryScreen& s, uint32_t row, uint32_t col, int code, uint16_t colour,
                       const uint8_t* font) {
  const uint8_t* glyph = font + (code - 32) * 8;
  for (uint32_t y = 0; y < cell_height; ++y) {
    for (uint32_t x = 0; x < cell_width; ++x) {
      bool set = glyph[y / y_repeat] & (0x80u >> (x / x_repeat));
      uint32_t want = set ? stored(colour) : stored(0);
      if (s.pixel(col * cell_width + x, row * cell_height + y) != want) return false;
    }
  }
  return true;
}

// The texts of the "printing " lines in captured output.
inline std::vector<std::string> printed_rows(const std::string& out) {
  std::vector<std::string> rows;
  std::istringstream in(out);
  std::string line;
  const std::string prefix = "printing ";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) rows.push_back(line.substr(prefix.size()));
  }
  return rows;
}

}  // namespace screen_testing
