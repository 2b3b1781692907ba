// The test pass driver: aligns a slot, runs the bus tests over it from the
// calling thread, then the pattern tests in one worker per core on shares of
// whole cache lines, scanning the temperatures while the workers load the
// memory.
#include "engine/ramcheck.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/run_state.h"
#include "device/settings_dump.h"
#include "device/thermal.h"
#include "engine/failure_report.h"
#include "engine/pattern_instances.h"
#include "log/run_log.h"

namespace {

// The source the "Ln" lines name: the field's failure lists key on this
// text, so it stays what it has always been, wherever the file lies.
constexpr const char LN_SOURCE[] = "ramcheck_mode/ramcheck.cpp";

constexpr uintptr_t SLOT_ALIGN = 65536;

int start_pthread(pthread_t* thread, void* (*body)(void*), void* record) {
  return pthread_create(thread, nullptr, body, record);
}

pthread_cond_t done_cond = PTHREAD_COND_INITIALIZER;
uint32_t done_count = 0;  // guarded by print_lock
bool banner_logged = false;

void* as_pointer(uintptr_t a) { return reinterpret_cast<void*>(a); }

void flush_report_stream() { log_flush(report_stream); }

// Both bus tests over the whole region; true when one of them failed.
bool bus_tests_fail(uintptr_t start, uint32_t size) {
  if (pass_hooks.data_bus(as_pointer(start)) != 0) return true;
  return pass_hooks.address_bus(as_pointer(start), size) != nullptr;
}

uint32_t worker_count() {
  if (num_cores < 1) return 1;
  return num_cores > MAX_WORKERS ? MAX_WORKERS : num_cores;
}

// Shares are cut at cache-line boundaries: a share that starts inside a
// line makes every block of its worker straddle two lines, and that worker
// the one the others wait for at the join.
constexpr uint32_t SHARE_ALIGN = 64;

// One loop's pattern tests, one share per worker: equal shares of whole
// cache lines, the remainder of the region going to the last. The sum of
// the workers' results. A worker that cannot be started has its share
// tested on this thread, so no share goes untested and no result of an
// earlier call is counted.
int run_workers(uintptr_t start, uint32_t size, TestType test_type) {
  const uint32_t workers = worker_count();
  const uint32_t share = size / workers / SHARE_ALIGN * SHARE_ALIGN;
  for (uint32_t k = 0; k < workers; ++k) {
    TestThread& r = test_threads[k];
    r.start = as_pointer(start + uintptr_t{k} * share);
    r.size = k + 1 < workers ? share : size - (workers - 1) * share;
    r.test_type = test_type;
    snprintf(r.name, sizeof r.name, "Thread%u", k);
    r.result = 0;
  }
  done_count = 0;  // no worker of this loop exists yet

  pthread_t threads[MAX_WORKERS];
  bool started[MAX_WORKERS] = {};
  uint32_t running = 0;
  for (uint32_t k = 0; k < workers; ++k) {
    const int err = pass_hooks.start_worker(&threads[k], test_thread, &test_threads[k]);
    if (err == 0) {
      started[k] = true;
      ++running;
    } else {
      fprintf(stderr, "Failed to create worker %s: %s\n", test_threads[k].name, strerror(err));
    }
  }
  for (uint32_t k = 0; k < workers; ++k) {
    if (started[k]) continue;
    TestThread& r = test_threads[k];
    r.result = pass_hooks.pattern_tests(r.name, r.start, r.size, r.test_type);
  }

  if (running > 0) {
    pthread_mutex_lock(&print_lock);
    while (done_count < 1) pthread_cond_wait(&done_cond, &print_lock);
    pthread_mutex_unlock(&print_lock);
  }
  scan_temps();
  for (uint32_t k = 0; k < workers; ++k)
    if (started[k]) pthread_join(threads[k], nullptr);

  int total = 0;
  for (uint32_t k = 0; k < workers; ++k) total += test_threads[k].result;
  return total;
}

// The region of a slot: from its next 64 KiB boundary; an unaligned slot
// loses a whole 64 KiB of its length however few bytes were skipped.
void test_region(void* slot, uint32_t size, uintptr_t* start, uint32_t* region) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(slot);
  *start = (base + SLOT_ALIGN - 1) & ~(SLOT_ALIGN - 1);
  *region = *start == base ? size : size - static_cast<uint32_t>(SLOT_ALIGN);
}

void announce_slot(void* slot, uintptr_t start, int loops) {
  const PhysText phys_slot = phys_text(pagemap_phys(reinterpret_cast<uintptr_t>(slot)));
  const PhysText phys_start = phys_text(pagemap_phys(start));
  const int n = static_cast<int>(announced_slots);
  printf("Slot 0x%02d Allocated=0x%s (virt 0x%p),Roundup to=0x%s (virt 0x%p), Running %d loops\n", n, phys_slot.text,
         slot, phys_start.text, as_pointer(start), loops);
  log_printf(report_stream, "Slot 0x%02d Allocated=0x%s (virt 0x%p) ,Roundup to=0x%s (virt 0x%p), Running %d loops\n",
             n, phys_slot.text, slot, phys_start.text, as_pointer(start), loops);
  ++announced_slots;
}

}  // namespace

const PassHooks SHIPPED_PASS_HOOKS = {ramcheckDataBus, ramcheckAddressBus, run_pattern_tests, start_pthread};
PassHooks pass_hooks = SHIPPED_PASS_HOOKS;

TestThread test_threads[MAX_WORKERS];
int32_t cycle_memcount = 0;
uint32_t announced_slots = 0;

void* test_thread(void* record) {
  TestThread* r = static_cast<TestThread*>(record);
  r->result = pass_hooks.pattern_tests(r->name, r->start, r->size, r->test_type);
  pthread_mutex_lock(&print_lock);
  ++done_count;
  pthread_cond_signal(&done_cond);
  pthread_mutex_unlock(&print_lock);
  return nullptr;
}

int32_t memmain(uint32_t size, void* slot, int loops, TestType test_type) {
  report_stream = log_file;
  if (slot == nullptr) {
    puts("Error: malloc failed");
    printf("Ln %d %s %s \n", 632, "memmain", LN_SOURCE);
    return -2;
  }
  if (!banner_logged) {
    banner_logged = true;
    log_banner(log_file);
  }

  uintptr_t start;
  uint32_t region;
  test_region(slot, size, &start, &region);

  if (announced_slots < static_cast<uint32_t>(cycle_memcount)) announce_slot(slot, start, loops);

  int32_t result = 0;
  int failures = 0;  // over all loops of this call
  for (int loop = 0; loop < loops; ++loop) {
    if (bus_tests_fail(start, region)) {
      printf("Ln %d %s %s \n", 667, "memmain", LN_SOURCE);
      flush_report_stream();
      result = -1;
    }
    failures += run_workers(start, region, test_type);
    if (failures != 0) {
      printf("Ln %d %s %s \n", 701, "memmain", LN_SOURCE);
      flush_report_stream();
      sync();
      result = -1;
    }
  }
  puts("Pass mem test");
  return result;
}

int32_t retention_pass(uint32_t size, void* slot, TestType phase) {
  report_stream = log_file;
  if (slot == nullptr) return -2;
  uintptr_t start;
  uint32_t region;
  test_region(slot, size, &start, &region);
  if (run_workers(start, region, phase) == 0) return 0;
  flush_report_stream();
  sync();
  return -1;
}
