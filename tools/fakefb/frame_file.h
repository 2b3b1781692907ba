// The frame files that the fake framebuffer writes for every presented
// frame, and their conversion to 8-bit RGB for pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fakefb {

inline constexpr char FRAME_MAGIC[8] = {'F', 'A', 'K', 'E', 'F', 'B', '1', '\n'};

// Followed by yres * line_length bytes: the screen shown at yoffset.
struct FrameHeader {
  char magic[8];
  uint32_t frame;  // 1 for the first presented frame
  uint32_t xres;
  uint32_t yres;
  uint32_t bits_per_pixel;
  uint32_t line_length;
  uint32_t yoffset;  // where the frame was shown in framebuffer memory
  uint32_t reserved[2];
};
static_assert(sizeof(FrameHeader) == 40);

inline bool header_valid(const FrameHeader& h) {
  return memcmp(h.magic, FRAME_MAGIC, sizeof FRAME_MAGIC) == 0 && (h.bits_per_pixel == 16 || h.bits_per_pixel == 32) &&
         static_cast<uint64_t>(h.xres) * (h.bits_per_pixel / 8) <= h.line_length;
}

// The visible xres x yres pixels as RGB triplets. 16-bit pixels are RGB565,
// 32-bit ones hold red, green and blue in bits 23-16, 15-8 and 7-0. The
// 5- and 6-bit channels are widened by repeating their top bits.
inline void frame_to_rgb(const uint8_t* pixels, uint32_t line_length, uint32_t xres, uint32_t yres,
                         uint32_t bits_per_pixel, uint8_t* rgb) {
  for (uint32_t y = 0; y < yres; ++y) {
    const uint8_t* line = pixels + static_cast<size_t>(y) * line_length;
    for (uint32_t x = 0; x < xres; ++x, rgb += 3) {
      if (bits_per_pixel == 16) {
        uint16_t v;
        memcpy(&v, line + 2 * x, 2);
        uint32_t r5 = v >> 11, g6 = (v >> 5) & 0x3F, b5 = v & 0x1F;
        rgb[0] = static_cast<uint8_t>((r5 << 3) | (r5 >> 2));
        rgb[1] = static_cast<uint8_t>((g6 << 2) | (g6 >> 4));
        rgb[2] = static_cast<uint8_t>((b5 << 3) | (b5 >> 2));
      } else {
        uint32_t v;
        memcpy(&v, line + 4 * x, 4);
        rgb[0] = static_cast<uint8_t>(v >> 16);
        rgb[1] = static_cast<uint8_t>(v >> 8);
        rgb[2] = static_cast<uint8_t>(v);
      }
    }
  }
}

}  // namespace fakefb
