// The 8x8 bitmap font of the status page: codes 32 to 127.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr int FONT_FIRST_CODE = 32;
inline constexpr int FONT_LAST_CODE = 127;
inline constexpr int FONT_GLYPH_BYTES = 8;

// Glyph of code c at byte (c - 32) * 8; byte r is pixel row r from the top,
// bit 7 the leftmost pixel.
inline constexpr size_t FONT_BYTES = (FONT_LAST_CODE - FONT_FIRST_CODE + 1) * FONT_GLYPH_BYTES;
extern const std::array<uint8_t, FONT_BYTES> font_8x8;
