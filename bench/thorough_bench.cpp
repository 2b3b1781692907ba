// The thorough mode's cost per GiB against the default pass, on real
// memory with the program's driver: one slot of 36 MiB or 512 MiB with 8
// workers. Rows: the default pass (memmain, TEST_ALL); the thorough pass
// (memmain, TEST_THOROUGH: the four tests, March and backgrounds); March and
// backgrounds alone (memmain with their selectors, the bus tests included);
// the retention test's two fills and two checks (retention_pass), without
// its two pauses of RETENTION_PAUSE_MS a cycle, which do not depend on the
// memory's size. Counters: ms_per_GiB, and ratio_to_pass (against a
// default pass over the same slot right after each iteration).
//   cmake --build --preset host -j8 --target thorough_bench && build/host/bench/thorough_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "core/run_state.h"
#include "engine/ramcheck.h"
#include "loop/event_loop.h"
#include "quiet_stdout.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t MIB = 1u << 20;

unsigned char* slot_of(size_t bytes) {
  static std::map<size_t, unsigned char*> slots;
  auto it = slots.find(bytes);
  if (it != slots.end()) return it->second;
  void* p = mmap(nullptr, bytes + 65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) abort();
  auto* aligned = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(p) + 65535) & ~uintptr_t{65535});
  memset(aligned, 0x5a, bytes);
  return slots[bytes] = aligned;
}

enum Row : int { PASS, THOROUGH_PASS, MARCH, BACKGROUNDS, RETENTION };

int32_t run_row(Row row, unsigned char* slot, uint32_t bytes) {
  switch (row) {
    case PASS:
      return memmain(bytes, slot, 1, TEST_ALL);
    case THOROUGH_PASS:
      return memmain(bytes, slot, 1, TEST_THOROUGH);
    case MARCH:
      return memmain(bytes, slot, 1, TEST_MARCH);
    case BACKGROUNDS:
      return memmain(bytes, slot, 1, TEST_BACKGROUNDS);
    case RETENTION: {
      int32_t r = 0;
      for (TestType t :
           {TEST_RETENTION_FILL, TEST_RETENTION_CHECK, TEST_RETENTION_FILL_INVERSE, TEST_RETENTION_CHECK_INVERSE})
        r |= retention_pass(bytes, slot, t);
      return r;
    }
  }
  return -1;
}

double seconds_of(Row row, unsigned char* slot, uint32_t bytes) {
  QuietStdout quiet;
  const auto t0 = Clock::now();
  if (run_row(row, slot, bytes) != 0) abort();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Each iteration times the row and then a default pass over the same slot,
// so that the ratio compares the two under the same load of the machine.
void BM_per_GiB(benchmark::State& state) {
  const Row row = static_cast<Row>(state.range(0));
  const uint32_t bytes = static_cast<uint32_t>(state.range(1) * MIB);
  unsigned char* slot = slot_of(bytes);
  num_cores = 8;
  cycle_memcount = 0;  // no slot announcements
  double seconds = 0, pass = 0;
  for (auto _ : state) {
    const double s = seconds_of(row, slot, bytes);
    state.SetIterationTime(s);
    seconds += s;
    pass += seconds_of(PASS, slot, bytes);
  }
  const double gib = static_cast<double>(bytes) / (1024.0 * MIB);
  state.counters["ms_per_GiB"] = seconds / static_cast<double>(state.iterations()) * 1e3 / gib;
  state.counters["ratio_to_pass"] = seconds / pass;
  if (row == RETENTION) state.counters["pauses_s_per_cycle"] = 2.0 * RETENTION_PAUSE_MS / 1000;
}
BENCHMARK(BM_per_GiB)
    ->ArgNames({"row", "MiB"})
    ->ArgsProduct({{PASS, THOROUGH_PASS, MARCH, BACKGROUNDS, RETENTION}, {36, 512}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(0.5);

}  // namespace
