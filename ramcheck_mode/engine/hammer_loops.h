// The hammer test's algorithm (docs/engine.md#the-hammer-test), over a
// memory type with the word accesses of word_access.h and two of its own:
// flush(a, bytes), the lines of a range written back and dropped from the
// caches, and hammer(a, b, reads), `reads` reads of a and of b, each line
// flushed after its read so that every read reaches the memory. The
// program's type is arm64's (hammer.cpp); the tests' the model of faulty
// memory. Nothing here touches memory but through the type.
//
// Rows are ranges of HAMMER_ROW_BYTES of physical address. For every
// victim row V of the pool, the rows on either side, V - 1 and V + 1, are
// the aggressors: V is filled with a value and they with its inverse, each
// aggressor read HAMMER_READS times (both within one refresh interval of
// the memory), and V checked; then the same with the values swapped. An
// aggressor is hammered only when every page within HAMMER_WINDOW_BYTES
// of it by physical address is one of the pool's: a flip lands in a row
// next to the one hammered, and none of those may be the kernel's or
// another process's memory. Victims whose aggressors are not are skipped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine/failure_report.h"
#include "engine/pattern_loops.h"

namespace hammer {

inline constexpr const char* LABEL_HAMMER = "ddr_hammer_test";
// A row: on many phones' memory the next row of the same bank lies 64 KiB
// on by physical address (or 32 KiB: then a victim of this test has a row
// of the memory between it and each aggressor).
inline constexpr uint32_t HAMMER_ROW_BYTES = 64u << 10;
// Every page this near an aggressor must be the pool's.
inline constexpr uint64_t HAMMER_WINDOW_BYTES = 1u << 20;
// Reads of each aggressor per victim and value: 2^18 activations of the
// victim's neighbours in about 30 ms on a phone, within one refresh
// interval of 32 ms or more.
inline constexpr uint32_t HAMMER_READS = 1u << 17;
// The victim's value in the first round (a fill failure) and the second
// (an invert fill failure); the aggressors hold the other.
inline constexpr uint32_t HAMMER_VALUE = 0;

// A page of the pool: its physical and virtual address. hammer_pages takes
// them sorted by physical address, each once.
struct Page {
  uint64_t phys;
  uintptr_t virt;
};

struct Outcome {
  uint32_t hammered = 0;  // victim rows hammered (both values)
  uint32_t skipped = 0;   // victim rows of the pool whose aggressors may not be hammered
  uint64_t failures = 0;  // failing word checks
  uintptr_t last = 0;     // the last failing word, 0 while none failed
  bool stopped = false;   // keep_going() said no
};

// The pages that hold physical range [lo, hi), all of them the pool's: the
// first of them, or nullptr when a page of the range is not.
inline const Page* whole_range(const Page* pages, size_t count, uint32_t page_bytes, uint64_t lo, uint64_t hi) {
  lo = lo / page_bytes * page_bytes;
  const Page* first = std::lower_bound(pages, pages + count, lo, [](const Page& p, uint64_t v) { return p.phys < v; });
  const uint64_t needed = (hi - lo + page_bytes - 1) / page_bytes;
  if (first == pages + count || first->phys != lo || static_cast<uint64_t>(pages + count - first) < needed)
    return nullptr;
  return first[needed - 1].phys == lo + (needed - 1) * page_bytes ? first : nullptr;
}

// Whether row `row` may be hammered: every page within the window of it is
// the pool's.
inline bool may_hammer(const Page* pages, size_t count, uint32_t page_bytes, uint64_t row) {
  const uint64_t start = row * HAMMER_ROW_BYTES;
  if (start < HAMMER_WINDOW_BYTES) return false;
  return whole_range(pages, count, page_bytes, start - HAMMER_WINDOW_BYTES,
                     start + HAMMER_ROW_BYTES + HAMMER_WINDOW_BYTES) != nullptr;
}

// Every word of row `row` (its pages from `first`) given value.
template <class Mem>
void fill_row(const Page* first, uint32_t page_bytes, uint32_t value) {
  for (uint32_t p = 0; p < HAMMER_ROW_BYTES / page_bytes; ++p)
    for (uint32_t w = 0; w < page_bytes / 4; ++w) Mem::store(first[p].virt + uintptr_t{w} * 4, value);
}

template <class Mem>
void flush_row(const Page* first, uint32_t page_bytes) {
  for (uint32_t p = 0; p < HAMMER_ROW_BYTES / page_bytes; ++p) Mem::flush(first[p].virt, page_bytes);
}

// The hammer over the pool's pages. keep_going() is asked before every
// victim row; false stops the test there.
template <class Mem, class KeepGoing>
Outcome hammer_pages(const Page* pages, size_t count, uint32_t page_bytes, KeepGoing keep_going) {
  using pattern_loops::BoundedReports;
  Outcome out;
  BoundedReports reports{LABEL_HAMMER};
  const uint32_t pages_per_row = HAMMER_ROW_BYTES / page_bytes;
  uint64_t previous = ~uint64_t{0};
  for (size_t i = 0; i < count; ++i) {
    const uint64_t row = pages[i].phys / HAMMER_ROW_BYTES;
    if (row == previous) continue;  // the next page of a row already seen
    previous = row;
    const uint64_t start = row * HAMMER_ROW_BYTES;
    const Page* victim = whole_range(pages, count, page_bytes, start, start + HAMMER_ROW_BYTES);
    if (victim == nullptr || row == 0 || !may_hammer(pages, count, page_bytes, row - 1) ||
        !may_hammer(pages, count, page_bytes, row + 1)) {
      ++out.skipped;
      continue;
    }
    if (!keep_going()) {
      out.stopped = true;
      break;
    }
    const Page* below = victim - pages_per_row;
    const Page* above = victim + pages_per_row;
    for (uint32_t value : {HAMMER_VALUE, ~HAMMER_VALUE}) {
      fill_row<Mem>(below, page_bytes, ~value);
      fill_row<Mem>(victim, page_bytes, value);
      fill_row<Mem>(above, page_bytes, ~value);
      // What the rows hold reaches the memory before the hammer, and the
      // check below reads the memory, not the cache.
      flush_row<Mem>(below, page_bytes);
      flush_row<Mem>(victim, page_bytes);
      flush_row<Mem>(above, page_bytes);
      Mem::hammer(below->virt, above->virt, HAMMER_READS);
      const WordFailure kind = value == HAMMER_VALUE ? WordFailure::FILL : WordFailure::INVERT_FILL;
      for (uint32_t p = 0; p < pages_per_row; ++p) {
        for (uint32_t w = 0; w < page_bytes / 4; ++w) {
          const uintptr_t a = victim[p].virt + uintptr_t{w} * 4;
          reports.check(a, Mem::load(a) != value,
                        [&] { report_word_failure(kind, LABEL_HAMMER, a, Mem::load, value); });
        }
      }
    }
    ++out.hammered;
  }
  reports.finish();
  out.failures = reports.failures;
  out.last = reports.last;
  return out;
}

}  // namespace hammer
