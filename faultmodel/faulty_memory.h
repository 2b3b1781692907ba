// A model of faulty memory for the word loops: the five functions of a
// memory-access type (word_access.h) over a real buffer, with up to four
// faults of the kinds below. Each thread has its own model (its faults,
// clock and counters), so a fault campaign runs one model per core.
//
// Time is counted in memory operations: every word loaded or stored is one
// operation (a block is BLOCK_WORDS of them, served word by word in lane
// order), and pause() lets time pass without an access, as a test that
// waits does; a cache line flushed costs flush_ops more (a read that then
// goes to the memory takes that much longer than one of a sweep).
//
// Rows, for the disturbance fault, are by physical address: with set_frames
// the watched region's pages lie at the frames given (a slot's heap pages
// are scattered in physical memory), without it at their own addresses.
//
// Speed: with watch() over the region under test, an access to a page that
// holds no faulty cell costs a page lookup; only the pages a fault touches
// take the slow path, which applies every fault in order. Without watch()
// every access takes the slow path (the small regions of the unit tests).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/word_access.h"

namespace faulty_memory {

// Cells are named by a word's address and a bit mask. "word" is the faulty
// word, the aggressor of a coupling, or the address of a decoder fault;
// "victim" the victim word, or the other address.
enum class FaultKind : uint8_t {
  NONE,
  STUCK_0,             // the mask bits of word (of `words` words from it; every word: EVERY_WORD) read 0
  STUCK_1,             // ... read 1
  IGNORES_WRITES,      // word keeps what it holds
  COUPLING,            // every write to word flips the mask bits of victim
  CANNOT_RISE,         // a mask bit of word that holds 0 stays 0 when 1 is written (transition fault)
  CANNOT_FALL,         // ... that holds 1 stays 1
  STUCK_OPEN,          // word has no cell: writes are lost, a read returns what the previous read returned
  READ_FLIPS,          // a read of word while its mask bit holds `value` flips the bit and returns the flipped value
  READ_FLIPS_QUIETLY,  // ... and returns the value it held (a deceptive read disturb)
  NO_CELL,             // address word reaches no cell: writes are lost, a read returns what `floating` says
  OTHER_CELL,          // address word reaches victim's cell instead of its own
  TWO_CELLS,           // address word reaches its own cell and victim's: writes go to both, reads the AND
  SHARED_CELLS,        // word and victim each reach both cells
  INVERSION,           // a transition of word's mask bit (rising, or falling) inverts victim's victim_mask bit
  IDEMPOTENT,          // ... forces victim's bit to `value`
  STATE,               // while word's mask bit holds `state`, victim's bit holds `value`
  RETENTION,           // word's mask bit decays to `value` when read `limit` operations or more after word's last write
  DISTURBANCE,         // victim's victim_mask bit decays to `value` after `limit` activations of the rows next
                       // to its own (rows of row_bytes by physical address) with no access to its own row
                       // and no refresh between (see activates())
};

inline constexpr uintptr_t EVERY_WORD = ~uintptr_t{0};

// What a read of an address that reaches no cell returns: zeros, all ones,
// or the previous read's value (the sense amplifiers' last, as a stuck-open
// cell gives).
enum class Floating : uint8_t { ZEROS, ONES, PREVIOUS };

struct Fault {
  FaultKind kind = FaultKind::NONE;
  uintptr_t word = 0;
  uint32_t mask = 0;
  uintptr_t victim = 0;
  uint32_t words = 1;
  uint32_t victim_mask = 0;
  bool rising = true;  // INVERSION, IDEMPOTENT: the aggressor's transition
  uint32_t state = 0;  // STATE: the aggressor's value, 0 or 1
  uint32_t value = 0;  // the value, 0 or 1, a bit is forced or decays to; READ_FLIPS: the one a read disturbs
  uint64_t limit = 0;  // RETENTION: operations; DISTURBANCE: activations
  uint32_t row_bytes = 8192;
  Floating floating = Floating::ZEROS;  // NO_CELL
  uint64_t refresh_phase = 0;           // DISTURBANCE: when, in the refresh interval, its row is refreshed

  bool covers(uintptr_t a) const { return word == EVERY_WORD || (a >= word && a - word < uintptr_t{words} * 4); }
};

inline constexpr uint32_t MAX_FAULTS = 4;

// What a fault remembers while it runs.
struct Dynamic {
  uint64_t written = 0;      // RETENTION: the operation of the word's last write
  uint64_t activations = 0;  // DISTURBANCE: since the victim row's last restore
  uint64_t last_op = 0;      // DISTURBANCE: the last access seen near the victim, and its row
  uintptr_t last_row = 0;
  // DISTURBANCE: the line each of the three rows (below, the victim's,
  // above) was last accessed through, as if still cached (~0: none), and the
  // refresh interval the activations count in.
  std::array<uintptr_t, 3> cached_line{~uintptr_t{0}, ~uintptr_t{0}, ~uintptr_t{0}};
  uint64_t interval = 0;
};

// One thread's model.
struct State {
  std::array<Fault, MAX_FAULTS> faults{};
  std::array<Dynamic, MAX_FAULTS> dynamic{};
  uint32_t count = 0;
  uint64_t ops = 0;
  uint32_t last_read = 0;
  // The watched region's pages: 1 where a fault may act. Outside the
  // region, and with no region watched, every access takes the slow path.
  // Plain values only, so that the fast path reads its thread's model
  // without a call to set it up.
  uintptr_t watched = 0;
  uintptr_t watched_pages = 0;
  uint8_t* hot = nullptr;
  // The frames (physical address >> PAGE_SHIFT) of the pages from
  // framed, framed_pages of them; or none.
  uintptr_t framed = 0;
  uintptr_t framed_pages = 0;
  const uint64_t* frames = nullptr;
  // The memory's refresh interval in operations (0: no refresh), and what
  // a flushed line costs.
  uint64_t refresh_ops = 0;
  uint64_t flush_ops = 0;
  uint64_t flushed = 0;  // lines flushed since restart()
};

struct FaultyWords {
  static constexpr uint32_t PAGE_SHIFT = 12;

  static inline thread_local constinit State st;
  // st.hot's storage, touched only when faults or the region change.
  static inline thread_local std::vector<uint8_t> hot_pages;

  // The faults: none, then up to MAX_FAULTS.
  static void clear() {
    st.faults = {};
    st.count = 0;
    restart();
    mark_hot();
  }
  static void add(const Fault& f) {
    if (st.count == MAX_FAULTS) abort();
    st.faults[st.count++] = f;
    mark_hot();
  }
  // Accesses to [base, base + bytes) outside the faults' pages take the fast path.
  static void watch(uintptr_t base, size_t bytes) {
    st.watched = base;
    st.watched_pages = (bytes + (uintptr_t{1} << PAGE_SHIFT) - 1) >> PAGE_SHIFT;
    mark_hot();
  }
  // (The pages' frames go with the watch.)
  static void unwatch() {
    st.watched = 0;
    st.watched_pages = 0;
    st.hot = nullptr;
    st.framed_pages = 0;
    st.frames = nullptr;
  }
  // The frames of the pages of [base, base + pages pages), one per page
  // (kept by the caller); nullptr: every page at its own address.
  static void set_frames(uintptr_t base, uintptr_t pages, const uint64_t* frames) {
    st.framed = base;
    st.framed_pages = frames != nullptr ? pages : 0;
    st.frames = frames;
    mark_hot();
  }
  // The refresh interval and a flush's cost, in operations.
  static void set_timing(uint64_t refresh_ops, uint64_t flush_ops) {
    st.refresh_ops = refresh_ops;
    st.flush_ops = flush_ops;
  }
  // The physical address of a; outside the pages given frames, a itself.
  static uint64_t phys(uintptr_t a) {
    const State& s = st;
    const uintptr_t page = (a - s.framed) >> PAGE_SHIFT;
    if (page >= s.framed_pages) return a;
    return (s.frames[page] << PAGE_SHIFT) | (a & ((uintptr_t{1} << PAGE_SHIFT) - 1));
  }
  // The clock and the faults' memories back to 0; state couplings take
  // hold of the memory as it is.
  static void restart() {
    st.ops = 0;
    st.flushed = 0;
    st.last_read = 0;
    st.dynamic = {};
    for (uint32_t i = 0; i < st.count; ++i)
      if (st.faults[i].kind == FaultKind::STATE) hold_state(st.faults[i]);
  }
  static void pause(uint64_t ops) { st.ops += ops; }
  // What the faults remember, as the next access sees it (times relative
  // to now), and the last read's value: equal digests at the starts of two
  // runs of the same test make the runs alike.
  static uint64_t state_digest() {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](uint64_t v) { h = (h ^ v) * 0x100000001b3ull; };
    mix(st.last_read);
    for (uint32_t i = 0; i < st.count; ++i) {
      const Dynamic& d = st.dynamic[i];
      if (st.faults[i].kind == FaultKind::RETENTION) mix(st.ops - d.written);
      if (st.faults[i].kind != FaultKind::DISTURBANCE) continue;
      mix(d.activations);
      mix(st.ops - d.last_op);
      mix(d.last_row);
      for (uintptr_t line : d.cached_line) mix(line);
      if (st.refresh_ops != 0) mix((st.ops + st.faults[i].refresh_phase) % st.refresh_ops);
    }
    return h;
  }
  static uint64_t ops() { return st.ops; }
  // The operations without the time the flushes cost.
  static uint64_t accesses() { return st.ops - st.flushed * st.flush_ops; }

  [[gnu::always_inline]] static uint32_t load(uintptr_t a) {
    State& s = st;
    ++s.ops;
    if (hot(s, a)) [[unlikely]]
      return slow_load(a);
    const uint32_t v = raw(a);
    s.last_read = v;
    return v;
  }
  [[gnu::always_inline]] static void store(uintptr_t a, uint32_t v) {
    State& s = st;
    ++s.ops;
    if (hot(s, a)) [[unlikely]] {
      slow_store(a, v);
      return;
    }
    UnalignedWords::store(a, v);
  }
  static Block load_block(uintptr_t a) { return load_block_by_words<FaultyWords>(a); }
  static void store_block(uintptr_t a, Block b) { store_block_by_words<FaultyWords>(a, b); }
  // Word by word through the model; a copy that touches no faulty page is
  // the same as a plain one, so it is made as one, with its operations counted.
  static void copy(uintptr_t dst, uintptr_t src, size_t bytes) {
    const size_t words = bytes / 4;
    if (words > 0 && !range_hot(src, bytes) && !range_hot(dst, bytes)) {
      memmove(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), words * 4);
      st.ops += 2 * words;
      st.last_read = raw(src + (words - 1) * 4);
      return;
    }
    for (size_t i = 0; i < words * 4; i += 4) store(dst + i, load(src + i));
  }

  // The hammer test's accesses (engine/hammer_loops.h): the lines of
  // [a, a + bytes) written back and dropped from the cache, and `reads`
  // reads of a and of b, each line flushed after its read, so that every
  // read reaches the memory. Where neither a nor b lies on a faulty page the
  // reads change nothing but the time.
  static void flush(uintptr_t a, size_t bytes) {
    st.flushed += (bytes + 63) / 64;
    st.ops += (bytes + 63) / 64 * st.flush_ops;
    if (range_hot(a, bytes)) forget_lines(a, bytes);
  }
  static void hammer(uintptr_t a, uintptr_t b, uint32_t reads) {
    State& s = st;
    if (!hot(s, a) && !hot(s, b)) {
      s.ops += uint64_t{reads} * 2 * (1 + s.flush_ops);
      s.flushed += uint64_t{reads} * 2;
      s.last_read = raw(b);
      return;
    }
    for (uint32_t i = 0; i < reads; ++i) {
      load(a);
      load(b);
      flush(a, 4);
      flush(b, 4);
    }
  }

 private:
  static uint32_t raw(uintptr_t a) { return UnalignedWords::load(a); }
  static void set_raw(uintptr_t a, uint32_t v) { UnalignedWords::store(a, v); }
  static void set_bits(uintptr_t a, uint32_t mask, uint32_t value) {
    set_raw(a, value ? raw(a) | mask : raw(a) & ~mask);
  }

  static bool hot(const State& s, uintptr_t a) {
    const uintptr_t page = (a - s.watched) >> PAGE_SHIFT;
    return page >= s.watched_pages || s.hot[page];
  }
  static bool range_hot(uintptr_t a, size_t bytes) {
    const State& s = st;
    if (a < s.watched) return true;
    const uintptr_t first = (a - s.watched) >> PAGE_SHIFT;
    const uintptr_t last = (a + bytes - 1 - s.watched) >> PAGE_SHIFT;
    if (last >= s.watched_pages) return true;
    for (uintptr_t p = first; p <= last; ++p)
      if (s.hot[p]) return true;
    return false;
  }
  static void mark(uintptr_t a, size_t bytes) {
    State& s = st;
    for (uintptr_t p = a; p < a + bytes; p += uintptr_t{1} << PAGE_SHIFT) {
      const uintptr_t page = (p - s.watched) >> PAGE_SHIFT;
      if (page < s.watched_pages) s.hot[page] = 1;
    }
    const uintptr_t end = (a + bytes - 1 - s.watched) >> PAGE_SHIFT;
    if (end < s.watched_pages) s.hot[end] = 1;
  }
  static void mark_hot() {
    State& s = st;
    hot_pages.assign(s.watched_pages, 0);
    s.hot = hot_pages.data();
    for (uint32_t i = 0; i < s.count; ++i) {
      const Fault& f = s.faults[i];
      if (f.word == EVERY_WORD) {
        hot_pages.assign(s.watched_pages, 1);
        return;
      }
      if (f.kind == FaultKind::DISTURBANCE) {
        mark_rows_near(f);
        continue;
      }
      mark(f.word, uintptr_t{f.words} * 4);
      if (f.victim != 0) mark(f.victim, 4);
    }
  }

  static void hold_state(const Fault& f) {
    if (((raw(f.word) & f.mask) != 0) == (f.state != 0)) set_bits(f.victim, f.victim_mask, f.value);
  }

  // Every watched page that holds part of the victim's row or of the rows
  // on either side (by physical address), and the victim's own page.
  static void mark_rows_near(const Fault& f) {
    State& s = st;
    const uint64_t victim_row = phys(f.victim) / f.row_bytes;
    for (uintptr_t p = 0; p < s.watched_pages; ++p) {
      const uint64_t first = phys(s.watched + (p << PAGE_SHIFT));
      const uint64_t last = first + (uintptr_t{1} << PAGE_SHIFT) - 1;
      if (last / f.row_bytes + 1 >= victim_row && first / f.row_bytes <= victim_row + 1) s.hot[p] = 1;
    }
    mark(f.victim, 4);
  }

  // A disturbance fault's view of an access to physical address `at`, by
  // row: below, at or above the victim's (0, 1, 2), or none (3). An access
  // reaches the memory unless it is to the line the row was last accessed
  // through (still in the cache) and no flush dropped it; one that reaches
  // it activates the row unless the access just before it (one operation
  // earlier) was to the same row, which is then still open. An activation of
  // the victim's own row restores its charge; the refresh restores it once
  // an interval, at the fault's phase. True when the access activates a row
  // next to the victim's.
  static int row_of(const Fault& f, uint64_t at) {
    const uint64_t row = at / f.row_bytes, victim_row = phys(f.victim) / f.row_bytes;
    return row + 1 == victim_row ? 0 : row == victim_row ? 1 : row == victim_row + 1 ? 2 : 3;
  }
  static bool activates(const Fault& f, Dynamic& d, uint64_t at) {
    const int which = row_of(f, at);
    if (which == 3) return false;
    const uintptr_t line = at / 64;
    const bool cached = d.cached_line[which] == line;
    d.cached_line[which] = line;
    const uintptr_t row = at / f.row_bytes;
    const bool open = d.last_op + 1 == st.ops && d.last_row == row;
    d.last_op = st.ops;
    d.last_row = row;
    if (cached || open) return false;
    if (st.refresh_ops != 0) {
      const uint64_t interval = (st.ops + f.refresh_phase) / st.refresh_ops;
      if (interval != d.interval) {
        d.interval = interval;
        d.activations = 0;
      }
    }
    if (which == 1) {
      d.activations = 0;
      return false;
    }
    return true;
  }
  static void disturb(const Fault& f, Dynamic& d, uint64_t at) {
    if (activates(f, d, at) && ++d.activations >= f.limit) {
      set_bits(f.victim, f.victim_mask, f.value);
      d.activations = 0;
    }
  }
  static void forget_lines(uintptr_t a, size_t bytes) {
    for (uint32_t i = 0; i < st.count; ++i) {
      if (st.faults[i].kind != FaultKind::DISTURBANCE) continue;
      for (uintptr_t& line : st.dynamic[i].cached_line) {
        const uint64_t first = phys(a) / 64, last = phys(a + bytes - 1) / 64;
        if (line >= first && line <= last) line = ~uintptr_t{0};
      }
    }
  }

  // Addresses to cells: the cell an access reaches, a second one it also
  // reaches (0: none), or none at all (and then what a read returns).
  struct Cells {
    uintptr_t first;
    uintptr_t second;
    bool none;
    Floating floating;
  };
  static Cells cells_of(uintptr_t a) {
    Cells c{a, 0, false, Floating::ZEROS};
    for (uint32_t i = 0; i < st.count; ++i) {
      const Fault& f = st.faults[i];
      switch (f.kind) {
        case FaultKind::NO_CELL:
          if (a == f.word) {
            c.none = true;
            c.floating = f.floating;
          }
          break;
        case FaultKind::OTHER_CELL:
          if (a == f.word) c.first = f.victim;
          break;
        case FaultKind::TWO_CELLS:
          if (a == f.word) c.second = f.victim;
          break;
        case FaultKind::SHARED_CELLS:
          if (a == f.word) c.second = f.victim;
          if (a == f.victim) c.second = f.word;
          break;
        default:
          break;
      }
    }
    return c;
  }

  [[gnu::noinline]] static uint32_t slow_load(uintptr_t a) {
    const Cells c = cells_of(a);
    if (c.none) {
      if (c.floating == Floating::PREVIOUS) return st.last_read;
      return st.last_read = c.floating == Floating::ONES ? ~0u : 0u;
    }
    uint32_t v = raw(c.first);
    for (uint32_t i = 0; i < st.count; ++i) {
      const Fault& f = st.faults[i];
      Dynamic& d = st.dynamic[i];
      switch (f.kind) {
        case FaultKind::STUCK_0:
          if (f.covers(c.first)) v &= ~f.mask;
          break;
        case FaultKind::STUCK_1:
          if (f.covers(c.first)) v |= f.mask;
          break;
        case FaultKind::STUCK_OPEN:
          if (c.first == f.word) return st.last_read;
          break;
        case FaultKind::READ_FLIPS:
        case FaultKind::READ_FLIPS_QUIETLY:
          if (c.first == f.word && ((raw(c.first) & f.mask) != 0) == (f.value != 0)) {
            set_raw(c.first, raw(c.first) ^ f.mask);
            if (f.kind == FaultKind::READ_FLIPS) v ^= f.mask;
          }
          break;
        case FaultKind::RETENTION:
          if (c.first == f.word && st.ops - d.written >= f.limit) {
            set_bits(c.first, f.mask, f.value);
            v = (v & ~f.mask) | (f.value ? f.mask : 0);
          }
          break;
        case FaultKind::DISTURBANCE:
          disturb(f, d, phys(c.first));
          break;
        default:
          break;
      }
    }
    if (c.second != 0) v &= raw(c.second);
    return st.last_read = v;
  }

  [[gnu::noinline]] static void slow_store(uintptr_t a, uint32_t v) {
    const Cells c = cells_of(a);
    if (c.none) return;
    write_cell(c.first, v);
    if (c.second != 0) write_cell(c.second, v);
  }

  static void write_cell(uintptr_t cell, uint32_t v) {
    const uint32_t old = raw(cell);
    for (uint32_t i = 0; i < st.count; ++i) {
      const Fault& f = st.faults[i];
      if (f.word != cell) continue;
      if (f.kind == FaultKind::IGNORES_WRITES || f.kind == FaultKind::STUCK_OPEN) return;
      if (f.kind == FaultKind::CANNOT_RISE) v &= ~f.mask | old;
      if (f.kind == FaultKind::CANNOT_FALL) v |= old & f.mask;
    }
    set_raw(cell, v);
    for (uint32_t i = 0; i < st.count; ++i) {
      const Fault& f = st.faults[i];
      Dynamic& d = st.dynamic[i];
      switch (f.kind) {
        case FaultKind::COUPLING:
          if (cell == f.word) set_raw(f.victim, raw(f.victim) ^ f.mask);
          break;
        case FaultKind::INVERSION:
        case FaultKind::IDEMPOTENT:
          if (cell == f.word) {
            const bool was = (old & f.mask) != 0;
            const bool is = (v & f.mask) != 0;
            if (was != is && is == f.rising) {
              if (f.kind == FaultKind::INVERSION) {
                set_raw(f.victim, raw(f.victim) ^ f.victim_mask);
              } else {
                set_bits(f.victim, f.victim_mask, f.value);
              }
            }
          }
          break;
        case FaultKind::STATE:
          if (cell == f.word || cell == f.victim) hold_state(f);
          break;
        case FaultKind::RETENTION:
          if (cell == f.word) d.written = st.ops;
          break;
        case FaultKind::DISTURBANCE:
          disturb(f, d, phys(cell));
          break;
        default:
          break;
      }
    }
  }
};

}  // namespace faulty_memory
