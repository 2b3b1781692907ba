// Speed of the memory test engine against the machine's bandwidth.
//
// Each case reports traffic_GBps (bytes the algorithm reads plus bytes it
// writes, per second) and its ratio to two references measured in the same
// run over the same buffer with the same thread count: memcpy (the
// machine's bandwidth; memset is shown beside it) and the plainest loop of
// one volatile 32-bit store per word, the access width the tests keep.
//
//   build/host/bench/engine_bench --benchmark_format=json
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "failure_report.h"
#include "pattern_loops.h"
#include "pattern_tests.h"
#include "ramcheck.h"
#include "state.h"
#include "test_log.h"
#include "word_access.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t MIB = 1u << 20;

// Buffers live for the whole run, 64 KiB-aligned, every page touched.
unsigned char* buffer(size_t bytes) {
  static std::map<size_t, unsigned char*> buffers;
  auto it = buffers.find(bytes);
  if (it != buffers.end()) return it->second;
  void* p = mmap(nullptr, bytes + 65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) abort();
  auto* aligned = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(p) + 65535) & ~uintptr_t{65535});
  memset(aligned, 0x5a, bytes);
  buffers[bytes] = aligned;
  return aligned;
}

// Runs fn(k) for k = 0 ... threads - 1 on fresh threads, as a pass does.
template <class F>
void parallel(uint32_t threads, F fn) {
  std::vector<std::thread> pool;
  for (uint32_t k = 0; k < threads; ++k) pool.emplace_back(fn, k);
  for (auto& t : pool) t.join();
}

template <class F>
double best_seconds(int reps, F fn) {
  double best = 1e9;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

void word_loop(unsigned char* p, size_t bytes) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(p);
  const uint32_t n = static_cast<uint32_t>(bytes / 4);
  for (uint32_t i = 0; i < n; ++i) AlignedWords::store(base + uintptr_t{i} * 4, i);
}

struct Reference {
  double memset_gbps, memcpy_gbps, word_gbps;
};

// Measured once per buffer and thread count, best of several runs.
const Reference& reference(unsigned char* p, size_t bytes, uint32_t threads) {
  static std::map<std::tuple<unsigned char*, size_t, uint32_t>, Reference> cache;
  auto key = std::make_tuple(p, bytes, threads);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  const size_t share = bytes / threads;
  const int reps = bytes >= 256 * MIB ? 3 : 10;
  const double gb = static_cast<double>(share * threads) / 1e9;
  Reference r;
  r.memset_gbps = gb / best_seconds(reps, [&] { parallel(threads, [&](uint32_t k) { memset(p + k * share, k, share); }); });
  // Half of each share copied onto its other half: bytes read + written = share.
  r.memcpy_gbps = gb / best_seconds(reps, [&] {
    parallel(threads, [&](uint32_t k) { memcpy(p + k * share + share / 2, p + k * share, share / 2); });
  });
  r.word_gbps = gb / best_seconds(reps, [&] { parallel(threads, [&](uint32_t k) { word_loop(p + k * share, share); }); });
  return cache.emplace(key, r).first->second;
}

void set_counters(benchmark::State& state, double traffic_bytes, double seconds, const Reference& r) {
  const double gbps = traffic_bytes * static_cast<double>(state.iterations()) / seconds / 1e9;
  state.counters["traffic_GBps"] = gbps;
  state.counters["ratio_to_memcpy"] = gbps / r.memcpy_gbps;
  state.counters["ratio_to_word_loop"] = gbps / r.word_gbps;
  state.counters["memset_GBps"] = r.memset_gbps;
  state.counters["memcpy_GBps"] = r.memcpy_gbps;
  state.counters["word_loop_GBps"] = r.word_gbps;
}

// Bytes read plus bytes written by one table test: per table, the copy and
// read-back of 4 KiB, then twelve block copies of 2 MiB each with 1024 words
// compared on both sides.
constexpr double TABLE_TRAFFIC = 2.0 * (2 * 4096 + 12 * (2.0 * pattern_loops::COPY_BLOCK + 2 * 4096));
// Fill, compare + invert, compare: 4 accesses per word for each word test.
constexpr double WORD_TEST_ACCESSES = 4;

double share_traffic(size_t share, bool with_table) {
  return 3 * WORD_TEST_ACCESSES * static_cast<double>(share / 4 * 4) +
         (with_table && share >= pattern_loops::TABLE_TEST_BYTES ? TABLE_TRAFFIC : 0);
}

// memmain prints a line per call; keep it out of the benchmark's output.
class QuietStdout {
 public:
  QuietStdout() {
    fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

void BM_memmain(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) * MIB;
  const uint32_t workers = static_cast<uint32_t>(state.range(1));
  unsigned char* slot = buffer(bytes);
  const Reference& ref = reference(slot, bytes, workers);
  num_cores = workers;
  cycle_memcount = 0;  // no slot announcements
  double seconds = 0;
  for (auto _ : state) {
    QuietStdout quiet;
    const auto t0 = Clock::now();
    const int32_t result = memmain(static_cast<uint32_t>(bytes), slot, 1, TEST_ALL);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    if (result != 0) state.SkipWithError("memmain reported a failure");
  }
  set_counters(state, share_traffic(bytes / workers, true) * workers, seconds, ref);
}
BENCHMARK(BM_memmain)
    ->ArgNames({"MiB", "workers"})
    ->Args({36, 1})
    ->Args({36, 2})
    ->Args({36, 4})
    ->Args({36, 8})
    ->Args({512, 1})
    ->Args({512, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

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
// pass of the same code over the same slot: the failure reports are bounded,
// so the pass takes about as long (ratio_to_clean_pass) and writes a few
// hundred lines (log_bytes per pass) instead of one per failing word.
void BM_memmain_stuck_bit(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) * MIB;
  const uint32_t workers = static_cast<uint32_t>(state.range(1));
  unsigned char* slot = buffer(bytes);
  num_cores = workers;
  cycle_memcount = 0;
  if (pagemap_fd < 0) pagemap_open();  // reports look their words up, as on the phone
  FILE* saved_log = log_file;
  log_file = tmpfile();
  pass_hooks = {stuck_data_bus, stuck_address_bus, stuck_pattern_tests, SHIPPED_PASS_HOOKS.start_worker};
  auto one_pass = [&] {
    QuietStdout quiet;
    log_start_run();  // each pass as the first of a run: within the run's log limit
    return memmain(static_cast<uint32_t>(bytes), slot, 1, TEST_ALL);
  };
  StuckBitWords::stuck = false;
  const double clean = best_seconds(5, [&] {
    if (one_pass() != 0) state.SkipWithError("the clean pass reported a failure");
  });
  StuckBitWords::stuck = true;
  double seconds = 0;
  long log_bytes = 0;
  for (auto _ : state) {
    const long before = ftell(log_file);
    const auto t0 = Clock::now();
    const int32_t result = one_pass();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    log_bytes = ftell(log_file) - before;
    if (result != -1) state.SkipWithError("the stuck bit went unreported");
  }
  StuckBitWords::stuck = false;
  pass_hooks = SHIPPED_PASS_HOOKS;
  fclose(log_file);
  log_file = saved_log;
  state.counters["clean_pass_ms"] = clean * 1e3;
  state.counters["ratio_to_clean_pass"] = seconds / static_cast<double>(state.iterations()) / clean;
  state.counters["log_bytes"] = static_cast<double>(log_bytes);
}
BENCHMARK(BM_memmain_stuck_bit)
    ->ArgNames({"MiB", "workers"})
    ->Args({36, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

enum PatternTest { ARITHMETIC, SPECIFIC, RANDOM, TABLE };

void BM_pattern_test(benchmark::State& state) {
  const auto test = static_cast<PatternTest>(state.range(0));
  const size_t bytes = static_cast<size_t>(state.range(1)) * 1024;
  unsigned char* region = buffer(bytes);
  const Reference& ref = reference(region, bytes, 1);
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bool failed = false;
    switch (test) {
      case ARITHMETIC: failed = ddr_arithmatic_sequence_test(region, static_cast<uint32_t>(bytes)); break;
      case SPECIFIC: failed = ddr_specific_value_test(region, static_cast<uint32_t>(bytes), 0x55555555); break;
      case RANDOM: failed = ddr_random_value_test(region, static_cast<uint32_t>(bytes), 0x7DA4C39E); break;
      case TABLE: failed = ddr_table_value_test(region) != 0; break;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    if (failed) state.SkipWithError("the test reported a failure");
  }
  const double traffic = test == TABLE ? TABLE_TRAFFIC : WORD_TEST_ACCESSES * static_cast<double>(bytes);
  set_counters(state, traffic, seconds, ref);
}
// One worker's share of a 36 MiB slot with 8 workers (4.5 MiB), and 64 MiB.
BENCHMARK(BM_pattern_test)
    ->ArgNames({"test", "KiB"})
    ->ArgsProduct({{ARITHMETIC, SPECIFIC, RANDOM, TABLE}, {4608, 65536}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.3);

}  // namespace
