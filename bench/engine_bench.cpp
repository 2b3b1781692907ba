// Speed of the memory test engine against the machine's limit.
//
// Every case runs in rounds, and every round also runs the machine's own
// references over the same buffer with the same number of threads, before
// the case in one round and after it in the next: memset (write), memcpy
// (copy: each byte read and written), a read of every byte, and memcpy of
// the table test's 2 MiB blocks to where the test copies them. The limit
// for a round is the time those references would take for the case's
// traffic (the bytes the algorithm reads plus the bytes it writes): its
// plain writes at memset's speed, its read-then-write passes at memcpy's,
// its reads at the read's, the table test's copies at the block copy's.
// ratio = that time / the case's time in the same round, so 1 means the
// engine moves its bytes as fast as the C library moves its own. Rows carry
// the medians and the ratio's spread; a summary with min / median / max
// over the rounds goes to standard error at the end.
//
//   build/host/bench/engine_bench                          # all cases
//   build/host/bench/engine_bench --benchmark_filter=pass  # whole passes only
//   build/host/bench/engine_bench --pass=512:4             # one whole pass (bench/peers.py)
//   build/host/bench/engine_bench --cycle=10:36:8          # one cycle of the loop (bench/phone_bench.py)
//   build/host/bench/engine_bench --benchmark_format=json
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/run_state.h"
#include "engine/failure_report.h"
#include "engine/pattern_instances.h"
#include "engine/pattern_loops.h"
#include "engine/pattern_registry.h"
#include "engine/ramcheck.h"
#include "engine/word_access.h"
#include "log/run_log.h"
#include "quiet_stdout.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t MIB = 1u << 20;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Test memory for one case, 64 KiB-aligned (so a pass tests all of it),
// every page touched before the first round.
class Buffer {
 public:
  explicit Buffer(size_t bytes) : bytes_(bytes + 65536) {
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) abort();
    map_ = static_cast<unsigned char*>(p);
    data_ = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(p) + 65535) & ~uintptr_t{65535});
    memset(data_, 0x5a, bytes);
  }
  ~Buffer() { munmap(map_, bytes_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  unsigned char* data() const { return data_; }

 private:
  size_t bytes_;
  unsigned char* map_;
  unsigned char* data_;
};

// Runs fn(k) for k = 0 ... threads - 1 on fresh threads, as a pass does.
template <class F>
void parallel(uint32_t threads, F fn) {
  std::vector<std::thread> pool;
  for (uint32_t k = 0; k < threads; ++k) pool.emplace_back(fn, k);
  for (auto& t : pool) t.join();
}

template <class F>
double timed(F fn) {
  const auto t0 = Clock::now();
  fn();
  return seconds_since(t0);
}

void read_all(const unsigned char* p, size_t bytes) {
  Block a{}, b{}, c{}, d{};
  size_t i = 0;
  for (; i + 4 * BLOCK_BYTES <= bytes; i += 4 * BLOCK_BYTES) {
    a ^= *reinterpret_cast<const Block*>(p + i);
    b ^= *reinterpret_cast<const Block*>(p + i + BLOCK_BYTES);
    c ^= *reinterpret_cast<const Block*>(p + i + 2 * BLOCK_BYTES);
    d ^= *reinterpret_cast<const Block*>(p + i + 3 * BLOCK_BYTES);
  }
  Block all = a ^ b ^ c ^ d;
  benchmark::DoNotOptimize(all);
}

// The machine's speeds in GB/s over one buffer with `threads` threads,
// each on its own share: memset, memcpy, a read of every byte, and memcpy of
// the table test's 2 MiB blocks to the same places as the test copies them
// (twelve times over the same 4 MiB, so mostly within the caches).
struct Rates {
  double write, copy, read, block_copy;
};

Rates measure_rates(unsigned char* p, size_t bytes, uint32_t threads) {
  using pattern_loops::COPY_BLOCK;
  const size_t share = bytes / threads / 64 * 64;
  const double gb = static_cast<double>(share * threads) / 1e9;
  Rates r;
  r.write = gb / timed([&] { parallel(threads, [&](uint32_t k) { memset(p + k * share, 0x33 + k, share); }); });
  // Half of each share onto its other half: bytes read + written = share.
  r.copy = gb / timed([&] {
             parallel(threads, [&](uint32_t k) { memcpy(p + k * share + share / 2, p + k * share, share / 2); });
           });
  r.read = gb / timed([&] { parallel(threads, [&](uint32_t k) { read_all(p + k * share, share); }); });
  r.block_copy = r.copy;
  if (share >= pattern_loops::TABLE_TEST_BYTES) {
    constexpr int COPIES = 12;
    r.block_copy = threads * COPIES * 2.0 * COPY_BLOCK / 1e9 / timed([&] {
                     parallel(threads, [&](uint32_t k) {
                       for (int c = 0; c < COPIES; ++c)
                         memcpy(p + k * share + COPY_BLOCK + 8 * (1 + c % 4), p + k * share, COPY_BLOCK);
                     });
                   });
  }
  return r;
}

// Bytes an algorithm moves, by the reference that moves them fastest.
struct Traffic {
  double write = 0, copy = 0, read = 0, block_copy = 0;
  double total() const { return write + copy + read + block_copy; }
  Traffic& operator+=(const Traffic& o) {
    write += o.write;
    copy += o.copy;
    read += o.read;
    block_copy += o.block_copy;
    return *this;
  }
};

double limit_seconds(const Traffic& t, const Rates& r) {
  return (t.write / r.write + t.copy / r.copy + t.read / r.read + t.block_copy / r.block_copy) / 1e9;
}

// One word test over `bytes`: fill, check and invert, check.
Traffic word_test_traffic(size_t bytes) {
  const double words = static_cast<double>(bytes / 4 * 4);
  return {words, 2 * words, words, 0};
}

// One table test: per table, the table written and read back for its CRC,
// then twelve copies of 2 MiB with 1024 words compared on both sides.
Traffic table_traffic() {
  constexpr double TABLE = 4096;
  const double copies = 12;
  return {2 * TABLE, 0, 2 * (TABLE + copies * 2 * TABLE), 2 * copies * 2.0 * pattern_loops::COPY_BLOCK};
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

struct Spread {
  double min, median, max;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

// Lines of the summary printed after the run.
std::vector<std::string> summary;

std::string format_spread(const Spread& s, const char* fmt) {
  char buf[128];
  const std::string f = std::string(fmt) + " / " + fmt + " / " + fmt;
  snprintf(buf, sizeof buf, f.c_str(), s.min, s.median, s.max);
  return buf;
}

void add_summary(const std::string& what, const std::vector<double>& gbps, const std::vector<double>& limit_gbps,
                 const std::vector<double>& ratio) {
  summary.push_back(what + ": " + format_spread(spread(gbps), "%.1f") + " GB/s, limit " +
                    format_spread(spread(limit_gbps), "%.1f") + " GB/s, ratio " + format_spread(spread(ratio), "%.2f"));
}

// The rows' counters: the median, and the ratio's spread.
void set_counters(benchmark::State& state, const std::vector<double>& gbps, const std::vector<double>& limit_gbps,
                  const std::vector<double>& ratio) {
  const Spread r = spread(ratio);
  state.counters["GBps"] = spread(gbps).median;
  state.counters["limit_GBps"] = spread(limit_gbps).median;
  state.counters["ratio_min"] = r.min;
  state.counters["ratio_med"] = r.median;
  state.counters["ratio_max"] = r.max;
}

// Each pass stands for a run of its own: the log's per-run limit would
// otherwise stop its failure lines after the first few stuck-bit passes.
int32_t one_pass(unsigned char* slot, size_t bytes) {
  QuietStdout quiet;
  log_start_run();
  return memmain(static_cast<uint32_t>(bytes), slot, 1, TEST_ALL);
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

  // Every slot's pass, as one cycle of the program's loop; false when one failed.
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

// Runs the rounds of a case against the references: the case first in even
// rounds, the references first in odd ones.
template <class Case>
void against_limit(benchmark::State& state, const std::string& what, unsigned char* p, size_t bytes, uint32_t threads,
                   const Traffic& traffic, Case run_case) {
  std::vector<double> gbps, limit_gbps, ratio, write, copy, read, block_copy;
  for (auto _ : state) {
    const bool case_first = gbps.size() % 2 == 0;
    Rates rates{};
    if (!case_first) rates = measure_rates(p, bytes, threads);
    const double s = timed([&] {
      if (!run_case()) state.SkipWithError("the case reported a failure");
    });
    if (case_first) rates = measure_rates(p, bytes, threads);
    state.SetIterationTime(s);
    const double limit = limit_seconds(traffic, rates);
    gbps.push_back(traffic.total() / s / 1e9);
    limit_gbps.push_back(traffic.total() / limit / 1e9);
    ratio.push_back(limit / s);
    write.push_back(rates.write);
    copy.push_back(rates.copy);
    read.push_back(rates.read);
    block_copy.push_back(rates.block_copy);
  }
  set_counters(state, gbps, limit_gbps, ratio);
  state.counters["memset_GBps"] = spread(write).median;
  state.counters["memcpy_GBps"] = spread(copy).median;
  state.counters["read_GBps"] = spread(read).median;
  state.counters["block_copy_GBps"] = spread(block_copy).median;
  add_summary(what, gbps, limit_gbps, ratio);
}

std::string pass_name(size_t mib, uint32_t workers) {
  return "pass " + std::to_string(mib) + " MiB, " + std::to_string(workers) + (workers == 1 ? " worker" : " workers");
}

// A whole pass over a region of MiB with `workers` workers.
void BM_pass(benchmark::State& state) {
  const size_t mib = static_cast<size_t>(state.range(0));
  const uint32_t workers = static_cast<uint32_t>(state.range(1));
  const size_t bytes = mib * MIB;
  Buffer buffer(bytes);
  num_cores = workers;
  cycle_memcount = 0;  // no slot announcements
  against_limit(state, pass_name(mib, workers), buffer.data(), bytes, workers, pass_traffic(bytes, workers),
                [&] { return one_pass(buffer.data(), bytes) == 0; });
}

int rounds_for(size_t mib) { return mib >= 2048 ? 7 : mib >= 256 ? 9 : 25; }

void pass_case(size_t mib, uint32_t workers) {
  benchmark::RegisterBenchmark("BM_pass", BM_pass)
      ->ArgNames({"MiB", "workers"})
      ->Args({static_cast<int64_t>(mib), workers})
      ->Iterations(rounds_for(mib))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

enum PatternTest { ARITHMETIC, SPECIFIC, RANDOM, TABLE };
const char* const PATTERN_NAMES[] = {"arithmetic", "specific value", "random value", "table"};

// Each pattern test alone on one thread.
void BM_pattern_test(benchmark::State& state) {
  const auto test = static_cast<PatternTest>(state.range(0));
  const size_t bytes = static_cast<size_t>(state.range(1)) * 1024;
  Buffer buffer(bytes);
  unsigned char* region = buffer.data();
  const uint32_t size = static_cast<uint32_t>(bytes);
  const Traffic traffic = test == TABLE ? table_traffic() : word_test_traffic(bytes);
  against_limit(state, std::string(PATTERN_NAMES[test]) + " test, " + std::to_string(bytes / 1024) + " KiB", region,
                bytes, 1, traffic, [&] {
                  switch (test) {
                    case ARITHMETIC:
                      return ddr_arithmatic_sequence_test(region, size) == nullptr;
                    case SPECIFIC:
                      return ddr_specific_value_test(region, size, 0x55555555) == nullptr;
                    case RANDOM:
                      return ddr_random_value_test(region, size, 0x7DA4C39E) == nullptr;
                    case TABLE:
                      return ddr_table_value_test(region) == 0;
                  }
                  return false;
                });
}
// One worker's share of a 36 MiB slot with 8 workers (4.5 MiB), and 64 MiB.
BENCHMARK(BM_pattern_test)
    ->ArgNames({"test", "KiB"})
    ->ArgsProduct({{ARITHMETIC, SPECIFIC, RANDOM, TABLE}, {4608, 65536}})
    ->Iterations(25)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
// few hundred lines (log_bytes per pass) instead of one per failing word.
void BM_stuck_bit(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) * MIB;
  const uint32_t workers = static_cast<uint32_t>(state.range(1));
  Buffer buffer(bytes);
  num_cores = workers;
  cycle_memcount = 0;
  if (pagemap_fd < 0) pagemap_open();  // reports look their words up, as on the phone
  FILE* saved_log = log_file;
  log_file = tmpfile();
  pass_hooks = {stuck_data_bus, stuck_address_bus, stuck_pattern_tests, SHIPPED_PASS_HOOKS.start_worker};
  std::vector<double> clean_ms, stuck_ms, ratio;
  long log_bytes = 0;
  for (auto _ : state) {
    double s[2];  // clean, stuck
    for (int i = 0; i < 2; ++i) {
      const bool stuck = (i == 0) == (ratio.size() % 2 == 1);  // alternate which goes first
      StuckBitWords::stuck = stuck;
      const long before = ftell(log_file);
      const double t = timed([&] {
        if (one_pass(buffer.data(), bytes) != (stuck ? -1 : 0)) state.SkipWithError("unexpected pass result");
      });
      s[stuck] = t;
      if (stuck) log_bytes = ftell(log_file) - before;
    }
    state.SetIterationTime(s[1]);
    clean_ms.push_back(s[0] * 1e3);
    stuck_ms.push_back(s[1] * 1e3);
    ratio.push_back(s[1] / s[0]);
  }
  StuckBitWords::stuck = false;
  pass_hooks = SHIPPED_PASS_HOOKS;
  fclose(log_file);
  log_file = saved_log;
  const Spread r = spread(ratio);
  state.counters["clean_ms"] = spread(clean_ms).median;
  state.counters["ratio_min"] = r.min;
  state.counters["ratio_med"] = r.median;
  state.counters["ratio_max"] = r.max;
  state.counters["log_bytes"] = static_cast<double>(log_bytes);
  summary.push_back("stuck bit, " + pass_name(bytes / MIB, workers) + ": " + format_spread(spread(stuck_ms), "%.1f") +
                    " ms against " + format_spread(spread(clean_ms), "%.1f") + " ms clean, ratio " +
                    format_spread(r, "%.2f") + ", " + std::to_string(log_bytes) + " bytes of log per pass");
}
BENCHMARK(BM_stuck_bit)
    ->ArgNames({"MiB", "workers"})
    ->Args({36, 8})
    ->Iterations(25)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The program's own configuration: a cycle over `slots` slots of 36 MiB
// (allocated as the program allocates them, so each loses its first 64 KiB
// to the alignment) with 8 workers, against one pass over a 64 KiB-aligned
// region of 512 MiB, per GiB tested, in the same round.
void BM_slot_cycle(benchmark::State& state) {
  const uint32_t slots = static_cast<uint32_t>(state.range(0));
  const uint32_t workers = static_cast<uint32_t>(state.range(1));
  constexpr size_t REGION = 512 * MIB;
  const SlotPool pool(slots, 36 * MIB);
  Buffer region(REGION);
  num_cores = workers;
  cycle_memcount = 0;
  const double cycle_gib = static_cast<double>(slots * pool.region_bytes()) / (1u << 30);
  const double region_gib = static_cast<double>(REGION) / (1u << 30);
  std::vector<double> cycle_ms, region_ms, ratio;
  for (auto _ : state) {
    double cycle = 0, large = 0;
    auto run_cycle = [&] {
      cycle = timed([&] {
        if (!pool.cycle()) state.SkipWithError("a slot failed");
      });
    };
    auto run_region = [&] {
      large = timed([&] {
        if (one_pass(region.data(), REGION) != 0) state.SkipWithError("the region failed");
      });
    };
    if (ratio.size() % 2 == 0) {
      run_cycle();
      run_region();
    } else {
      run_region();
      run_cycle();
    }
    state.SetIterationTime(cycle);
    cycle_ms.push_back(cycle * 1e3);
    region_ms.push_back(large * 1e3);
    ratio.push_back((cycle / cycle_gib) / (large / region_gib));
  }
  const Spread r = spread(ratio);
  state.counters["region_ms"] = spread(region_ms).median;
  state.counters["per_GiB_ratio_min"] = r.min;
  state.counters["per_GiB_ratio_med"] = r.median;
  state.counters["per_GiB_ratio_max"] = r.max;
  char what[160];
  snprintf(what, sizeof what, "cycle over %u slots of 36 MiB (%.2f GiB), %u workers: ", slots, cycle_gib, workers);
  summary.push_back(what + format_spread(spread(cycle_ms), "%.1f") + " ms against " +
                    format_spread(spread(region_ms), "%.1f") + " ms for 512 MiB, per GiB " + format_spread(r, "%.2f"));
}
BENCHMARK(BM_slot_cycle)
    ->ArgNames({"slots", "workers"})
    ->Args({14, 8})
    ->Iterations(9)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One cycle of the program's loop over `slots` slots of MiB with `workers`
// workers, against the references measured slot by slot (each slot's pass
// is as much in the caches as a reference over that slot is). cycle_bytes is
// the traffic of one cycle and block_copy_bytes the table test's block
// copies among it, for bench/phone_bench.py.
void BM_cycle(benchmark::State& state) {
  const uint32_t slots = static_cast<uint32_t>(state.range(0));
  const size_t mib = static_cast<size_t>(state.range(1));
  const uint32_t workers = static_cast<uint32_t>(state.range(2));
  const SlotPool pool(slots, mib * MIB);
  num_cores = workers;
  cycle_memcount = 0;
  const Traffic per_slot = pass_traffic(pool.region_bytes(), workers);
  const double cycle_bytes = per_slot.total() * slots;
  std::vector<double> gbps, limit_gbps, ratio;
  for (auto _ : state) {
    double limit = 0;
    auto references = [&] {
      for (size_t i = 0; i < pool.size(); ++i)
        limit += limit_seconds(per_slot, measure_rates(pool.region(i), pool.region_bytes(), workers));
    };
    const bool cycle_first = gbps.size() % 2 == 0;
    if (!cycle_first) references();
    const double s = timed([&] {
      if (!pool.cycle()) state.SkipWithError("a slot failed");
    });
    if (cycle_first) references();
    state.SetIterationTime(s);
    gbps.push_back(cycle_bytes / s / 1e9);
    limit_gbps.push_back(cycle_bytes / limit / 1e9);
    ratio.push_back(limit / s);
  }
  set_counters(state, gbps, limit_gbps, ratio);
  state.counters["cycle_bytes"] = cycle_bytes;
  state.counters["block_copy_bytes"] = per_slot.block_copy * slots;
  add_summary("cycle over " + std::to_string(slots) + " slots of " + std::to_string(mib) + " MiB, " +
                  std::to_string(workers) + (workers == 1 ? " worker" : " workers"),
              gbps, limit_gbps, ratio);
}

// --pass=MiB:workers and --cycle=SLOTS:MiB:workers: those cases instead of
// the built-in ones.
bool take_case_options(int& argc, char** argv) {
  bool found = false;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    unsigned mib = 0, workers = 0, slots = 0;
    if (sscanf(argv[i], "--pass=%u:%u", &mib, &workers) == 2 && mib > 0 && workers >= 1 && workers <= MAX_WORKERS) {
      pass_case(mib, workers);
      found = true;
    } else if (sscanf(argv[i], "--cycle=%u:%u:%u", &slots, &mib, &workers) == 3 && slots > 0 && mib > 4 &&
               workers >= 1 && workers <= MAX_WORKERS) {
      benchmark::RegisterBenchmark("BM_cycle", BM_cycle)
          ->ArgNames({"slots", "MiB", "workers"})
          ->Args({slots, mib, workers})
          ->Iterations(9)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
      found = true;
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (!take_case_options(argc, argv)) {
    for (auto [mib, workers] :
         {std::pair<size_t, uint32_t>{36, 8}, {512, 1}, {512, 2}, {512, 4}, {512, 8}, {2048, 1}, {2048, 8}})
      pass_case(mib, workers);
  } else {
    // Only the cases asked for: the built-in ones are registered statically.
    static char filter[] = "--benchmark_filter=^BM_(pass|cycle)/";
    static std::vector<char*> args(argv, argv + argc);
    args.push_back(filter);
    argc = static_cast<int>(args.size());
    argv = args.data();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!summary.empty()) {
    // On standard error, so that --benchmark_format=json stays one document.
    fprintf(stderr, "\nSummary (min / median / max over the rounds; ratio: to the limit unless said):\n");
    for (const auto& line : summary) fprintf(stderr, "  %s\n", line.c_str());
  }
  return 0;
}
