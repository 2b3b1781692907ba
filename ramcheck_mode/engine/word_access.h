// How the tests touch memory: the five accesses of a memory type, real ones
// here and a model of faulty memory in the tests (docs/engine.md#how-the-tests-touch-memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#define RAMCHECK_BLOCK_BYTES 32
#elif defined(__SSE2__) || defined(__ARM_NEON)
#define RAMCHECK_BLOCK_BYTES 16
#else
#define RAMCHECK_BLOCK_BYTES 8
#endif

inline constexpr uint32_t BLOCK_BYTES = RAMCHECK_BLOCK_BYTES;
inline constexpr uint32_t BLOCK_WORDS = BLOCK_BYTES / 4;

// Lane k holds the word at byte offset 4k (the little-endian memory order).
typedef uint32_t Block __attribute__((vector_size(RAMCHECK_BLOCK_BYTES)));
// The same lanes at any word-aligned address, or at any address at all.
typedef uint32_t word_aligned_block __attribute__((vector_size(RAMCHECK_BLOCK_BYTES), aligned(4), may_alias));
typedef uint32_t unaligned_block __attribute__((vector_size(RAMCHECK_BLOCK_BYTES), aligned(1), may_alias));

// Word-aligned addresses: plain volatile accesses. A share starts at a
// cache-line boundary, so its blocks never straddle two lines.
struct AlignedWords {
  static uint32_t load(uintptr_t addr) { return *reinterpret_cast<const volatile uint32_t*>(addr); }
  static void store(uintptr_t addr, uint32_t value) { *reinterpret_cast<volatile uint32_t*>(addr) = value; }
  static Block load_block(uintptr_t addr) { return *reinterpret_cast<const volatile word_aligned_block*>(addr); }
  static void store_block(uintptr_t addr, Block b) { *reinterpret_cast<volatile word_aligned_block*>(addr) = b; }
  // The block copy of the table test: the fastest copy the platform has.
  static void copy(uintptr_t dst, uintptr_t src, size_t bytes) {
    memcpy(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), bytes);
  }
};

// A region that starts off a word boundary (a direct call of a test with
// such an address): types declared with alignment 1 make those accesses
// defined; each is still one volatile access, a single unaligned load or
// store on arm64 and x86.
typedef uint32_t unaligned_word __attribute__((aligned(1), may_alias));

struct UnalignedWords {
  static uint32_t load(uintptr_t addr) { return *reinterpret_cast<const volatile unaligned_word*>(addr); }
  static void store(uintptr_t addr, uint32_t value) { *reinterpret_cast<volatile unaligned_word*>(addr) = value; }
  static Block load_block(uintptr_t addr) { return *reinterpret_cast<const volatile unaligned_block*>(addr); }
  static void store_block(uintptr_t addr, Block b) { *reinterpret_cast<volatile unaligned_block*>(addr) = b; }
  static void copy(uintptr_t dst, uintptr_t src, size_t bytes) { AlignedWords::copy(dst, src, bytes); }
};

// For models of memory: a block served through the model's word accesses,
// lane 0 first.
template <class Words>
[[gnu::always_inline]] inline Block load_block_by_words(uintptr_t addr) {
  Block b{};
  for (uint32_t k = 0; k < BLOCK_WORDS; ++k) b[k] = Words::load(addr + 4 * k);
  return b;
}

template <class Words>
[[gnu::always_inline]] inline void store_block_by_words(uintptr_t addr, Block b) {
  for (uint32_t k = 0; k < BLOCK_WORDS; ++k) Words::store(addr + 4 * k, b[k]);
}

// How far ahead a check-and-write sweep asks for lines (below).
inline constexpr uintptr_t PREFETCH_AHEAD = 4096;

// One block of a sweep that reads every word, checks it and writes it: each
// word read, checked and written before the next is read, in increasing
// address order, the order one word at a time gives, on every memory type
// (each access volatile, so the compiler keeps them apart and in order).
// Read whole and written whole, a block's loads would all come before its
// stores, and a write to one of its words that disturbs the next would not
// show in that word's read. Word k is checked against want(k) and given
// store(k), values computed a word at a time (taking lanes out of a block
// would cost more than the words' accesses). failed(word, wanted) is called
// for a word that reads wrong, before that word is written: true to go on,
// false to stop there (that word and those after it not written, where the
// arithmetic test stops). False when failed stopped.
template <class Words, class Want, class Store, class Failed>
[[gnu::always_inline]] inline bool check_then_store_block(uintptr_t addr, Want want, Store store, Failed failed) {
  // Several instructions a word leave the processor's window over few
  // lines ahead: the line 4 KiB on is asked for now, to be written (a hint
  // to the caches, no access of a word: no order of the words' accesses
  // changes, and it never faults).
  __builtin_prefetch(reinterpret_cast<const void*>(addr + PREFETCH_AHEAD), 1);
#pragma GCC unroll 8
  for (uint32_t k = 0; k < BLOCK_WORDS; ++k) {
    const uintptr_t w = addr + 4 * k;
    const uint32_t x = want(k);
    if (Words::load(w) != x) [[unlikely]] {
      if (!failed(w, x)) return false;
    }
    Words::store(w, store(k));
  }
  return true;
}
