// The shipped instantiations of the word loops: aligned regions use plain
// volatile words, regions that start off a word boundary the unaligned type.
// The pattern tests go through their rows of the registry.
#include "engine/pattern_instances.h"

#include "engine/pattern_loops.h"
#include "engine/pattern_registry.h"
#include "engine/word_access.h"

namespace {

using namespace pattern_loops;

uintptr_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }
void* pointer_to(uintptr_t a) { return reinterpret_cast<void*>(a); }
// Looks at the low two bits, so 0x1004 is aligned and 0x1006 is not. Testing the start is enough
// for a whole region, as its words lie 4 bytes apart.
bool word_aligned(uintptr_t a) { return (a & 3) == 0; }

// One test of the registry, by its selector, on real memory.
template <TestType SELECTOR>
uintptr_t run_test(void* start, uint32_t size, uint32_t arg) {
  // Found at compile time. Both instantiations of the table list the same rows in the same order,
  // so this index serves the unaligned one too.
  constexpr size_t ROW = row_of<AlignedWords>(SELECTOR);
  static_assert(ROW < std::size(PATTERN_TESTS<AlignedWords>), "no row of the registry has this selector");
  const uintptr_t a = address_of(start);
  // Calling the loop directly bypasses the row's own arg and min_bytes, which only pattern_tests
  // applies.
  return word_aligned(a) ? PATTERN_TESTS<AlignedWords>[ROW].loop(a, size, arg)
                         : PATTERN_TESTS<UnalignedWords>[ROW].loop(a, size, arg);
}

}  // namespace

uint32_t ramcheckDataBus(void* word) {
  const uintptr_t a = address_of(word);
  // Overwrites the word: after a pass it holds 0x80000000, the last pattern.
  return word_aligned(a) ? data_bus<AlignedWords>(a) : data_bus<UnalignedWords>(a);
}

void* ramcheckAddressBus(void* start, uint32_t size) {
  const uintptr_t a = address_of(start);
  return pointer_to(word_aligned(a) ? address_bus<AlignedWords>(a, size) : address_bus<UnalignedWords>(a, size));
}

void* ddr_arithmatic_sequence_test(void* start, uint32_t size) {
  return pointer_to(run_test<TEST_ARITHMETIC>(start, size, 0));
}

void* ddr_specific_value_test(void* start, uint32_t size, uint32_t value) {
  return pointer_to(run_test<TEST_SPECIFIC>(start, size, value));
}

void* ddr_random_value_test(void* start, uint32_t size, uint32_t seed) {
  return pointer_to(run_test<TEST_RANDOM>(start, size, seed));
}

// table_loop ignores both zeros, so the caller must provide TABLE_TEST_BYTES of memory at start.
int ddr_table_value_test(void* start) { return static_cast<int>(run_test<TEST_TABLE>(start, 0, 0)); }

int initCRC(void* dest, const uint32_t* table, uint32_t expected) {
  PatternTable copy;
  // Reads copy.size() words from table, all before init_crc first writes to dest.
  for (uint32_t i = 0; i < copy.size(); ++i) copy[i] = table[i];
  const uintptr_t a = address_of(dest);
  return word_aligned(a) ? init_crc<AlignedWords>(a, copy, expected) : init_crc<UnalignedWords>(a, copy, expected);
}

int run_pattern_tests(const char*, void* start, uint32_t size, TestType type) {
  const uintptr_t a = address_of(start);
  // Below 4194368 bytes the table test is skipped and counts as no failure, so TEST_ALL then
  // returns at most 3.
  return word_aligned(a) ? pattern_tests<AlignedWords>(a, size, type) : pattern_tests<UnalignedWords>(a, size, type);
}
