// Values of blocks (word_access.h): building them, and comparing them lane
// by lane, with the instructions each build has. No memory is touched here.
#pragma once

#include <array>
#include <cstdint>

#include "engine/word_access.h"

#if defined(__SSE2__)
#include <immintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "lanes are words in little-endian memory order");

namespace block_values {

// Every lane holds v.
inline Block splat(uint32_t v) { return Block{} + v; }

// Lane k holds first + k.
inline Block counting_from(uint32_t first) {
  Block b{};
  for (uint32_t k = 0; k < BLOCK_WORDS; ++k) b[k] = first + k;
  return b;
}

// True when any lane of got differs from the same lane of want: the test
// every clean block takes, so it is kept as short as each build allows.
inline bool differs(Block got, Block want) {
#if defined(__AVX2__)
  const __m256i eq = _mm256_cmpeq_epi32(reinterpret_cast<__m256i>(got), reinterpret_cast<__m256i>(want));
  return _mm256_movemask_ps(_mm256_castsi256_ps(eq)) != 0xFF;
#elif defined(__SSE2__)
  const __m128i eq = _mm_cmpeq_epi32(reinterpret_cast<__m128i>(got), reinterpret_cast<__m128i>(want));
  return _mm_movemask_ps(_mm_castsi128_ps(eq)) != 0xF;
#elif defined(__ARM_NEON) && defined(__aarch64__)
  return vmaxvq_u32(veorq_u32(got, want)) != 0;
#elif defined(__ARM_NEON)
  const uint32x4_t x = veorq_u32(got, want);
  const uint32x2_t pair = vorr_u32(vget_low_u32(x), vget_high_u32(x));
  return vget_lane_u32(vpmax_u32(pair, pair), 0) != 0;  // one move to a core register
#else
  return reinterpret_cast<uint64_t>(got ^ want) != 0;
#endif
}

// Bit k set when lane k of got differs from lane k of want.
inline uint32_t failing_lanes(Block got, Block want) {
#if defined(__AVX2__)
  const __m256i eq = _mm256_cmpeq_epi32(reinterpret_cast<__m256i>(got), reinterpret_cast<__m256i>(want));
  return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(eq))) ^ 0xFFu;
#elif defined(__SSE2__)
  const __m128i eq = _mm_cmpeq_epi32(reinterpret_cast<__m128i>(got), reinterpret_cast<__m128i>(want));
  return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(eq))) ^ 0xFu;
#elif defined(__ARM_NEON) && defined(__aarch64__)
  const uint32x4_t bits = {1, 2, 4, 8};
  return vaddvq_u32(vbicq_u32(bits, vceqq_u32(got, want)));
#elif defined(__ARM_NEON)
  const uint32x4_t bits = {1, 2, 4, 8};
  const uint32x4_t m = vbicq_u32(bits, vceqq_u32(got, want));
  const uint32x2_t pair = vorr_u32(vget_low_u32(m), vget_high_u32(m));
  return vget_lane_u32(pair, 0) | vget_lane_u32(pair, 1);
#else
  uint32_t mask = 0;
  for (uint32_t k = 0; k < BLOCK_WORDS; ++k) mask |= static_cast<uint32_t>(got[k] != want[k]) << k;
  return mask;
#endif
}

// How many lanes a mask of failing_lanes names, and the highest of them
// (the mask not 0): a table, as x86-64's baseline has no popcount.
inline constexpr auto LANE_COUNTS = [] {
  std::array<uint8_t, 1u << BLOCK_WORDS> counts{};
  for (uint32_t m = 1; m < counts.size(); ++m) counts[m] = static_cast<uint8_t>(counts[m >> 1] + (m & 1));
  return counts;
}();
inline uint32_t lane_count(uint32_t mask) { return LANE_COUNTS[mask]; }
inline uint32_t last_lane(uint32_t mask) { return 31 ^ static_cast<uint32_t>(__builtin_clz(mask)); }

// Consecutive windows over a 64-bit value w: the first block holds the low
// 32 bits of w, w >> 1 ... w >> (BLOCK_WORDS - 1), and each advance moves
// the window BLOCK_WORDS bits on, as far as w >> 32. Two 64-bit lanes per
// 32-bit lane kept in vector registers: a block costs two shifts and one
// narrowing shuffle, written with each build's own instructions so that the
// compiler does not rebuild the lanes from scalar shifts (which a 32-bit
// processor does in several instructions each).
struct Window {
#if defined(__AVX2__)
  // Within each 128-bit half the shuffle takes two lanes of each: first
  // holds w >> 0, 1, 4, 5 and second w >> 2, 3, 6, 7.
  __m256i first, second;
  explicit Window(uint64_t w)
      : first(_mm256_set_epi64x(static_cast<int64_t>(w >> 5), static_cast<int64_t>(w >> 4),
                                static_cast<int64_t>(w >> 1), static_cast<int64_t>(w))),
        second(_mm256_set_epi64x(static_cast<int64_t>(w >> 7), static_cast<int64_t>(w >> 6),
                                 static_cast<int64_t>(w >> 3), static_cast<int64_t>(w >> 2))) {}
  Block block() const {
    return reinterpret_cast<Block>(_mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(first), _mm256_castsi256_ps(second), _MM_SHUFFLE(2, 0, 2, 0))));
  }
  void advance() {
    first = _mm256_srli_epi64(first, 8);
    second = _mm256_srli_epi64(second, 8);
  }
#elif defined(__SSE2__)
  __m128i first, second;  // w >> 0, 1 and w >> 2, 3
  explicit Window(uint64_t w)
      : first(_mm_set_epi64x(static_cast<int64_t>(w >> 1), static_cast<int64_t>(w))),
        second(_mm_set_epi64x(static_cast<int64_t>(w >> 3), static_cast<int64_t>(w >> 2))) {}
  Block block() const {
    return reinterpret_cast<Block>(
        _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(first), _mm_castsi128_ps(second), _MM_SHUFFLE(2, 0, 2, 0))));
  }
  void advance() {
    first = _mm_srli_epi64(first, 4);
    second = _mm_srli_epi64(second, 4);
  }
#elif defined(__ARM_NEON)
  uint64x2_t first, second;  // w >> 0, 1 and w >> 2, 3
  explicit Window(uint64_t w)
      : first(vcombine_u64(vcreate_u64(w), vcreate_u64(w >> 1))),
        second(vcombine_u64(vcreate_u64(w >> 2), vcreate_u64(w >> 3))) {}
  Block block() const {
#if defined(__aarch64__)
    return vuzp1q_u32(vreinterpretq_u32_u64(first), vreinterpretq_u32_u64(second));
#else
    return vcombine_u32(vmovn_u64(first), vmovn_u64(second));
#endif
  }
  void advance() {
    first = vshrq_n_u64(first, 4);
    second = vshrq_n_u64(second, 4);
  }
#else
  uint64_t first, second;  // w and w >> 1
  explicit Window(uint64_t w) : first(w), second(w >> 1) {}
  Block block() const { return Block{static_cast<uint32_t>(first), static_cast<uint32_t>(second)}; }
  void advance() {
    first >>= 2;
    second >>= 2;
  }
#endif
};

}  // namespace block_values
