// The machine's references: the fastest ways this machine has to fill,
// read, copy and check-and-invert memory, each over one thread's share.
// Every kind has several variants (the C library's; plain vector loads and
// stores of 16 and 32 bytes; over one stream of addresses or several parts
// of the share at once, which keeps more of the processor's prefetchers
// busy; streaming stores, which skip the read for ownership); a round
// measures them all and the kind's limit in that round is its fastest.
//
// What a variant counts as its traffic, per share of B bytes: a fill writes
// B; a read reads B; a copy moves the share's first half onto its second
// (B/2 read, B/2 written); a check-and-invert sweep reads and writes every
// byte (2B); the table test's block copies are its 24 copies of 2 MiB from
// the share's start to just past 2 MiB (read and written: 96 MiB), which
// stay within the caches. The read for ownership of a plain store is never
// counted: it is what a streaming store saves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/pattern_loops.h"

// The 32-byte loops are inlined only into functions built for AVX2, so no
// 32-byte vector crosses a call without it.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace refs {

enum class Kind { FILL, READ, COPY, RMW, BLOCK_COPY };
inline constexpr int KINDS = 5;
inline constexpr const char* KIND_NAMES[KINDS] = {"fill", "read", "copy", "check-and-invert", "block copy"};

// The table test's copies: as many as it makes, to the same places.
inline constexpr int TABLE_COPIES = 2 * 4 * pattern_loops::COPIES_PER_SHIFT;
inline constexpr double BLOCK_COPY_TRAFFIC = TABLE_COPIES * 2.0 * pattern_loops::COPY_BLOCK;

// Keeps the compiler from turning a store loop into a call of memset.
#define REFS_BARRIER(p) asm volatile("" : : "r"(p) : "memory")

inline void sink(uint64_t v) { asm volatile("" : : "r"(v)); }

typedef uint32_t V16 __attribute__((vector_size(16), may_alias));
typedef uint32_t V32 __attribute__((vector_size(32), may_alias));

template <class V>
[[gnu::always_inline]] inline uint64_t fold(const V& v) {
  uint64_t r = 0;
  for (unsigned k = 0; k < sizeof(V) / 4; ++k) r |= v[k];
  return r;
}

struct PlainStore {
  template <class V>
  [[gnu::always_inline]] static void put(unsigned char* p, const V& x) {
    *reinterpret_cast<V*>(p) = x;
  }
  static void fence() {}
};

#if defined(__x86_64__)
struct StreamStore {
  [[gnu::always_inline]] static void put(unsigned char* p, V16 x) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(p), reinterpret_cast<__m128i>(x));
  }
  // As two halves: built without AVX2 itself, it is inlined into the
  // functions built with it, which keep the halves in one register.
  [[gnu::always_inline]] static void put(unsigned char* p, const V32& x) {
    put(p, V16{x[0], x[1], x[2], x[3]});
    put(p + 16, V16{x[4], x[5], x[6], x[7]});
  }
  static void fence() { _mm_sfence(); }
};
#endif

// The loops: S parts of the share side by side, U vectors of each per step
// (four accesses a step in all). Part s starts at s * stride: the parts
// are SKEW apart beyond their length, since parts a power of two apart
// (2 GiB in four) fall into one bank of the memory, and each access then
// opens a new row (2 GB/s instead of 22 on one thread here).
template <int S>
inline constexpr int UNROLL = S >= 4 ? 1 : 4 / S;

inline constexpr size_t SKEW = 17 * 4096;
template <int S>
size_t part_of(size_t n) {
  return (n - (S - 1) * SKEW) / S / 256 * 256;
}
template <int S>
size_t stride_of(size_t n) {
  return part_of<S>(n) + SKEW;
}

template <class V, int S, class Store>
[[gnu::always_inline]] inline void fill(unsigned char* p, size_t n, uint32_t value) {
  const size_t part = part_of<S>(n), stride = stride_of<S>(n);
  const V x = V{} + value;
  for (size_t i = 0; i < part; i += UNROLL<S> * sizeof(V)) {
#pragma GCC unroll 8
    for (int s = 0; s < S; ++s)
#pragma GCC unroll 4
      for (int u = 0; u < UNROLL<S>; ++u) Store::put(p + s * stride + i + u * sizeof(V), x);
    REFS_BARRIER(p + i);
  }
  Store::fence();
}

template <class V, int S>
[[gnu::always_inline]] inline uint64_t read(const unsigned char* p, size_t n) {
  const size_t part = part_of<S>(n), stride = stride_of<S>(n);
  V acc[S * UNROLL<S>] = {};
  for (size_t i = 0; i < part; i += UNROLL<S> * sizeof(V))
#pragma GCC unroll 8
    for (int s = 0; s < S; ++s)
#pragma GCC unroll 4
      for (int u = 0; u < UNROLL<S>; ++u)
        acc[s * UNROLL<S> + u] |= *reinterpret_cast<const V*>(p + s * stride + i + u * sizeof(V));
  V all{};
  for (const V& a : acc) all |= a;
  return fold<V>(all);
}

template <class V, int S, class Store>
[[gnu::always_inline]] inline void copy(unsigned char* dst, const unsigned char* src, size_t n) {
  const size_t part = part_of<S>(n), stride = stride_of<S>(n);
  for (size_t i = 0; i < part; i += UNROLL<S> * sizeof(V)) {
    V x[S * UNROLL<S>];
#pragma GCC unroll 8
    for (int s = 0; s < S; ++s)
#pragma GCC unroll 4
      for (int u = 0; u < UNROLL<S>; ++u)
        x[s * UNROLL<S> + u] = *reinterpret_cast<const V*>(src + s * stride + i + u * sizeof(V));
#pragma GCC unroll 8
    for (int s = 0; s < S; ++s)
#pragma GCC unroll 4
      for (int u = 0; u < UNROLL<S>; ++u) Store::put(dst + s * stride + i + u * sizeof(V), x[s * UNROLL<S> + u]);
    REFS_BARRIER(dst + i);
  }
  Store::fence();
}

// Every word compared with want (the differences gathered, no branch) and
// written back inverted: the least a check-and-invert sweep can do.
template <class V, int S, class Store>
[[gnu::always_inline]] inline uint64_t rmw(unsigned char* p, size_t n, uint32_t want) {
  const size_t part = part_of<S>(n), stride = stride_of<S>(n);
  const V w = V{} + want;
  V bad{};
  for (size_t i = 0; i < part; i += UNROLL<S> * sizeof(V)) {
#pragma GCC unroll 8
    for (int s = 0; s < S; ++s)
#pragma GCC unroll 4
      for (int u = 0; u < UNROLL<S>; ++u) {
        unsigned char* q = p + s * stride + i + u * sizeof(V);
        const V x = *reinterpret_cast<const V*>(q);
        bad |= x ^ w;
        Store::put(q, ~x);
      }
    REFS_BARRIER(p + i);
  }
  Store::fence();
  return fold<V>(bad);
}

// The table test's copies, to the same places (the destinations 8 to 64
// bytes past 2 MiB: unaligned).
template <class V>
[[gnu::always_inline]] inline void copy_unaligned(unsigned char* dst, const unsigned char* src, size_t n) {
  typedef V U __attribute__((aligned(1)));
  for (size_t i = 0; i + 4 * sizeof(V) <= n; i += 4 * sizeof(V)) {
    const U* s = reinterpret_cast<const U*>(src + i);
    U* d = reinterpret_cast<U*>(dst + i);
    const V x0 = s[0], x1 = s[1], x2 = s[2], x3 = s[3];
    d[0] = x0;
    d[1] = x1;
    d[2] = x2;
    d[3] = x3;
    REFS_BARRIER(d);
  }
}

template <class Copy>
[[gnu::always_inline]] inline void table_copies(unsigned char* p, Copy copy) {
  for (int t = 0; t < 2; ++t)
    for (uint32_t shift : pattern_loops::COPY_SHIFTS)
      for (int c = 0; c < pattern_loops::COPIES_PER_SHIFT; ++c)
        copy(p + pattern_loops::COPY_BLOCK + shift, p, pattern_loops::COPY_BLOCK);
}

// One variant over one share: p, its length, and the value to use.
using Body = void (*)(unsigned char* p, size_t bytes, uint32_t value);

[[gnu::noinline]] inline void fill_memset(unsigned char* p, size_t n, uint32_t v) { memset(p, v & 0xff, n); }
[[gnu::noinline]] inline void copy_memcpy(unsigned char* p, size_t n, uint32_t) { memcpy(p + n / 2, p, n / 2); }
[[gnu::noinline]] inline void block_memcpy(unsigned char* p, size_t, uint32_t) {
  table_copies(p, [](unsigned char* d, const unsigned char* s, size_t n) { memcpy(d, s, n); });
}

// The vector variants, one function per width (the 32-byte ones for
// AVX2), kind, parts and store.
#define REFS_BODIES(SUFFIX, V, ATTR)                                                                         \
  template <int S, class Store>                                                                              \
  [[gnu::noinline ATTR]] void fill_##SUFFIX(unsigned char* p, size_t n, uint32_t v) {                        \
    fill<V, S, Store>(p, n, v);                                                                              \
  }                                                                                                          \
  template <int S>                                                                                           \
  [[gnu::noinline ATTR]] void read_##SUFFIX(unsigned char* p, size_t n, uint32_t) {                          \
    sink(read<V, S>(p, n));                                                                                  \
  }                                                                                                          \
  template <int S, class Store>                                                                              \
  [[gnu::noinline ATTR]] void copy_##SUFFIX(unsigned char* p, size_t n, uint32_t) {                          \
    copy<V, S, Store>(p + n / 2, p, n / 2);                                                                  \
  }                                                                                                          \
  template <int S, class Store>                                                                              \
  [[gnu::noinline ATTR]] void rmw_##SUFFIX(unsigned char* p, size_t n, uint32_t v) {                         \
    sink(rmw<V, S, Store>(p, n, v));                                                                         \
  }                                                                                                          \
  [[gnu::noinline ATTR]] inline void block_##SUFFIX(unsigned char* p, size_t, uint32_t) {                    \
    table_copies(p, [](unsigned char* d, const unsigned char* s, size_t n) { copy_unaligned<V>(d, s, n); }); \
  }

REFS_BODIES(16, V16, )
#if defined(__x86_64__)
#define REFS_AVX2 , gnu::target("avx2")
REFS_BODIES(32, V32, REFS_AVX2)
inline bool have_avx2() { return __builtin_cpu_supports("avx2"); }
#endif

inline bool always() { return true; }

struct Variant {
  const char* name;
  Kind kind;
  Body body;
  bool (*available)();
};

// "plain32x4": plain 32-byte accesses over 4 parts at once; "stream":
// streaming stores.
inline constexpr Variant VARIANTS[] = {
    {"memset", Kind::FILL, fill_memset, always},
    {"plain16", Kind::FILL, fill_16<1, PlainStore>, always},
#if defined(__x86_64__)
    {"plain32", Kind::FILL, fill_32<1, PlainStore>, have_avx2},
    {"plain32x4", Kind::FILL, fill_32<4, PlainStore>, have_avx2},
    {"plain32x8", Kind::FILL, fill_32<8, PlainStore>, have_avx2},
    {"stream16", Kind::FILL, fill_16<1, StreamStore>, always},
    {"stream32", Kind::FILL, fill_32<1, StreamStore>, have_avx2},
    {"stream32x4", Kind::FILL, fill_32<4, StreamStore>, have_avx2},
#endif
    {"plain16", Kind::READ, read_16<1>, always},
#if defined(__x86_64__)
    {"plain32", Kind::READ, read_32<1>, have_avx2},
    {"plain32x2", Kind::READ, read_32<2>, have_avx2},
    {"plain32x4", Kind::READ, read_32<4>, have_avx2},
    {"plain32x8", Kind::READ, read_32<8>, have_avx2},
#endif
    {"memcpy", Kind::COPY, copy_memcpy, always},
    {"plain16", Kind::COPY, copy_16<1, PlainStore>, always},
#if defined(__x86_64__)
    {"plain32", Kind::COPY, copy_32<1, PlainStore>, have_avx2},
    {"plain32x4", Kind::COPY, copy_32<4, PlainStore>, have_avx2},
    {"stream32", Kind::COPY, copy_32<1, StreamStore>, have_avx2},
    {"stream32x4", Kind::COPY, copy_32<4, StreamStore>, have_avx2},
#endif
    {"plain16", Kind::RMW, rmw_16<1, PlainStore>, always},
#if defined(__x86_64__)
    {"plain32", Kind::RMW, rmw_32<1, PlainStore>, have_avx2},
    {"plain32x2", Kind::RMW, rmw_32<2, PlainStore>, have_avx2},
    {"plain32x4", Kind::RMW, rmw_32<4, PlainStore>, have_avx2},
    {"plain32x8", Kind::RMW, rmw_32<8, PlainStore>, have_avx2},
    {"stream32", Kind::RMW, rmw_32<1, StreamStore>, have_avx2},
    {"stream32x4", Kind::RMW, rmw_32<4, StreamStore>, have_avx2},
#endif
    {"memcpy", Kind::BLOCK_COPY, block_memcpy, always},
    {"plain16", Kind::BLOCK_COPY, block_16, always},
#if defined(__x86_64__)
    {"plain32", Kind::BLOCK_COPY, block_32, have_avx2},
#endif
};
inline constexpr int VARIANT_COUNT = sizeof VARIANTS / sizeof VARIANTS[0];

// The traffic a variant counts over one share of `bytes`.
inline double share_traffic(Kind kind, size_t bytes) {
  switch (kind) {
    case Kind::FILL:
    case Kind::READ:
    case Kind::COPY:
      return static_cast<double>(bytes);
    case Kind::RMW:
      return 2.0 * static_cast<double>(bytes);
    case Kind::BLOCK_COPY:
      return BLOCK_COPY_TRAFFIC;
  }
  return 0;
}

}  // namespace refs
