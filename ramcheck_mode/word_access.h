// How the tests touch memory: one real 32-bit load or store per word, in
// program order. The word loops are written once over one of these types;
// tests of the loops substitute a model of faulty memory with the same
// three functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Word-aligned addresses: plain volatile 32-bit accesses.
struct AlignedWords {
  static uint32_t load(uintptr_t addr) { return *reinterpret_cast<const volatile uint32_t*>(addr); }
  static void store(uintptr_t addr, uint32_t value) { *reinterpret_cast<volatile uint32_t*>(addr) = value; }
  // The block copy of the table test: the fastest copy the platform has.
  static void copy(uintptr_t dst, uintptr_t src, size_t bytes) {
    memcpy(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), bytes);
  }
};

// A worker's share may start off a word boundary (5 workers on a 28 MiB
// slot). A 32-bit type declared with alignment 1 makes those accesses
// defined; it is still one volatile access per word, which arm64 and x86
// perform as a single unaligned load or store.
typedef uint32_t unaligned_word __attribute__((aligned(1), may_alias));

struct UnalignedWords {
  static uint32_t load(uintptr_t addr) { return *reinterpret_cast<const volatile unaligned_word*>(addr); }
  static void store(uintptr_t addr, uint32_t value) { *reinterpret_cast<volatile unaligned_word*>(addr) = value; }
  static void copy(uintptr_t dst, uintptr_t src, size_t bytes) { AlignedWords::copy(dst, src, bytes); }
};
