// The fault campaign: one fault per trial, drawn from a class at a random
// place with a random seed, in a model of memory the size of one worker's
// share; the shipped tests run on it as a slot pass runs them, the
// thorough mode's tests after them, and each reference algorithm on its
// own from the same start. A trial says which of them found the fault.
//
// Used by the coverage table (tools/coverage) and by the unit tests that
// pin its exact cells.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/failure_report.h"
#include "engine/hammer_loops.h"
#include "engine/pattern_loops.h"
#include "engine/pattern_registry.h"
#include "faulty_memory.h"
#include "reference_algorithms.h"
#include "word_by_word.h"

namespace fault_campaign {

using faulty_memory::Fault;
using faulty_memory::FaultKind;
using faulty_memory::FaultyWords;

// One worker's share of a 36 MiB slot on eight cores, the smallest a phone
// gives a worker (28 MiB on up to 6 cores is 4.67 MiB or more).
inline constexpr uint32_t SHARE_BYTES = (36u << 20) / 8;

// The tests a trial runs, in the columns of the table.
enum Column : uint32_t {
  DATA_BUS,
  ADDRESS_BUS,
  ARITHMETIC,
  SPECIFIC,
  RANDOM,
  TABLE,
  PASS,    // any of the six: the default pass
  CYCLES,  // the pass again and again, as the cycles of a run: the trial's first_cycle and repeats_after
  MARCH_C,
  MARCH_B,
  HALVES,
  MOVING_INVERSIONS,
  RETENTION,
  THOROUGH_MARCH,
  THOROUGH_BACKGROUNDS,
  THOROUGH_RETENTION,
  THOROUGH,      // the pass or either of the thorough mode's tests: a thorough run
  HAMMER,        // the hammer test (opt-in), over the share and the pool's pages around it
  WORD_BY_WORD,  // the default pass with its pattern tests one access per word (word_by_word.h)
  COLUMNS,
};
inline constexpr const char* COLUMN_NAMES[COLUMNS] = {
    "data bus",     "address bus", "arithmetic", "specific",           "random",
    "table",        "pass",        "cycles",     "March C-",           "March B",
    "halves",       "mov. inv.",   "retention",  "t. March",           "t. backgrounds",
    "t. retention", "thorough",    "hammer",     "pass, word by word",
};
inline constexpr uint32_t bit(Column c) { return 1u << c; }
inline constexpr uint32_t SHIPPED = bit(DATA_BUS) | bit(ADDRESS_BUS) | bit(ARITHMETIC) | bit(SPECIFIC) | bit(RANDOM) |
                                    bit(TABLE) | bit(PASS) | bit(CYCLES) | bit(THOROUGH_MARCH) |
                                    bit(THOROUGH_BACKGROUNDS) | bit(THOROUGH_RETENTION) | bit(THOROUGH);
inline constexpr uint32_t ALL_COLUMNS = (1u << COLUMNS) - 1;

// The model's time: one sweep of the share is n operations, about a
// millisecond on a phone (4.5 MiB read and written at some 9 GB/s). The
// retention test and the thorough mode's retention pause wait 1024 sweeps
// (the program's pause of 1 s). A weak cell keeps its value from half a
// sweep up to the pause, or from the pause to 128 times it, uniform in the
// logarithm (a pass writes and reads each word back within about two
// sweeps).
inline constexpr uint64_t PAUSE_SWEEPS = 1024;
inline constexpr double RETENTION_MIN_SWEEPS = 0.5;
inline constexpr uint64_t RETENTION_PAST_PAUSE = 128;
// A row (the hammer test's, by physical address) is disturbed after 2^10
// to 2^17 activations of its neighbours within one refresh interval of
// 32 ms, 32 sweeps; a read of a line just flushed costs about 100 ns, a
// ten-thousandth of a sweep.
inline constexpr int DISTURBANCE_MIN_LOG2 = 10;
inline constexpr int DISTURBANCE_MAX_LOG2 = 17;
inline constexpr uint64_t REFRESH_SWEEPS = 32;
inline constexpr uint64_t FLUSH_PER_SWEEP = 10000;
// The pool's own pages on either side of the share by physical address,
// which the hammer test's rule asks of every aggressor's surroundings.
inline constexpr uint32_t POOL_MARGIN_BYTES =
    static_cast<uint32_t>(hammer::HAMMER_WINDOW_BYTES) + 2 * hammer::HAMMER_ROW_BYTES;

struct Rng {
  uint64_t x;
  uint64_t next() {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint64_t bound) { return static_cast<uint32_t>(next() % bound); }
  bool coin() { return next() & 1; }
  // Between lo and hi, uniform in the logarithm.
  uint64_t log_uniform(double lo, double hi) {
    const double u = static_cast<double>(next() >> 11) / 9007199254740992.0;
    return static_cast<uint64_t>(lo * std::pow(hi / lo, u));
  }
};

// A trial's seed, from the master seed, its class's name and its number:
// a class's trials are the same whichever other classes run beside it.
inline uint64_t trial_seed(uint64_t master, const std::string& fault_class, uint32_t trial) {
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (unsigned char ch : fault_class) h = (h ^ ch) * 0x100000001b3ull;
  Rng r{master ^ h ^ (uint64_t{trial} << 40)};
  return r.next();
}

// Where a trial's fault lies: the region's base and its words.
struct Place {
  uintptr_t base;
  uint32_t n;
  uintptr_t word(uint32_t i) const { return base + uintptr_t{i} * 4; }
};

struct Instance {
  Fault faults[2];
  uint32_t count = 1;
};

enum class Coupling { INVERSION, IDEMPOTENT, STATE };
inline constexpr const char* COUPLING_NAMES[] = {"inversion", "idempotent", "state"};
// Aggressor to victim, in words; 0 is two bits of one word, UINT32_MAX far
// apart (a quarter of the share or more).
inline constexpr uint32_t FAR = UINT32_MAX;
inline constexpr uint32_t DISTANCES[] = {0, 1, 512, 2048, FAR};
inline constexpr const char* DISTANCE_NAMES[] = {"same word", "next word", "2 KiB apart", "8 KiB apart", "far apart"};

// Where a linked fault's two aggressors lie, against their victim.
enum class Linked { BOTH_BELOW, BOTH_ABOVE, ONE_EACH_SIDE };

struct FaultClass {
  std::string name;
  // A single-cell or decoder fault of one kind; a coupling of one kind at
  // one distance and order; or one of the others below.
  enum Shape { CELL, DECODER, COUPLED, LINKED, RETENTION_FAULT, DISTURBANCE_FAULT } shape;
  FaultKind kind = FaultKind::NONE;
  bool high_bits = false;  // DECODER: the address bit is 10 or above
  Coupling coupling = Coupling::INVERSION;
  uint32_t distance = 0;
  bool aggressor_above = false;
  Linked linked = Linked::ONE_EACH_SIDE;  // LINKED: where the two aggressors lie
  bool past_pause = false;                // RETENTION_FAULT: it keeps its value longer than the pause
};

inline std::vector<FaultClass> fault_classes() {
  std::vector<FaultClass> c;
  const std::pair<const char*, FaultKind> cells[] = {
      {"stuck-at 0", FaultKind::STUCK_0},
      {"stuck-at 1", FaultKind::STUCK_1},
      {"transition: cannot rise", FaultKind::CANNOT_RISE},
      {"transition: cannot fall", FaultKind::CANNOT_FALL},
      {"stuck-open", FaultKind::STUCK_OPEN},
      {"read disturb", FaultKind::READ_FLIPS},
      {"read disturb, deceptive", FaultKind::READ_FLIPS_QUIETLY},
  };
  for (const auto& [name, kind] : cells) c.push_back({name, FaultClass::CELL, kind});
  const std::pair<const char*, FaultKind> decoders[] = {
      {"decoder: no cell", FaultKind::NO_CELL},
      {"decoder: other cell", FaultKind::OTHER_CELL},
      {"decoder: two cells", FaultKind::TWO_CELLS},
      {"decoder: shared cells", FaultKind::SHARED_CELLS},
  };
  for (bool high : {false, true})
    for (const auto& [name, kind] : decoders)
      c.push_back({std::string(name) + (high ? ", high bit" : ", low bit"), FaultClass::DECODER, kind, high});
  for (Coupling k : {Coupling::INVERSION, Coupling::IDEMPOTENT, Coupling::STATE})
    for (uint32_t d = 0; d < std::size(DISTANCES); ++d)
      for (bool above : {false, true})
        c.push_back({std::string("coupling ") + COUPLING_NAMES[static_cast<int>(k)] + ", " + DISTANCE_NAMES[d] +
                         (above ? ", aggressor above" : ", aggressor below"),
                     FaultClass::COUPLED, FaultKind::NONE, false, k, DISTANCES[d], above});
  const std::pair<const char*, Linked> linked[] = {{"both aggressors below", Linked::BOTH_BELOW},
                                                   {"both aggressors above", Linked::BOTH_ABOVE},
                                                   {"one on each side", Linked::ONE_EACH_SIDE}};
  for (const auto& [where, arrangement] : linked) {
    FaultClass k{std::string("linked: two idempotent couplings, ") + where, FaultClass::LINKED};
    k.linked = arrangement;
    c.push_back(k);
  }
  c.push_back({"data retention, up to the pause", FaultClass::RETENTION_FAULT});
  FaultClass past{"data retention, past the pause", FaultClass::RETENTION_FAULT};
  past.past_pause = true;
  c.push_back(past);
  c.push_back({"neighbourhood disturbance", FaultClass::DISTURBANCE_FAULT});
  return c;
}

inline uint32_t random_bit(Rng& r) { return 1u << r.below(32); }

// An aggressor and a victim word d words apart, both in the region.
inline void pick_pair(Rng& r, const Place& p, uint32_t d, bool above, uint32_t* aggressor, uint32_t* victim) {
  if (d == FAR) d = p.n / 4 + r.below(p.n - p.n / 4);
  const uint32_t low = r.below(p.n - d);
  *victim = above ? low : low + d;
  *aggressor = above ? low + d : low;
}

inline Instance draw(const FaultClass& c, Rng& r, const Place& p) {
  Instance in;
  Fault& f = in.faults[0];
  const uint32_t w = r.below(p.n);
  switch (c.shape) {
    case FaultClass::CELL:
      f = {c.kind, p.word(w), random_bit(r)};
      // A read disturb has a polarity: a read of 0 flips the bit, or one of 1.
      if (c.kind == FaultKind::READ_FLIPS || c.kind == FaultKind::READ_FLIPS_QUIETLY) f.value = r.coin();
      break;
    case FaultClass::DECODER: {
      // The other address differs in one bit of the word index: 0-9
      // within a 4 KiB page, 10 and up across pages (the region's top
      // bit is 20).
      uint32_t x, y;
      do {
        const uint32_t b = c.high_bits ? 10 + r.below(11) : r.below(10);
        x = r.below(p.n);
        y = x ^ (1u << b);
      } while (y >= p.n);
      f = {c.kind, p.word(x), 0, p.word(y)};
      // What the address that reaches no cell reads: zeros, all ones, or
      // the previous read's value.
      if (c.kind == FaultKind::NO_CELL) {
        constexpr faulty_memory::Floating FLOATING[] = {faulty_memory::Floating::ZEROS, faulty_memory::Floating::ONES,
                                                        faulty_memory::Floating::PREVIOUS};
        f.floating = FLOATING[r.below(3)];
      }
      break;
    }
    case FaultClass::COUPLED: {
      uint32_t a, v;
      uint32_t a_bit = random_bit(r), v_bit = random_bit(r);
      if (c.distance == 0) {
        a = v = w;
        while (v_bit == a_bit) v_bit = random_bit(r);
        if ((a_bit > v_bit) != c.aggressor_above) std::swap(a_bit, v_bit);
      } else {
        pick_pair(r, p, c.distance, c.aggressor_above, &a, &v);
      }
      const FaultKind kinds[] = {FaultKind::INVERSION, FaultKind::IDEMPOTENT, FaultKind::STATE};
      f = {kinds[static_cast<int>(c.coupling)], p.word(a), a_bit, p.word(v)};
      f.victim_mask = v_bit;
      f.rising = r.coin();
      f.state = r.coin();
      f.value = r.coin();
      break;
    }
    case FaultClass::LINKED: {
      // One victim and two aggressors up to 16 KiB away (both below it,
      // both above, or one on each side), the same transition forcing
      // opposite values.
      uint32_t d0 = 1 + r.below(4096), d1 = 1 + r.below(4096);
      if (c.linked != Linked::ONE_EACH_SIDE)
        while (d1 == d0) d1 = 1 + r.below(4096);
      const bool first_above = c.linked == Linked::BOTH_ABOVE;
      const bool second_above = c.linked != Linked::BOTH_BELOW;
      const uint32_t below = std::max(first_above ? 0 : d0, second_above ? 0 : d1);
      const uint32_t above = std::max(first_above ? d0 : 0, second_above ? d1 : 0);
      const uint32_t v = below + r.below(p.n - below - above);
      const uint32_t v_bit = random_bit(r);
      const bool rising = r.coin();
      const uint32_t value = r.coin();
      const uint32_t a0 = first_above ? v + d0 : v - d0, a1 = second_above ? v + d1 : v - d1;
      in.faults[0] = {FaultKind::IDEMPOTENT, p.word(a0), random_bit(r), p.word(v)};
      in.faults[1] = {FaultKind::IDEMPOTENT, p.word(a1), random_bit(r), p.word(v)};
      for (int i = 0; i < 2; ++i) {
        in.faults[i].victim_mask = v_bit;
        in.faults[i].rising = rising;
        in.faults[i].value = i == 0 ? value : 1 - value;
      }
      in.count = 2;
      break;
    }
    case FaultClass::RETENTION_FAULT:
      f = {FaultKind::RETENTION, p.word(w), random_bit(r)};
      f.value = r.coin();
      // Past the pause: longer than the pause and the sweep between a
      // word's fill and its check after it.
      f.limit = c.past_pause
                    ? r.log_uniform(double(p.n) * (PAUSE_SWEEPS + 1), double(p.n) * PAUSE_SWEEPS * RETENTION_PAST_PAUSE)
                    : r.log_uniform(p.n * RETENTION_MIN_SWEEPS, double(p.n) * PAUSE_SWEEPS);
      break;
    case FaultClass::DISTURBANCE_FAULT: {
      // A victim anywhere in the share: the pool's pages lie around it.
      f = {FaultKind::DISTURBANCE, 0, 0, p.word(w)};
      f.victim_mask = random_bit(r);
      f.value = r.coin();
      f.row_bytes = hammer::HAMMER_ROW_BYTES;
      f.limit = r.log_uniform(std::ldexp(1.0, DISTURBANCE_MIN_LOG2), std::ldexp(1.0, DISTURBANCE_MAX_LOG2));
      f.refresh_phase = r.next() % (REFRESH_SWEEPS * p.n);
      break;
    }
  }
  return in;
}

// A region of the model: its own memory, aligned as a slot's test region
// (64 KiB), zeroed and with the trial's faults before each algorithm. The
// share is followed by more of the pool's pages (margin bytes on each side
// of it by physical address), which only the hammer test touches. The
// share's pages lie in physical memory in runs of 1 to 512 pages in an
// order drawn per trial (layout()), the margins' below and above them.
class Region {
 public:
  explicit Region(uint32_t bytes, uint32_t margin = POOL_MARGIN_BYTES)
      : bytes_(bytes), margin_(margin), mapped_(size_t{bytes} + 2 * size_t{margin}) {
    const size_t align = 64 << 10;
    void* p = mmap(nullptr, mapped_ + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) abort();
    map_ = p;
    base_ = (reinterpret_cast<uintptr_t>(p) + align - 1) & ~(align - 1);
    frames_.resize(mapped_ / PAGE);
    layout(0);
  }
  ~Region() { munmap(map_, mapped_ + (64 << 10)); }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  Place place() const { return {base_, bytes_ / 4}; }
  uint32_t bytes() const { return bytes_; }
  uintptr_t base() const { return base_; }
  // Without the watch every access takes the model's slow path (to check
  // that the fast one changes nothing).
  void set_watch(bool watch) { watch_ = watch; }

  // The pages' frames for a trial: drawn from seed, or with seed 0 the
  // pages in order.
  void layout(uint64_t seed) {
    const uint32_t share_pages = bytes_ / PAGE, margin_pages = margin_ / PAGE;
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // first page, pages
    Rng r{seed};
    for (uint32_t first = 0; first < share_pages;) {
      const uint32_t len = std::min(seed == 0 ? share_pages : 1u << r.below(10), share_pages - first);
      runs.emplace_back(first, len);
      first += len;
    }
    for (size_t i = runs.size(); seed != 0 && i > 1; --i) std::swap(runs[i - 1], runs[r.below(i)]);
    uint64_t frame = FIRST_FRAME + margin_pages;
    for (const auto& [first, len] : runs)
      for (uint32_t k = 0; k < len; ++k) frames_[first + k] = frame++;
    for (uint32_t k = 0; k < margin_pages; ++k) {
      frames_[share_pages + k] = FIRST_FRAME + k;
      frames_[share_pages + margin_pages + k] = frame + k;
    }
    pages_.clear();
    for (uint32_t k = 0; k < frames_.size(); ++k) pages_.push_back({frames_[k] * PAGE, base_ + uintptr_t{k} * PAGE});
    std::sort(pages_.begin(), pages_.end(),
              [](const hammer::Page& a, const hammer::Page& b) { return a.phys < b.phys; });
  }
  // The pool's pages by physical address, for the hammer test.
  const std::vector<hammer::Page>& pages() const { return pages_; }

  void prepare(const Instance& in) const {
    memset(reinterpret_cast<void*>(base_), 0, mapped_);
    FaultyWords::clear();
    if (watch_) {
      FaultyWords::watch(base_, mapped_);
    } else {
      FaultyWords::unwatch();
    }
    FaultyWords::set_frames(base_, frames_.size(), frames_.data());
    FaultyWords::set_timing(REFRESH_SWEEPS * (bytes_ / 4), bytes_ / 4 / FLUSH_PER_SWEEP);
    for (uint32_t i = 0; i < in.count; ++i) FaultyWords::add(in.faults[i]);
    FaultyWords::restart();
  }

 private:
  static constexpr uint32_t PAGE = 4096;
  static constexpr uint64_t FIRST_FRAME = 0x80000;  // 2 GiB, where many phones' memory starts
  void* map_;
  uintptr_t base_;
  uint32_t bytes_, margin_;
  size_t mapped_;
  bool watch_ = true;
  std::vector<uint64_t> frames_;
  std::vector<hammer::Page> pages_;
};

// The report lines of the shipped tests go nowhere while a campaign runs:
// the console to /dev/null, the page map read as /dev/zero (no frames, no
// error lines), no log.
class QuietReports {
 public:
  QuietReports() {
    fflush(stdout);
    saved_stdout_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    saved_pagemap_ = pagemap_fd;
    pagemap_fd = open("/dev/zero", O_RDONLY);
    saved_stream_ = report_stream;
    report_stream = nullptr;
  }
  ~QuietReports() {
    fflush(stdout);
    dup2(saved_stdout_, 1);
    close(saved_stdout_);
    close(pagemap_fd);
    pagemap_fd = saved_pagemap_;
    report_stream = saved_stream_;
  }
  QuietReports(const QuietReports&) = delete;
  QuietReports& operator=(const QuietReports&) = delete;

 private:
  int saved_stdout_, saved_pagemap_;
  FILE* saved_stream_;
};

// What one trial found: the columns, and, when CYCLES ran, the cycle of
// the default pass that first found the fault (0: none of MAX_CYCLES) and
// the cycle after which the memory and the fault's state were what they
// were after the cycle before (0: not within MAX_CYCLES), from which on no
// cycle can find it.
struct Trial {
  uint32_t found = 0;
  uint8_t first_cycle = 0;
  uint8_t repeats_after = 0;
};
inline constexpr uint32_t MAX_CYCLES = 30;

// The memory of the share and the fault's state, as far as the next pass
// can see them.
inline uint64_t state_digest(const Region& r) {
  const auto* w = reinterpret_cast<const uint64_t*>(r.base());
  uint64_t h = FaultyWords::state_digest();
  for (uint32_t i = 0; i < r.bytes() / 8; ++i) h = (h ^ w[i]) * 0x100000001b3ull;
  return h;
}

// The default pass as the program runs it over a slot whose first share
// holds the fault: the data-bus test on the first word, the address-bus
// test over the region, then the pattern tests one after another in the
// dispatcher's order (the same as TEST_ALL, each test's result on its own),
// and again, as the next cycles do, until one finds the fault or the state
// repeats. The thorough mode's tests follow on the memory the passes left:
// the March and backgrounds tests, as the thorough pass runs them after the
// four, then the retention fill, pause and check with the value and its
// inverse, as the thorough cycle runs them over the pool.
inline Trial run_shipped(Region& r, const Instance& in, uint32_t columns, uint64_t pause_sweeps) {
  using namespace pattern_loops;
  using M = FaultyWords;
  const uintptr_t base = r.base();
  const uint32_t size = r.bytes();
  r.prepare(in);
  uint32_t found = 0;
  auto note = [&found](Column c, bool failed) { found |= failed ? bit(c) : 0; };
  note(DATA_BUS, data_bus<M>(base) != 0);
  note(ADDRESS_BUS, address_bus<M>(base, size) != 0);
  note(ARITHMETIC, pattern_tests<M>(base, size, TEST_ARITHMETIC) != 0);
  note(SPECIFIC, pattern_tests<M>(base, size, TEST_SPECIFIC) != 0);
  note(RANDOM, pattern_tests<M>(base, size, TEST_RANDOM) != 0);
  note(TABLE, pattern_tests<M>(base, size, TEST_TABLE) != 0);
  note(PASS, found != 0);
  Trial trial;
  if (columns & bit(CYCLES)) {
    trial.first_cycle = found & bit(PASS) ? 1 : 0;
    uint64_t before = state_digest(r);
    for (uint32_t k = 2; k <= MAX_CYCLES && trial.first_cycle == 0; ++k) {
      bool failed = data_bus<M>(base) != 0;
      failed |= address_bus<M>(base, size) != 0;
      failed |= pattern_tests<M>(base, size, TEST_ALL) != 0;
      if (failed) {
        trial.first_cycle = static_cast<uint8_t>(k);
        break;
      }
      const uint64_t after = state_digest(r);
      if (after == before) {
        trial.repeats_after = static_cast<uint8_t>(k);
        break;
      }
      before = after;
    }
  }
  if (columns & (bit(THOROUGH_MARCH) | bit(THOROUGH_BACKGROUNDS) | bit(THOROUGH_RETENTION) | bit(THOROUGH))) {
    note(THOROUGH_MARCH, pattern_tests<M>(base, size, TEST_MARCH) != 0);
    note(THOROUGH_BACKGROUNDS, pattern_tests<M>(base, size, TEST_BACKGROUNDS) != 0);
    bool retention = false;
    for (auto [fill, check] : {std::pair{TEST_RETENTION_FILL, TEST_RETENTION_CHECK},
                               std::pair{TEST_RETENTION_FILL_INVERSE, TEST_RETENTION_CHECK_INVERSE}}) {
      pattern_tests<M>(base, size, fill);
      M::pause(pause_sweeps * (size / 4));
      retention |= pattern_tests<M>(base, size, check) != 0;
    }
    note(THOROUGH_RETENTION, retention);
    note(THOROUGH, found & (bit(PASS) | bit(THOROUGH_MARCH) | bit(THOROUGH_BACKGROUNDS) | bit(THOROUGH_RETENTION)));
  }
  trial.found = found & columns;
  return trial;
}

inline bool run_reference(Column c, Region& r, const Instance& in, uint64_t seed, uint64_t pause_sweeps) {
  using namespace reference_algorithms;
  using M = FaultyWords;
  r.prepare(in);
  const Place p = r.place();
  switch (c) {
    case MARCH_C:
      return march_c_minus<M>(p.base, p.n);
    case MARCH_B:
      return march_b<M>(p.base, p.n);
    case HALVES:
      return halves_list<M>(p.base, p.n, seed);
    case MOVING_INVERSIONS:
      return moving_inversions<M>(p.base, p.n);
    case RETENTION:
      return retention<M>(p.base, p.n, [&] { M::pause(pause_sweeps * p.n); });
    case HAMMER:
      return hammer::hammer_pages<M>(r.pages().data(), r.pages().size(), 4096, [] { return true; }).failures != 0;
    case WORD_BY_WORD: {
      bool found = pattern_loops::data_bus<M>(p.base) != 0;
      found |= pattern_loops::address_bus<M>(p.base, r.bytes()) != 0;
      for (TestType t : {TEST_ARITHMETIC, TEST_SPECIFIC, TEST_RANDOM, TEST_TABLE})
        found |= word_by_word::dispatch<M>(p.base, r.bytes(), t) != 0;
      return found;
    }
    default:
      return false;
  }
}

inline constexpr Column REFERENCES[] = {MARCH_C, MARCH_B, HALVES, MOVING_INVERSIONS, RETENTION, HAMMER, WORD_BY_WORD};

// One trial: the columns that found the fault, of those asked for.
// The retention pauses last pause_sweeps (the program's, or another to
// measure what a pause of that length finds).
inline Trial run_trial(const FaultClass& c, uint64_t seed, Region& r, uint32_t columns,
                       uint64_t pause_sweeps = PAUSE_SWEEPS) {
  Rng rng{seed};
  const Instance in = draw(c, rng, r.place());
  r.layout(seed ^ 0x9a9e5);
  Trial trial = columns & SHIPPED ? run_shipped(r, in, columns, pause_sweeps) : Trial{};
  for (Column ref : REFERENCES)
    if (columns & bit(ref)) trial.found |= run_reference(ref, r, in, seed, pause_sweeps) ? bit(ref) : 0;
  return trial;
}

// Operations per word of each column's tests over a clean region (the
// retention pauses not counted).
inline std::vector<double> operations_per_word(Region& r) {
  std::vector<double> ops(COLUMNS, 0);
  const Instance clean{{}, 0};
  const double n = r.place().n;
  using namespace pattern_loops;
  using M = FaultyWords;
  const uintptr_t base = r.base();
  const uint32_t size = r.bytes();
  auto measure = [&](auto run) {
    r.prepare(clean);
    run();
    return static_cast<double>(M::accesses()) / n;
  };
  ops[DATA_BUS] = measure([&] { data_bus<M>(base); });
  ops[ADDRESS_BUS] = measure([&] { address_bus<M>(base, size); });
  ops[ARITHMETIC] = measure([&] { pattern_tests<M>(base, size, TEST_ARITHMETIC); });
  ops[SPECIFIC] = measure([&] { pattern_tests<M>(base, size, TEST_SPECIFIC); });
  ops[RANDOM] = measure([&] { pattern_tests<M>(base, size, TEST_RANDOM); });
  ops[TABLE] = measure([&] { pattern_tests<M>(base, size, TEST_TABLE); });
  for (Column c : {DATA_BUS, ADDRESS_BUS, ARITHMETIC, SPECIFIC, RANDOM, TABLE}) ops[PASS] += ops[c];
  ops[CYCLES] = ops[PASS];
  ops[THOROUGH_MARCH] = measure([&] { pattern_tests<M>(base, size, TEST_MARCH); });
  ops[THOROUGH_BACKGROUNDS] = measure([&] { pattern_tests<M>(base, size, TEST_BACKGROUNDS); });
  ops[THOROUGH_RETENTION] = measure([&] {
    for (TestType t :
         {TEST_RETENTION_FILL, TEST_RETENTION_CHECK, TEST_RETENTION_FILL_INVERSE, TEST_RETENTION_CHECK_INVERSE})
      pattern_tests<M>(base, size, t);
  });
  ops[THOROUGH] = ops[PASS] + ops[THOROUGH_MARCH] + ops[THOROUGH_BACKGROUNDS] + ops[THOROUGH_RETENTION];
  for (Column c : REFERENCES) {
    if (c == RETENTION) {
      ops[c] = measure([&] { run_reference(c, r, clean, 1, PAUSE_SWEEPS); }) - 2.0 * PAUSE_SWEEPS;
    } else {
      ops[c] = measure([&] { run_reference(c, r, clean, 1, PAUSE_SWEEPS); });
    }
  }
  return ops;
}

// Trials of many classes over threads, each with its own region and model.
// results[class][trial] holds what that trial found;
// trials[column] says how many trials of each class ran that column (the
// first trials[column] of every class).
struct Plan {
  uint64_t seed;
  uint32_t region_bytes = SHARE_BYTES;
  uint32_t trials[COLUMNS];
  unsigned threads;
  uint64_t pause_sweeps = PAUSE_SWEEPS;
};

inline std::vector<std::vector<Trial>> run_campaign(const std::vector<FaultClass>& classes, const Plan& plan) {
  uint32_t most = 0;
  for (uint32_t t : plan.trials) most = t > most ? t : most;
  std::vector<std::vector<Trial>> results(classes.size(), std::vector<Trial>(most));
  std::atomic<size_t> next{0};
  const size_t items = classes.size() * most;
  auto worker = [&] {
    Region r(plan.region_bytes);
    for (size_t i; (i = next.fetch_add(1)) < items;) {
      const uint32_t c = static_cast<uint32_t>(i % classes.size());
      const uint32_t t = static_cast<uint32_t>(i / classes.size());
      uint32_t columns = 0;
      for (uint32_t col = 0; col < COLUMNS; ++col)
        if (t < plan.trials[col]) columns |= 1u << col;
      results[c][t] = run_trial(classes[c], trial_seed(plan.seed, classes[c].name, t), r, columns, plan.pause_sweeps);
    }
    FaultyWords::clear();
    FaultyWords::unwatch();
    FaultyWords::set_timing(0, 0);
  };
  QuietReports quiet;
  std::vector<std::thread> pool;
  for (unsigned k = 1; k < plan.threads; ++k) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  return results;
}

}  // namespace fault_campaign
