// The two 1024-word tables of the table-copy test, built from their
// structure at compile time, and the CRC that proves them.
#pragma once

#include <array>
#include <cstdint>

using PatternTable = std::array<uint32_t, 1024>;

inline constexpr uint32_t TABLE_CRC_POLY = 0x12345678;
inline constexpr uint32_t pattern_table_crc[2] = {0x930202e8, 0x93e929d8};

// MSB-first CRC-32 with polynomial 0x12345678, no reflection, no final XOR.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t e = i << 24;
    for (int b = 0; b < 8; ++b) e = (e & 0x80000000u) ? (e << 1) ^ TABLE_CRC_POLY : e << 1;
    t[i] = e;
  }
  return t;
}

constexpr uint32_t crc_step(const std::array<uint32_t, 256>& t, uint32_t crc, uint8_t byte) {
  return t[(crc >> 24) ^ byte] ^ (crc << 8);
}

// The CRC of a table as it lies in memory, each word least significant byte first.
constexpr uint32_t table_crc(const PatternTable& table) {
  const auto t = make_crc_table();
  uint32_t crc = 0;
  for (uint32_t w : table)
    for (int b = 0; b < 4; ++b) crc = crc_step(t, crc, static_cast<uint8_t>(w >> (8 * b)));
  return crc;
}

namespace table_build {

inline constexpr uint32_t F = 0xFFFFFFFF;

// Writes a run of words described by letters: 'F' all ones, '0' all zeros,
// 'A'/'X' the first value, 'B'/'Y' the second. Returns the next index.
constexpr int put(PatternTable& t, int at, const char* shape, uint32_t a = 0, uint32_t b = 0) {
  for (; *shape; ++shape) {
    switch (*shape) {
      // clang-format off
      case 'F': t[at++] = F; break;
      case '0': t[at++] = 0; break;
      case 'A': case 'X': t[at++] = a; break;
      default: t[at++] = b; break;
        // clang-format on
    }
  }
  return at;
}

constexpr int repeat(PatternTable& t, int at, int times, const char* shape, uint32_t a = 0, uint32_t b = 0) {
  for (int i = 0; i < times; ++i) at = put(t, at, shape, a, b);
  return at;
}

// 128 triples fill, fill, single-bit word (or its inverse), each bit in four
// consecutive triples, bit 0 first.
constexpr int bit_triples(PatternTable& t, int at, uint32_t fill, bool invert) {
  for (uint32_t g = 0; g < 128; ++g) {
    const uint32_t bit = 1u << (g / 4);
    t[at++] = fill;
    t[at++] = fill;
    t[at++] = invert ? ~bit : bit;
  }
  return at;
}

constexpr PatternTable make_table0() {
  PatternTable t{};
  int at = 0;
  at = put(t, at, "F0000F0000F0000F");
  at = put(t, at, "0FFFF0FFFF0FFFF0");
  at = put(t, at, "FFFFF0F0FF0F0FFF");
  at = put(t, at, "ABABAABABABBABFF", 0xFFFF0000, 0x0000FFFF);
  at = put(t, at, "ABABAABABABBABFF", 0xFF0000FF, 0x00FFFF00);
  at = put(t, at, "ABABAABABABBABFF", 0xF0F0F0F0, 0x0F0F0F0F);
  for (int i = 0; i < 4; ++i) {
    for (uint32_t w : {0xFFFFFFFFu, 0xFFFFFF00u, 0xFFFF00FFu, 0xFF00FFFFu, 0x00FFFFFFu}) t[at++] = w;
  }
  at = repeat(t, at, 4, "FFA", 0xAAAAAAAA);
  at = repeat(t, at, 4, "FFA", 0x55555555);
  at = repeat(t, at, 4, "00A", 0xAAAAAAAA);
  at = repeat(t, at, 4, "00A", 0x55555555);
  at = repeat(t, at, 4, "AAB", 0xAAAAAAAA, 0x55555555);
  at = repeat(t, at, 4, "AAB", 0x55555555, 0xAAAAAAAA);
  at = put(t, at, "XXYXXYXXYXXYYXYYXYYXYYXF", 0xAAAA5555, 0x5555AAAA);
  at = put(t, at, "ABABAABABABBAB", 0xAA55AA55, 0x55AA55AA);
  at = put(t, at, "XXYXXYXXYXXYYXYYXYYXYYXYYY", 0xA5A5A5A5, 0x5A5A5A5A);
  at = put(t, at, "FFFF");
  at = bit_triples(t, at, F, false);
  at = bit_triples(t, at, 0, false);
  return at == 1024 ? t : PatternTable{};
}

constexpr PatternTable make_table1() {
  PatternTable t{};
  int at = 0;
  for (uint32_t r = 0; r < 4; ++r)
    for (uint32_t g = 0; g < 8; ++g)
      for (uint32_t m = 0; m < 4; ++m) t[at++] = 1u << (4 * g + (m + r) % 4);
  at = repeat(t, at, 4, "FFA", 0x99999999);
  at = repeat(t, at, 4, "FFA", 0x66666666);
  at = repeat(t, at, 4, "00A", 0x99999999);
  at = repeat(t, at, 4, "00A", 0x66666666);
  at = put(t, at, "XXYXXYXXYXXYYXYYXYYXYYXX", 0x99999999, 0x66666666);
  at = put(t, at, "ABABBABA", 0x99996666, 0x66669999);
  at = put(t, at, "AAAABAAA", 0x99669966, 0x66996699);
  at = put(t, at, "ABABBABA", 0x96969696, 0x69696969);
  at = put(t, at, "ABABBABA", 0xE1E1E1E1, 0x1E1E1E1E);
  at = put(t, at, "ABABBABA", 0x42424242, 0x24242424);
  at = put(t, at, "ABABBABA", 0xC4C4C4C4, 0x4C4C4C4C);
  at = put(t, at, "ABABBABA", 0x81818181, 0x18181818);
  at = bit_triples(t, at, 0, true);
  at = bit_triples(t, at, F, true);
  return at == 1024 ? t : PatternTable{};
}

}  // namespace table_build

inline constexpr PatternTable pattern_tables[2] = {table_build::make_table0(), table_build::make_table1()};

static_assert(table_crc(pattern_tables[0]) == pattern_table_crc[0], "pattern table 0 does not match its CRC");
static_assert(table_crc(pattern_tables[1]) == pattern_table_crc[1], "pattern table 1 does not match its CRC");
