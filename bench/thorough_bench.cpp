// The thorough mode's cost, in two parts.
//
// Per GiB against the default pass, on real memory with the program's
// driver (workers pinned as bench/bench_threads.h pins them): one slot of
// 36 MiB or 512 MiB with 8 workers; rows: the thorough pass (memmain,
// TEST_THOROUGH: the four tests, March and backgrounds), March and
// backgrounds alone (memmain with their selectors, the bus tests included),
// the retention test's two fills and two checks (retention_pass) without
// its two pauses of RETENTION_PAUSE_MS a cycle, which do not depend on the
// memory's size. Each round runs the row and a default pass over the same
// slot, the order turning every round; ratio = row / pass.
//
// The March against a plain vectorised March with the same elements
// (written here, a block at a time, 16- and 32-byte blocks, the faster in
// each round), per operation (a word read or written), on persistent
// pinned threads each on its share: the engine's March as the workers run
// it (run_pattern_tests with TEST_MARCH). ratio = the engine's operations
// per second / the reference's.
//
//   cmake --build --preset host -j8 --target thorough_bench && build/host/bench/thorough_bench
//   options: --filter=REGEX, --list, --rounds=N, --cpus=LIST, --json (as engine_bench)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bench_buffer.h"
#include "bench_report.h"
#include "bench_threads.h"
#include "core/run_state.h"
#include "engine/pattern_instances.h"
#include "engine/pattern_loops.h"
#include "engine/ramcheck.h"
#include "loop/event_loop.h"
#include "quiet_stdout.h"

namespace {

using bench::Clock;
using bench::Row;
constexpr size_t MIB = 1u << 20;
bench::Options options;

template <class F>
double timed(F fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// --- Per GiB against the default pass ------------------------------------------

enum class Selection { THOROUGH_PASS, MARCH, BACKGROUNDS, RETENTION, PASS };

int32_t run_selection(Selection s, unsigned char* slot, uint32_t bytes) {
  QuietStdout quiet;
  switch (s) {
    case Selection::PASS:
      return memmain(bytes, slot, 1, TEST_ALL);
    case Selection::THOROUGH_PASS:
      return memmain(bytes, slot, 1, TEST_THOROUGH);
    case Selection::MARCH:
      return memmain(bytes, slot, 1, TEST_MARCH);
    case Selection::BACKGROUNDS:
      return memmain(bytes, slot, 1, TEST_BACKGROUNDS);
    case Selection::RETENTION: {
      int32_t r = 0;
      for (TestType t :
           {TEST_RETENTION_FILL, TEST_RETENTION_CHECK, TEST_RETENTION_FILL_INVERSE, TEST_RETENTION_CHECK_INVERSE})
        r |= retention_pass(bytes, slot, t);
      return r;
    }
  }
  return -1;
}

Row per_gib_case(const std::string& name, Selection s, size_t mib) {
  const size_t bytes = mib * MIB;
  const bench::Buffer buffer(bytes);
  unsigned char* slot = buffer.data();
  num_cores = 8;
  cycle_memcount = 0;  // no slot announcements
  pass_hooks = SHIPPED_PASS_HOOKS;
  pass_hooks.start_worker = bench::pinned_start_worker;
  const double gib = static_cast<double>(bytes) / (1024.0 * MIB);
  std::vector<double> ms_per_gib, pass_ms_per_gib, ratio;
  const int n = options.rounds > 0 ? options.rounds : mib >= 512 ? 5 : 15;
  for (int round = 0; round < n; ++round) {
    double t[2];  // the row, the pass
    for (int i = 0; i < 2; ++i) {
      const int which = (i + round) % 2;
      t[which] = timed([&] {
        if (run_selection(which == 0 ? s : Selection::PASS, slot, static_cast<uint32_t>(bytes)) != 0) abort();
      });
    }
    ms_per_gib.push_back(t[0] * 1e3 / gib);
    pass_ms_per_gib.push_back(t[1] * 1e3 / gib);
    ratio.push_back(t[0] / t[1]);
  }
  Row r;
  r.name = name;
  r.threads = 8;
  r.unit = "ms/GiB";
  r.value = ms_per_gib;
  r.ratio = ratio;
  r.to = "the default pass, " + bench::spread_text(pass_ms_per_gib, "%.0f") + " ms/GiB";
  if (s == Selection::RETENTION)
    r.note = "without its 2 x " + std::to_string(RETENTION_PAUSE_MS / 1000) + " s of pauses a cycle";
  r.series = {{"pass_ms_per_GiB", pass_ms_per_gib}};
  return r;
}

// --- The March against a plain vectorised one -----------------------------------

// One element of the engine's March over a share, a block at a time in its
// address order: each block read (and compared, the differences gathered)
// or written per op.
template <class V, pattern_loops::MarchElement E>
[[gnu::always_inline]] inline void element(unsigned char* p, size_t n, V& bad) {
  using pattern_loops::MarchOp;
  const size_t blocks = n / sizeof(V);
  volatile V* q = reinterpret_cast<volatile V*>(p);
#pragma GCC unroll 4
  for (size_t i = 0; i < blocks; ++i) {
    volatile V* b = q + (E.order == pattern_loops::MarchOrder::UP ? i : blocks - 1 - i);
#pragma GCC unroll 6
    for (uint32_t j = 0; j < E.count; ++j) {
      const MarchOp op = E.ops[j];
      if (op == MarchOp::R0) bad |= *b;
      if (op == MarchOp::R1) bad |= ~*b;
      if (op == MarchOp::W0) *b = V{};
      if (op == MarchOp::W1) *b = ~V{};
    }
  }
}

// The elements of ddr_march_test, taken from the engine's own table
// (docs/engine.md#the-thorough-mode), so the reference always has the same.
constexpr double MARCH_OPS_PER_WORD = [] {
  double ops = 0;
  for (const pattern_loops::MarchElement& e : pattern_loops::THOROUGH_MARCH) ops += e.count;
  return ops;
}();

template <class V, size_t... I>
[[gnu::always_inline]] inline void march_elements(unsigned char* p, size_t n, V& bad, std::index_sequence<I...>) {
  (element<V, pattern_loops::THOROUGH_MARCH[I]>(p, n, bad), ...);
}

template <class V>
[[gnu::always_inline]] inline uint32_t march_reference(unsigned char* p, size_t n) {
  V bad{};
  march_elements<V>(p, n, bad, std::make_index_sequence<std::size(pattern_loops::THOROUGH_MARCH)>{});
  uint32_t any = 0;
  for (unsigned k = 0; k < sizeof(V) / 4; ++k) any |= bad[k];
  return any;
}

typedef uint32_t M16 __attribute__((vector_size(16)));
typedef uint32_t M32 __attribute__((vector_size(32)));

[[gnu::noinline]] uint32_t march_16(unsigned char* p, size_t n) { return march_reference<M16>(p, n); }
#if defined(__x86_64__)
[[gnu::noinline, gnu::target("avx2")]] uint32_t march_32(unsigned char* p, size_t n) {
  return march_reference<M32>(p, n);
}
#endif

Row march_case(const std::string& name, size_t mib, uint32_t threads) {
  const size_t bytes = mib * MIB;
  const bench::Buffer buffer(bytes);
  unsigned char* p = buffer.data();
  const size_t share = bytes / threads / 256 * 256;
  bench::Crew& crew = bench::crew(threads);
  const double ops = MARCH_OPS_PER_WORD * static_cast<double>(share / 4 * threads);
  std::vector<double> gops, ref_gops, ratio, ref16, ref32;
  const int n = options.rounds > 0 ? options.rounds : mib >= 2048 ? 5 : 9;
  for (int round = 0; round < n; ++round) {
    double engine = 0, best = 1e30;
    auto engine_march = [&] {
      engine = crew.run([&](uint32_t k) {
        if (run_pattern_tests("march", p + k * share, static_cast<uint32_t>(share), TEST_MARCH) != 0) abort();
      });
    };
    auto references = [&] {
      const double s16 = crew.run([&](uint32_t k) {
        if (march_16(p + k * share, share) != 0) abort();
      });
      ref16.push_back(ops / s16 / 1e9);
      best = s16;
#if defined(__x86_64__)
      if (__builtin_cpu_supports("avx2")) {
        const double s32 = crew.run([&](uint32_t k) {
          if (march_32(p + k * share, share) != 0) abort();
        });
        ref32.push_back(ops / s32 / 1e9);
        best = std::min(best, s32);
      }
#endif
    };
    if (round % 2 == 0) {
      engine_march();
      references();
    } else {
      references();
      engine_march();
    }
    gops.push_back(ops / engine / 1e9);
    ref_gops.push_back(ops / best / 1e9);
    ratio.push_back(best / engine);
  }
  Row r;
  r.name = name;
  r.threads = threads;
  r.unit = "Gop/s";
  r.value = gops;
  r.ratio = ratio;
  r.to = "a plain vectorised March, " + bench::spread_text(ref_gops, "%.2f") + " Gop/s (16-byte blocks " +
         bench::format("%.2f", bench::median(ref16)) +
         (ref32.empty() ? "" : ", 32-byte " + bench::format("%.2f", bench::median(ref32))) + ")";
  r.series = {{"reference_Gops", ref_gops}, {"reference16_Gops", ref16}, {"reference32_Gops", ref32}};
  return r;
}

std::vector<bench::Case> cases() {
  std::vector<bench::Case> list;
  for (size_t mib : {36, 512})
    for (auto [s, what] : {std::pair{Selection::THOROUGH_PASS, "thorough pass"},
                           {Selection::MARCH, "March pass"},
                           {Selection::BACKGROUNDS, "backgrounds pass"},
                           {Selection::RETENTION, "retention fills+checks"}}) {
      const std::string name = std::string(what) + " " + std::to_string(mib) + "MiB";
      list.push_back({name + " x8", [=] { return per_gib_case(name, s, mib); }});
    }
  for (size_t mib : {256, 2048})
    for (uint32_t t : {1u, 2u, 4u, 8u}) {
      if (mib == 2048 && (t == 2 || t == 4)) continue;
      const std::string name = "March " + std::to_string(mib) + "MiB";
      list.push_back({name + " x" + std::to_string(t), [=] { return march_case(name, mib, t); }});
    }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::parse_options(argc, argv, options, [](const char*) { return false; })) {
    fprintf(stderr, "usage: thorough_bench [--filter=REGEX] [--list] [--rounds=N] [--cpus=LIST] [--json]\n");
    return 2;
  }
  return bench::run_cases("thorough_bench", cases(), options, nullptr, nullptr);
}
