// How the tests touch memory: the six accesses of a memory type, real ones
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

// One block of a sweep that reads every word, checks it and writes it, the
// words in increasing address order: check(got) between the reads and the
// writes returns how many of the block's words to write, BLOCK_WORDS, or
// the index of a failing word to stop there (the words before it written,
// as one word at a time leaves them). False when check stopped.
//
// Whole: one load, the check, one store. The words of a block lie in one
// cache line, which the memory reads and writes as a whole whatever order
// the program gives its words; the processor's own order is the
// program's. The shipped memory types serve a block so.
template <class Words, class Check>
[[gnu::always_inline]] inline bool check_then_store_whole(uintptr_t addr, Block, Block store, Check check) {
  const uint32_t keep = check(Words::load_block(addr));
  if (keep >= BLOCK_WORDS) [[likely]] {
    Words::store_block(addr, store);
    return true;
  }
  for (uint32_t k = 0; k < keep; ++k) Words::store(addr + 4 * k, store[k]);
  return false;
}

// By words: each word read, checked and written before the next is read,
// the order one word at a time gives. A model of memory that sees accesses
// one word at a time serves a block so: a write to one word of a block that
// disturbs the next then shows in that word's read, as it would in a test
// that reads and writes a word at a time. check sees the block with every
// word but the failing one as wanted, and so is called once per failing word.
template <class Words, class Check>
[[gnu::always_inline]] inline bool check_then_store_by_words(uintptr_t addr, Block want, Block store, Check check) {
  for (uint32_t k = 0; k < BLOCK_WORDS; ++k) {
    const uintptr_t w = addr + 4 * k;
    const uint32_t got = Words::load(w);
    if (got != want[k]) [[unlikely]] {
      Block b = want;
      b[k] = got;
      if (check(b) < BLOCK_WORDS) return false;
    }
    Words::store(w, store[k]);
  }
  return true;
}

// Word-aligned addresses: plain volatile accesses. A share starts at a
// cache-line boundary, so its blocks never straddle two lines.
struct AlignedWords {
  static uint32_t load(uintptr_t addr) { return *reinterpret_cast<const volatile uint32_t*>(addr); }
  static void store(uintptr_t addr, uint32_t value) { *reinterpret_cast<volatile uint32_t*>(addr) = value; }
  static Block load_block(uintptr_t addr) { return *reinterpret_cast<const volatile word_aligned_block*>(addr); }
  static void store_block(uintptr_t addr, Block b) { *reinterpret_cast<volatile word_aligned_block*>(addr) = b; }
  template <class Check>
  static bool check_then_store_block(uintptr_t addr, Block want, Block store, Check check) {
    return check_then_store_whole<AlignedWords>(addr, want, store, check);
  }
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
  template <class Check>
  static bool check_then_store_block(uintptr_t addr, Block want, Block store, Check check) {
    return check_then_store_whole<UnalignedWords>(addr, want, store, check);
  }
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
