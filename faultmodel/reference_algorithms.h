// Memory tests of the literature, written for the fault campaign from
// their published descriptions, over a memory-access type (word_access.h)
// and a region of n words: March C-, March B, moving inversions, a
// retention test with a pause, and a list of pattern tests over two halves
// of the region compared with each other, after memtester's published test
// names. Each returns true at the first read that differs from what it
// expects (for the halves: from the other half), and stops there.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <utility>

#include "engine/pattern_loops.h"

namespace reference_algorithms {

// A March element, as the engine writes its own: an address order and up
// to six operations on each address; r0/w0 read or write the background,
// r1/w1 its inverse.
using Order = pattern_loops::MarchOrder;
using Op = pattern_loops::MarchOp;
using Element = pattern_loops::MarchElement;
using enum pattern_loops::MarchOp;

// ⇕ elements run upwards.
inline constexpr Element MARCH_C_MINUS[] = {
    {Order::UP, 1, {W0}},       {Order::UP, 2, {R0, W1}},   {Order::UP, 2, {R1, W0}},
    {Order::DOWN, 2, {R0, W1}}, {Order::DOWN, 2, {R1, W0}}, {Order::UP, 1, {R0}},
};
inline constexpr Element MARCH_B[] = {
    {Order::UP, 1, {W0}},           {Order::UP, 6, {R0, W1, R1, W0, R0, W1}},
    {Order::UP, 3, {R1, W0, W1}},   {Order::DOWN, 4, {R1, W0, W1, W0}},
    {Order::DOWN, 3, {R0, W1, W0}},
};
// Fill, ascending check and invert, descending check and restore.
inline constexpr Element MOVING_INVERSIONS[] = {
    {Order::UP, 1, {W0}}, {Order::UP, 2, {R0, W1}}, {Order::DOWN, 2, {R1, W0}}};

// One element, its operations known when it is compiled (the campaign
// runs these billions of times).
template <class Mem, Element E>
bool element(uintptr_t base, uint32_t n, uint32_t background) {
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t i = E.order == Order::UP ? k : n - 1 - k;
    const uintptr_t a = base + uintptr_t{i} * 4;
#pragma GCC unroll 6
    for (uint32_t j = 0; j < E.count; ++j) {
      switch (E.ops[j]) {
        case R0:
          if (Mem::load(a) != background) return true;
          break;
        case R1:
          if (Mem::load(a) != ~background) return true;
          break;
        case W0:
          Mem::store(a, background);
          break;
        case W1:
          Mem::store(a, ~background);
          break;
      }
    }
  }
  return false;
}

template <class Mem, const auto& Elements, size_t... I>
bool march(uintptr_t base, uint32_t n, uint32_t background, std::index_sequence<I...>) {
  return (element<Mem, Elements[I]>(base, n, background) || ...);
}

// A March test with one background; true at the first read that differs.
template <class Mem, const auto& Elements>
bool march(uintptr_t base, uint32_t n, uint32_t background) {
  return march<Mem, Elements>(base, n, background, std::make_index_sequence<std::size(Elements)>{});
}

template <class Mem>
bool march_c_minus(uintptr_t base, uint32_t n) {
  return march<Mem, MARCH_C_MINUS>(base, n, 0);
}

template <class Mem>
bool march_b(uintptr_t base, uint32_t n) {
  return march<Mem, MARCH_B>(base, n, 0);
}

// All zeros, then a one walking through each byte.
inline constexpr uint32_t MOVING_INVERSION_PATTERNS[] = {0,          0x01010101, 0x02020202, 0x04040404, 0x08080808,
                                                         0x10101010, 0x20202020, 0x40404040, 0x80808080};

template <class Mem>
bool moving_inversions(uintptr_t base, uint32_t n) {
  for (uint32_t p : MOVING_INVERSION_PATTERNS)
    if (march<Mem, MOVING_INVERSIONS>(base, n, p)) return true;
  return false;
}

// Fill, wait, check; the same with the inverse. pause(ops) lets time pass.
template <class Mem, class Pause>
bool retention(uintptr_t base, uint32_t n, Pause pause) {
  for (uint32_t v : {0x55555555u, 0xAAAAAAAAu}) {
    for (uint32_t i = 0; i < n; ++i) Mem::store(base + uintptr_t{i} * 4, v);
    pause();
    for (uint32_t i = 0; i < n; ++i)
      if (Mem::load(base + uintptr_t{i} * 4) != v) return true;
  }
  return false;
}

// The pattern list over two halves, each test filling both halves alike
// and comparing them word by word. Its own pseudo-random numbers
// (xorshift), fixed by seed.
template <class Mem>
class Halves {
 public:
  Halves(uintptr_t base, uint32_t n, uint64_t seed)
      : a_(base), b_(base + uintptr_t{n / 2} * 4), half_(n / 2), x_(seed | 1) {}

  bool run() {
    return stuck_address() || random_value() || compare_ops() || sequential_increment() || solid_bits() ||
           block_sequential() || checkerboard() || bit_spread() || bit_flip() || walking(false) || walking(true) ||
           random_value() || random_value();  // the 8-bit and 16-bit writes: words are the model's accesses
  }

 private:
  uintptr_t word(uint32_t i) const { return a_ + uintptr_t{i} * 4; }
  uint32_t next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return static_cast<uint32_t>(x_ >> 16);
  }
  template <class Value>
  bool fill_and_compare(Value value) {
    for (uint32_t i = 0; i < half_; ++i) {
      const uint32_t v = value(i);
      Mem::store(a_ + uintptr_t{i} * 4, v);
      Mem::store(b_ + uintptr_t{i} * 4, v);
    }
    return compare();
  }
  bool compare() {
    for (uint32_t i = 0; i < half_; ++i)
      if (Mem::load(a_ + uintptr_t{i} * 4) != Mem::load(b_ + uintptr_t{i} * 4)) return true;
    return false;
  }
  // Every word holds its own address, then its inverse, sixteen times. The
  // address as if the region began at STUCK_ADDRESS_BASE, so that a trial
  // gives the same values wherever its thread's region lies.
  static constexpr uint32_t STUCK_ADDRESS_BASE = 0x80000000;
  bool stuck_address() {
    const uint32_t n = 2 * half_;
    for (int pass = 0; pass < 16; ++pass) {
      auto value = [&](uint32_t i) {
        const uint32_t v = STUCK_ADDRESS_BASE + 4 * i;
        return pass % 2 ? ~v : v;
      };
      for (uint32_t i = 0; i < n; ++i) Mem::store(word(i), value(i));
      for (uint32_t i = 0; i < n; ++i)
        if (Mem::load(word(i)) != value(i)) return true;
    }
    return false;
  }
  bool random_value() {
    return fill_and_compare([&](uint32_t) { return next(); });
  }
  // Each half's words combined with one random number, by XOR, SUB, MUL,
  // DIV, OR and AND.
  bool compare_ops() {
    for (int op = 0; op < 6; ++op) {
      const uint32_t q = next() | 1;
      for (uint32_t i = 0; i < half_; ++i) {
        for (uintptr_t w : {a_ + uintptr_t{i} * 4, b_ + uintptr_t{i} * 4}) {
          const uint32_t v = Mem::load(w);
          const uint32_t r = op == 0   ? v ^ q
                             : op == 1 ? v - q
                             : op == 2 ? v * q
                             : op == 3 ? v / q
                             : op == 4 ? v | q
                                       : v & q;
          Mem::store(w, r);
        }
      }
      if (compare()) return true;
    }
    return false;
  }
  bool sequential_increment() {
    const uint32_t q = next();
    return fill_and_compare([&](uint32_t i) { return q + i; });
  }
  bool solid_bits() {
    for (int j = 0; j < 64; ++j) {
      const uint32_t q = j % 2 ? 0 : ~0u;
      if (fill_and_compare([&](uint32_t i) { return i % 2 ? ~q : q; })) return true;
    }
    return false;
  }
  bool block_sequential() {
    for (uint32_t j = 0; j < 256; ++j)
      if (fill_and_compare([&](uint32_t) { return j * 0x01010101u; })) return true;
    return false;
  }
  bool checkerboard() {
    for (int j = 0; j < 64; ++j) {
      const uint32_t q = j % 2 ? 0xAAAAAAAA : 0x55555555;
      if (fill_and_compare([&](uint32_t i) { return i % 2 ? ~q : q; })) return true;
    }
    return false;
  }
  bool bit_spread() {
    for (uint32_t j = 0; j < 64; ++j) {
      const uint32_t k = j < 32 ? j : 63 - j;
      const uint32_t q = (1u << k) | (1u << ((k + 2) & 31));
      if (fill_and_compare([&](uint32_t i) { return i % 2 ? ~q : q; })) return true;
    }
    return false;
  }
  bool bit_flip() {
    for (uint32_t k = 0; k < 32; ++k) {
      for (int rep = 0; rep < 8; ++rep) {
        const uint32_t q = rep % 2 ? ~(1u << k) : 1u << k;
        if (fill_and_compare([&](uint32_t i) { return i % 2 ? ~q : q; })) return true;
      }
    }
    return false;
  }
  bool walking(bool zeroes) {
    for (uint32_t j = 0; j < 64; ++j) {
      const uint32_t k = j < 32 ? j : 63 - j;
      const uint32_t q = zeroes ? ~(1u << k) : 1u << k;
      if (fill_and_compare([&](uint32_t) { return q; })) return true;
    }
    return false;
  }

  uintptr_t a_, b_;
  uint32_t half_;
  uint64_t x_;
};

template <class Mem>
bool halves_list(uintptr_t base, uint32_t n, uint64_t seed) {
  return Halves<Mem>(base, n, seed).run();
}

}  // namespace reference_algorithms
