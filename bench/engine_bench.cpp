// Speed of the memory test engine against the machine's limit.
//
// Every case runs in rounds, and every round also runs the machine's
// references (bench/memory_refs.h) over the same memory with the same
// number of threads on the same CPUs: the case first in even rounds, the
// references first in odd ones. A reference runs on persistent threads
// pinned to those CPUs (bench/bench_threads.h), and each kind's limit in a
// round is its fastest variant in that round. A case is rated against the
// references of the kinds of access it makes: its fills against the best
// fill, its check-and-invert sweeps against the best check-and-invert, its
// checks against the best read, the table test's block copies against the
// best copy of those blocks. limit = the time the references would take for
// the case's bytes; ratio = limit / the case's time in the same round (1:
// as fast as the best this machine does that access).
//
// GB/s counts memory traffic only: the bytes the tests read plus the bytes
// they write in the memory under test, the read for ownership of a plain
// store not counted; the table test's 2 MiB block copies, which stay
// within the caches, are not in it (their share of the limit is shown
// apart, and their time is in the case's).
//
//   build/host/bench/engine_bench                      # every case (a few minutes)
//   build/host/bench/engine_bench --filter='^pass'     # cases whose name matches
//   build/host/bench/engine_bench --list               # the cases' names
//   build/host/bench/engine_bench --pass=256:4         # one whole pass (bench/peers.py)
//   build/host/bench/engine_bench --cycle=40:36:8      # one cycle of the loop (bench/phone_bench.py)
//   options: --rounds=N, --cpus=LIST (default: the CPUs taskset allows), --json
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_buffer.h"
#include "bench_report.h"
#include "bench_threads.h"
#include "core/run_state.h"
#include "engine/failure_report.h"
#include "engine/pattern_instances.h"
#include "engine/pattern_loops.h"
#include "engine/pattern_registry.h"
#include "engine/ramcheck.h"
#include "engine/word_access.h"
#include "log/run_log.h"
#include "memory_refs.h"
#include "quiet_stdout.h"

namespace {

using bench::Clock;
using bench::median;
using bench::Row;
using refs::Kind;
using refs::KINDS;
constexpr size_t MIB = 1u << 20;

bench::Options options;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

template <class F>
double timed(F fn) {
  const auto t0 = Clock::now();
  fn();
  return seconds_since(t0);
}

// A crew thread's share of a region: equal, whole 256-byte steps, so every
// variant's loop covers all of it.
size_t crew_share(size_t region, uint32_t threads) { return region / threads / 256 * 256; }

// Bytes a case reads plus writes, by the kind of access that moves them.
struct Traffic {
  double bytes[KINDS] = {};
  double& operator[](Kind k) { return bytes[static_cast<int>(k)]; }
  double operator[](Kind k) const { return bytes[static_cast<int>(k)]; }
  Traffic& operator+=(const Traffic& o) {
    for (int k = 0; k < KINDS; ++k) bytes[k] += o.bytes[k];
    return *this;
  }
  Traffic operator*(double f) const {
    Traffic t = *this;
    for (double& b : t.bytes) b *= f;
    return t;
  }
  // Memory traffic: everything but the in-cache block copies.
  double memory() const { return total() - (*this)[Kind::BLOCK_COPY]; }
  double total() const {
    double s = 0;
    for (double b : bytes) s += b;
    return s;
  }
};

// One word test over `bytes`: fill, check and invert, check.
Traffic word_test_traffic(size_t bytes) {
  const double words = static_cast<double>(bytes / 4 * 4);
  Traffic t;
  t[Kind::FILL] = words;
  t[Kind::RMW] = 2 * words;
  t[Kind::READ] = words;
  return t;
}

// One table test: per table, the table written and read back for its CRC,
// then its copies of 2 MiB with 1024 words compared on both sides.
Traffic table_traffic() {
  constexpr double TABLE = 4096;
  constexpr double COPIES = refs::TABLE_COPIES / 2;  // per table
  Traffic t;
  t[Kind::FILL] = 2 * TABLE;
  t[Kind::READ] = 2 * (TABLE + COPIES * 2 * TABLE);
  t[Kind::BLOCK_COPY] = refs::BLOCK_COPY_TRAFFIC;
  return t;
}

Traffic share_traffic(size_t share) {
  Traffic t;
  for (int test = 0; test < 3; ++test) t += word_test_traffic(share);
  if (share >= pattern_loops::TABLE_TEST_BYTES) t += table_traffic();
  return t;
}

// A pass over a region, shared out as the driver does.
Traffic pass_traffic(size_t region, uint32_t workers) {
  const size_t share = region / workers / 64 * 64;
  Traffic t;
  for (uint32_t k = 0; k + 1 < workers; ++k) t += share_traffic(share);
  t += share_traffic(region - (workers - 1) * share);
  return t;
}

// The references' speeds of one round, GB/s: the best of each kind and
// which variant it was.
struct Limits {
  double best[KINDS] = {};
  int winner[KINDS] = {-1, -1, -1, -1, -1};
  double seconds(const Traffic& t) const {
    double s = 0;
    for (int k = 0; k < KINDS; ++k)
      if (t.bytes[k] > 0) s += t.bytes[k] / (best[k] * 1e9);
    return s;
  }
};

// Every variant's speed in every round, per "MiB x threads", for the
// references table at the end.
std::map<std::string, std::vector<std::vector<double>>> reference_log;

bool wanted(const Traffic& t, Kind k) { return t[k] > 0; }

// One round of the references of t's kinds over a region; the variants'
// order turns with the round. A variant that takes less than
// REPEAT_SECONDS runs again, up to MAX_REPEATS times, and counts its
// fastest: an operation of a fraction of a millisecond (a slot's share in
// the caches) is otherwise as long as the wait for one busy CPU.
constexpr double REPEAT_SECONDS = 0.01;
constexpr int MAX_REPEATS = 5;
Limits measure_limits(unsigned char* p, size_t region, uint32_t threads, const Traffic& t, int round,
                      const std::string& log_key) {
  bench::Crew& crew = bench::crew(threads);
  const size_t share = crew_share(region, threads);
  auto& log = reference_log[log_key];
  log.resize(refs::VARIANT_COUNT);
  Limits l;
  for (int i = 0; i < refs::VARIANT_COUNT; ++i) {
    const int v = (i + round) % refs::VARIANT_COUNT;
    const refs::Variant& var = refs::VARIANTS[v];
    if (!wanted(t, var.kind) || !var.available()) continue;
    if (var.kind == Kind::BLOCK_COPY && share < pattern_loops::TABLE_TEST_BYTES) continue;
    double s = 1e30, spent = 0;
    for (int rep = 0; rep < MAX_REPEATS && spent < REPEAT_SECONDS; ++rep) {
      const double took = crew.run([&](uint32_t k) { var.body(p + k * share, share, 0x33333333u + k); });
      s = std::min(s, took);
      spent += took;
    }
    const double gbps = refs::share_traffic(var.kind, share) * threads / s / 1e9;
    log[v].push_back(gbps);
    const int kind = static_cast<int>(var.kind);
    if (gbps > l.best[kind]) {
      l.best[kind] = gbps;
      l.winner[kind] = v;
    }
  }
  return l;
}

// What a rated case collects round by round.
struct Rounds {
  bool copies_counted = false;  // GB/s with the block copies (the table test alone)
  std::vector<double> gbps, limit_gbps, ratio, copy_share;
  std::vector<int> winners[KINDS];
  std::vector<double> best[KINDS];

  void add(const Traffic& t, double seconds, double limit_seconds, const std::vector<Limits>& limits) {
    const double counted = copies_counted ? t.total() : t.memory();
    gbps.push_back(counted / seconds / 1e9);
    limit_gbps.push_back(counted / limit_seconds / 1e9);
    ratio.push_back(limit_seconds / seconds);
    double copy_s = 0;
    for (const Limits& l : limits) {
      Traffic only;
      only[Kind::BLOCK_COPY] = t[Kind::BLOCK_COPY] / static_cast<double>(limits.size());
      copy_s += l.seconds(only);
    }
    copy_share.push_back(copy_s / limit_seconds);
    for (int k = 0; k < KINDS; ++k)
      if (limits.front().winner[k] >= 0) {
        winners[k].push_back(limits.front().winner[k]);
        best[k].push_back(limits.front().best[k]);
      }
  }

  // "fill stream32 28.1, read loads32 30.2": each kind's most frequent
  // winner and the median of its best speed, GB/s.
  std::string against(const Traffic& t) const {
    std::string s;
    for (int k = 0; k < KINDS; ++k) {
      if (!wanted(t, static_cast<Kind>(k)) || winners[k].empty()) continue;
      std::map<int, int> count;
      for (int w : winners[k]) ++count[w];
      const int top =
          std::max_element(count.begin(), count.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
      s += (s.empty() ? "" : ", ") + std::string(refs::KIND_NAMES[k]) + " " + refs::VARIANTS[top].name + " " +
           bench::format("%.1f", median(best[k]));
    }
    return s;
  }

  Row row(const std::string& name, uint32_t threads, const Traffic& t) const {
    Row r;
    r.name = name;
    r.threads = threads;
    r.unit = "GB/s";
    r.value = gbps;
    r.ratio = ratio;
    r.to = "limit " + bench::format("%.1f", median(limit_gbps)) + " GB/s (" + against(t) + ")";
    if (copies_counted)
      r.note = "GB/s with the block copies";
    else if (t[Kind::BLOCK_COPY] > 0)
      r.note = "block copies " + bench::format("%.2f", median(copy_share)) + " of the limit";
    r.series = {{"limit_GBps", limit_gbps}, {"block_copy_share", copy_share}};
    r.numbers = {{"memory_bytes", t.memory()}, {"block_copy_bytes", t[Kind::BLOCK_COPY]}};
    return r;
  }
};

int rounds_for(size_t mib) {
  if (options.rounds > 0) return options.rounds;
  return mib >= 2048 ? 7 : mib >= 256 ? 9 : 25;
}

std::string size_key(size_t region, uint32_t threads) {
  return bench::format("%.0f", static_cast<double>(region) / MIB) + " MiB x" + std::to_string(threads);
}

// A case over one region against its references; run_case(round) does the
// case's work and returns its seconds.
Row rated(const std::string& name, unsigned char* p, size_t region, uint32_t threads, const Traffic& t,
          const std::function<double(int)>& run_case, bool copies_counted = false) {
  Rounds rounds;
  rounds.copies_counted = copies_counted;
  const int n = rounds_for(region / MIB);
  for (int round = 0; round < n; ++round) {
    Limits l;
    const bool case_first = round % 2 == 0;
    if (!case_first) l = measure_limits(p, region, threads, t, round, size_key(region, threads));
    const double s = run_case(round);
    if (case_first) l = measure_limits(p, region, threads, t, round, size_key(region, threads));
    rounds.add(t, s, l.seconds(t), {l});
  }
  return rounds.row(name, threads, t);
}

// Each pass stands for a run of its own: the log's per-run limit would
// otherwise stop its failure lines after the first few stuck-bit passes.
int32_t one_pass(unsigned char* slot, size_t bytes) {
  QuietStdout quiet;
  log_start_run();
  return memmain(static_cast<uint32_t>(bytes), slot, 1, TEST_ALL);
}

void use_workers(uint32_t workers) {
  num_cores = workers;
  cycle_memcount = 0;  // no slot announcements
  pass_hooks = SHIPPED_PASS_HOOKS;
  pass_hooks.start_worker = bench::pinned_start_worker;
}

// --- The engine's sweeps, one kind of access at a time ---------------------

// The specific-value test's three sweeps (pattern_loops::sweep, compiled
// here as the engine compiles it): a fill, a check and invert, a check.
enum class Sweep { FILL, CHECK_INVERT, CHECK };
constexpr uint32_t SWEEP_VALUE = pattern_loops::SPECIFIC_VALUE;

void engine_sweep(Sweep s, unsigned char* p, size_t bytes) {
  using pattern_loops::sweep;
  pattern_loops::BoundedReports reports{pattern_loops::LABEL_SPECIFIC};
  const auto a = reinterpret_cast<uintptr_t>(p);
  const auto n = static_cast<uint32_t>(bytes);
  switch (s) {
    case Sweep::FILL:
      sweep<AlignedWords, false, true>(reports, a, n, 0, WordFailure::FILL, SWEEP_VALUE);
      break;
    case Sweep::CHECK_INVERT:
      sweep<AlignedWords, true, true>(reports, a, n, SWEEP_VALUE, WordFailure::FILL, ~SWEEP_VALUE);
      break;
    case Sweep::CHECK:
      sweep<AlignedWords, true, false>(reports, a, n, SWEEP_VALUE, WordFailure::INVERT_FILL, 0);
      break;
  }
  reports.finish();
  if (reports.failures != 0) abort();  // the memory held what the sweep expects
}

Row sweep_case(const std::string& name, Sweep s, size_t mib, uint32_t threads) {
  const size_t region = mib * MIB;
  bench::Buffer buffer(region);
  unsigned char* p = buffer.data();
  const size_t share = crew_share(region, threads);
  const Kind kind = s == Sweep::FILL ? Kind::FILL : s == Sweep::CHECK ? Kind::READ : Kind::RMW;
  Traffic t;
  t[kind] = refs::share_traffic(kind, share) * threads;
  bench::Crew& crew = bench::crew(threads);
  return rated(name, p, region, threads, t, [&](int) {
    // Untimed: the value the check expects (the references overwrite it).
    if (s != Sweep::FILL) crew.run([&](uint32_t k) { memset(p + k * share, SWEEP_VALUE & 0xff, share); });
    return crew.run([&](uint32_t k) { engine_sweep(s, p + k * share, share); });
  });
}

// --- Each pattern test alone, on the crew -----------------------------------

enum class PatternTest { ARITHMETIC, SPECIFIC, RANDOM, TABLE };

bool run_test(PatternTest test, unsigned char* p, size_t bytes) {
  const auto n = static_cast<uint32_t>(bytes);
  switch (test) {
    case PatternTest::ARITHMETIC:
      return ddr_arithmatic_sequence_test(p, n) == nullptr;
    case PatternTest::SPECIFIC:
      return ddr_specific_value_test(p, n, pattern_loops::SPECIFIC_VALUE) == nullptr;
    case PatternTest::RANDOM:
      return ddr_random_value_test(p, n, pattern_loops::RANDOM_SEED) == nullptr;
    case PatternTest::TABLE:
      return ddr_table_value_test(p) == 0;
  }
  return false;
}

Row test_case(const std::string& name, PatternTest test, size_t region, uint32_t threads) {
  bench::Buffer buffer(region);
  unsigned char* p = buffer.data();
  const size_t share = crew_share(region, threads);
  const Traffic t = (test == PatternTest::TABLE ? table_traffic() : word_test_traffic(share)) * threads;
  bench::Crew& crew = bench::crew(threads);
  return rated(
      name, p, region, threads, t,
      [&](int) {
        return crew.run([&](uint32_t k) {
          if (!run_test(test, p + k * share, share)) abort();
        });
      },
      test == PatternTest::TABLE);
}

// --- Whole passes and cycles --------------------------------------------------

Row pass_case(size_t mib, uint32_t workers) {
  const size_t region = mib * MIB;
  bench::Buffer buffer(region);
  use_workers(workers);
  return rated("pass " + std::to_string(mib) + "MiB", buffer.data(), region, workers, pass_traffic(region, workers),
               [&](int) {
                 return timed([&] {
                   if (one_pass(buffer.data(), region) != 0) abort();
                 });
               });
}

// Slots as the program allocates them: calloc'd, so each loses its first
// 64 KiB to the alignment.
class SlotPool {
 public:
  SlotPool(uint32_t slots, size_t bytes) : bytes_(bytes) {
    for (uint32_t i = 0; i < slots; ++i) {
      slots_.push_back(static_cast<unsigned char*>(calloc(bytes, 1)));
      if (slots_.back() == nullptr) abort();
      memset(slots_.back(), 0x5a, bytes);
    }
  }
  ~SlotPool() {
    for (unsigned char* slot : slots_) free(slot);
  }
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  // Every slot's pass, as one cycle of the program's loop.
  bool cycle() const {
    bool clean = true;
    for (unsigned char* slot : slots_) clean = one_pass(slot, bytes_) == 0 && clean;
    return clean;
  }
  // Slot i's tested region: from its first 64 KiB boundary, 64 KiB short.
  unsigned char* region(size_t i) const {
    return reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(slots_[i]) + 65535) & ~uintptr_t{65535});
  }
  size_t region_bytes() const { return bytes_ - 65536; }
  size_t size() const { return slots_.size(); }

 private:
  size_t bytes_;
  std::vector<unsigned char*> slots_;
};

// One cycle of the program's loop over `slots` slots of MiB, against two
// limits in each round. The slots' limit: the references slot by slot over
// each slot's region (a slot's pass is as much within the caches as a
// reference over that slot is; each variant at its fastest of a few runs,
// as in the caches). The memory's limit: the references over one buffer as
// large as the slots together, which no cache holds. Per GiB of slots
// tested, and the cycle's traffic, for bench/phone_bench.py.
Row cycle_case(uint32_t slots, size_t mib, uint32_t workers) {
  const SlotPool pool(slots, mib * MIB);
  use_workers(workers);
  const Traffic per_slot = pass_traffic(pool.region_bytes(), workers);
  const Traffic t = per_slot * slots;
  const size_t pool_bytes = slots * pool.region_bytes();
  const bench::Buffer whole(pool_bytes);
  const Traffic whole_traffic = pass_traffic(pool.region_bytes(), workers) * slots;
  const double gib = static_cast<double>(pool_bytes) / (1u << 30);
  const std::string key = std::to_string(mib) + " MiB slots x" + std::to_string(workers);
  Rounds rounds;
  std::vector<double> ms_per_gib, memory_limit_gbps, memory_ratio;
  const int n = options.rounds > 0 ? options.rounds : 9;
  for (int round = 0; round < n; ++round) {
    std::vector<Limits> limits;
    double limit_s = 0, memory_s = 0;
    auto references = [&] {
      for (size_t i = 0; i < pool.size(); ++i) {
        limits.push_back(measure_limits(pool.region(i), pool.region_bytes(), workers, per_slot, round, key));
        limit_s += limits.back().seconds(per_slot);
      }
      memory_s = measure_limits(whole.data(), pool_bytes, workers, whole_traffic, round, size_key(pool_bytes, workers))
                     .seconds(whole_traffic);
    };
    const bool cycle_first = round % 2 == 0;
    if (!cycle_first) references();
    const double s = timed([&] {
      if (!pool.cycle()) abort();
    });
    if (cycle_first) references();
    rounds.add(t, s, limit_s, limits);
    ms_per_gib.push_back(s * 1e3 / gib);
    memory_limit_gbps.push_back(t.memory() / memory_s / 1e9);
    memory_ratio.push_back(memory_s / s);
  }
  Row r = rounds.row("cycle " + std::to_string(slots) + "x" + std::to_string(mib) + "MiB", workers, t);
  r.to = "the slots' " + r.to;
  r.note = bench::spread_text(ms_per_gib, "%.0f") + " ms per GiB of slots (" + bench::format("%.2f", gib) +
           " GiB); the memory's limit " + bench::format("%.1f", median(memory_limit_gbps)) + " GB/s, ratio " +
           bench::spread_text(memory_ratio, "%.2f") + (r.note.empty() ? "" : "; " + r.note);
  r.series.push_back({"ms_per_GiB", ms_per_gib});
  r.series.push_back({"memory_limit_GBps", memory_limit_gbps});
  r.series.push_back({"memory_ratio", memory_ratio});
  r.numbers.push_back({"GiB_tested", gib});
  return r;
}

// --- A pass through a stuck data line ----------------------------------------

// Memory with data line 0 stuck at 1 (while `stuck`): a check of every
// word whose expected value has bit 0 clear fails.
struct StuckBitWords {
  static inline bool stuck = false;
  static uint32_t load(uintptr_t a) { return AlignedWords::load(a) | (stuck ? 1u : 0u); }
  static void store(uintptr_t a, uint32_t v) { AlignedWords::store(a, v); }
  static Block load_block(uintptr_t a) { return AlignedWords::load_block(a) | (stuck ? 1u : 0u); }
  static void store_block(uintptr_t a, Block b) { AlignedWords::store_block(a, b); }
  static void copy(uintptr_t dst, uintptr_t src, size_t bytes) { AlignedWords::copy(dst, src, bytes); }
};
uint32_t stuck_data_bus(void* w) { return pattern_loops::data_bus<StuckBitWords>(reinterpret_cast<uintptr_t>(w)); }
void* stuck_address_bus(void* s, uint32_t size) {
  return reinterpret_cast<void*>(pattern_loops::address_bus<StuckBitWords>(reinterpret_cast<uintptr_t>(s), size));
}
int stuck_pattern_tests(const char*, void* s, uint32_t size, TestType type) {
  return pattern_loops::pattern_tests<StuckBitWords>(reinterpret_cast<uintptr_t>(s), size, type);
}

// A whole pass over a slot whose every word has a stuck bit, against a clean
// pass of the same code over the same slot in the same round: the failure
// reports are bounded, so the pass takes about as long (ratio) and writes a
// few hundred lines (bytes of log per pass) instead of one per failing word.
Row stuck_bit_case(size_t mib, uint32_t workers) {
  const size_t bytes = mib * MIB;
  bench::Buffer buffer(bytes);
  use_workers(workers);
  if (pagemap_fd < 0) pagemap_open();  // reports look their words up, as on the phone
  FILE* saved_log = log_file;
  log_file = tmpfile();
  pass_hooks = {stuck_data_bus, stuck_address_bus, stuck_pattern_tests, bench::pinned_start_worker};
  std::vector<double> clean_ms, stuck_ms, ratio;
  long log_bytes = 0;
  const int n = rounds_for(mib);
  for (int round = 0; round < n; ++round) {
    double s[2];  // clean, stuck
    for (int i = 0; i < 2; ++i) {
      const bool stuck = (i == 0) == (round % 2 == 1);  // alternate which goes first
      StuckBitWords::stuck = stuck;
      const long before = ftell(log_file);
      s[stuck] = timed([&] {
        if (one_pass(buffer.data(), bytes) != (stuck ? -1 : 0)) abort();
      });
      if (stuck) log_bytes = ftell(log_file) - before;
    }
    clean_ms.push_back(s[0] * 1e3);
    stuck_ms.push_back(s[1] * 1e3);
    ratio.push_back(s[1] / s[0]);
  }
  StuckBitWords::stuck = false;
  use_workers(workers);
  fclose(log_file);
  log_file = saved_log;
  Row r;
  r.name = "stuck bit " + std::to_string(mib) + "MiB";
  r.threads = workers;
  r.unit = "ms";
  r.value = stuck_ms;
  r.ratio = ratio;
  r.to = "a clean pass, " + bench::spread_text(clean_ms, "%.1f") + " ms";
  r.note = std::to_string(log_bytes) + " bytes of log per pass";
  r.series = {{"clean_ms", clean_ms}};
  r.numbers = {{"log_bytes", static_cast<double>(log_bytes)}};
  return r;
}

// --- The cases ------------------------------------------------------------------

std::string x(uint32_t threads) { return " x" + std::to_string(threads); }

std::vector<bench::Case> default_cases() {
  std::vector<bench::Case> cases;
  constexpr uint32_t THREADS[] = {1, 2, 4, 8};
  for (size_t mib : {256, 2048})
    for (uint32_t t : THREADS)
      for (auto [s, what] :
           {std::pair{Sweep::FILL, "fill"}, {Sweep::CHECK_INVERT, "check-invert"}, {Sweep::CHECK, "check"}}) {
        const std::string name = std::string("sweep ") + what + " " + std::to_string(mib) + "MiB";
        cases.push_back({name + x(t), [=] { return sweep_case(name, s, mib, t); }});
      }
  // Each word test on one share of a 36 MiB slot with 8 workers (within
  // the caches), and on 256 MiB with one thread and with 8.
  for (auto [kib, t] : {std::pair<size_t, uint32_t>{4608, 1}, {262144, 1}, {262144, 8}})
    for (auto [test, what] : {std::pair{PatternTest::ARITHMETIC, "arithmetic"},
                              {PatternTest::SPECIFIC, "specific"},
                              {PatternTest::RANDOM, "random"}}) {
      const std::string size = kib % 1024 ? std::to_string(kib) + "KiB" : std::to_string(kib / 1024) + "MiB";
      const std::string name = std::string("test ") + what + " " + size;
      cases.push_back({name + x(t), [=] { return test_case(name, test, kib * 1024, t); }});
    }
  // The table test touches 4 MiB of each share: 8 MiB shares.
  for (uint32_t t : {1u, 8u}) {
    const std::string name = "test table " + std::to_string(8 * t) + "MiB";
    cases.push_back({name + x(t), [=] { return test_case(name, PatternTest::TABLE, 8 * t * MIB, t); }});
  }
  cases.push_back({"pass 36MiB x8", [] { return pass_case(36, 8); }});
  for (size_t mib : {256, 2048})
    for (uint32_t t : THREADS)
      cases.push_back({"pass " + std::to_string(mib) + "MiB" + x(t), [=] { return pass_case(mib, t); }});
  cases.push_back({"cycle 40x36MiB x8", [] { return cycle_case(40, 36, 8); }});
  cases.push_back({"stuck bit 36MiB x8", [] { return stuck_bit_case(36, 8); }});
  return cases;
}

// --pass=MiB:WORKERS and --cycle=SLOTS:MiB:WORKERS: those cases instead of
// the built-in ones.
bool case_option(const char* arg, std::vector<bench::Case>& cases) {
  unsigned mib = 0, workers = 0, slots = 0;
  if (sscanf(arg, "--pass=%u:%u", &mib, &workers) == 2 && mib > 0 && mib < 4096 && workers >= 1 &&
      workers <= MAX_WORKERS) {
    cases.push_back({"pass " + std::to_string(mib) + "MiB" + x(workers), [=] { return pass_case(mib, workers); }});
    return true;
  }
  if (sscanf(arg, "--cycle=%u:%u:%u", &slots, &mib, &workers) == 3 && slots > 0 && mib > 4 && mib < 4096 &&
      workers >= 1 && workers <= MAX_WORKERS) {
    cases.push_back({"cycle " + std::to_string(slots) + "x" + std::to_string(mib) + "MiB" + x(workers),
                     [=] { return cycle_case(slots, mib, workers); }});
    return true;
  }
  return false;
}

void print_references(FILE* out) {
  fprintf(out,
          "\nReferences, GB/s of traffic, each variant's median over the rounds at that size (a round's "
          "limit of a kind is its fastest variant in that round):\n");
  for (const auto& [key, log] : reference_log) {
    std::string line;
    int kind = -1;
    for (int v = 0; v < refs::VARIANT_COUNT; ++v) {
      if (log[v].empty()) continue;
      const int k = static_cast<int>(refs::VARIANTS[v].kind);
      line += k == kind ? ", " : std::string(kind < 0 ? "" : "; ") + refs::KIND_NAMES[k] + ": ";
      kind = k;
      line += std::string(refs::VARIANTS[v].name) + " " + bench::format("%.1f", median(log[v]));
    }
    fprintf(out, "  %-20s %s\n", key.c_str(), line.c_str());
  }
}

std::string references_json() {
  std::string s = "[";
  bool first = true;
  for (const auto& [key, log] : reference_log)
    for (int v = 0; v < refs::VARIANT_COUNT; ++v) {
      if (log[v].empty()) continue;
      s += std::string(first ? "" : ", ") + "{\"at\": " + bench::json_string(key) +
           ", \"kind\": " + bench::json_string(refs::KIND_NAMES[static_cast<int>(refs::VARIANTS[v].kind)]) +
           ", \"variant\": " + bench::json_string(refs::VARIANTS[v].name) +
           ", \"GBps\": " + bench::json_numbers(log[v]) + "}";
      first = false;
    }
  return s + "]";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<bench::Case> cases;
  if (!bench::parse_options(argc, argv, options, [&](const char* a) { return case_option(a, cases); })) {
    fprintf(stderr,
            "usage: engine_bench [--filter=REGEX] [--list] [--pass=MiB:WORKERS] [--cycle=SLOTS:MiB:WORKERS]\n"
            "                    [--rounds=N] [--cpus=LIST] [--json]\n");
    return 2;
  }
  if (cases.empty()) cases = default_cases();
  return bench::run_cases("engine_bench", cases, options, print_references,
                          [] { return ",\n \"references\": " + references_json(); });
}
