// The shipped instantiations of the word loops: aligned regions use plain
// volatile words, regions that start off a word boundary the unaligned type.
#include "engine/pattern_instances.h"

#include "engine/pattern_loops.h"
#include "engine/word_access.h"

namespace {

using namespace pattern_loops;

uintptr_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }
void* pointer_to(uintptr_t a) { return reinterpret_cast<void*>(a); }
bool word_aligned(uintptr_t a) { return (a & 3) == 0; }

}  // namespace

uint32_t ramcheckDataBus(void* word) {
  const uintptr_t a = address_of(word);
  return word_aligned(a) ? data_bus<AlignedWords>(a) : data_bus<UnalignedWords>(a);
}

void* ramcheckAddressBus(void* start, uint32_t size) {
  const uintptr_t a = address_of(start);
  return pointer_to(word_aligned(a) ? address_bus<AlignedWords>(a, size) : address_bus<UnalignedWords>(a, size));
}

void* ddr_arithmatic_sequence_test(void* start, uint32_t size) {
  const uintptr_t a = address_of(start);
  return pointer_to(word_aligned(a) ? arithmetic_sequence<AlignedWords>(a, size)
                                    : arithmetic_sequence<UnalignedWords>(a, size));
}

void* ddr_specific_value_test(void* start, uint32_t size, uint32_t value) {
  const uintptr_t a = address_of(start);
  return pointer_to(word_aligned(a) ? specific_value<AlignedWords>(a, size, value)
                                    : specific_value<UnalignedWords>(a, size, value));
}

void* ddr_random_value_test(void* start, uint32_t size, uint32_t seed) {
  const uintptr_t a = address_of(start);
  return pointer_to(word_aligned(a) ? random_value<AlignedWords>(a, size, seed)
                                    : random_value<UnalignedWords>(a, size, seed));
}

int ddr_table_value_test(void* start) {
  const uintptr_t a = address_of(start);
  return word_aligned(a) ? table_value<AlignedWords>(a) : table_value<UnalignedWords>(a);
}

int initCRC(void* dest, const uint32_t* table, uint32_t expected) {
  PatternTable copy;
  for (uint32_t i = 0; i < copy.size(); ++i) copy[i] = table[i];
  const uintptr_t a = address_of(dest);
  return word_aligned(a) ? init_crc<AlignedWords>(a, copy, expected) : init_crc<UnalignedWords>(a, copy, expected);
}

int run_pattern_tests(const char*, void* start, uint32_t size, TestType type) {
  const uintptr_t a = address_of(start);
  return word_aligned(a) ? pattern_tests<AlignedWords>(a, size, type) : pattern_tests<UnalignedWords>(a, size, type);
}
