// The pool of memory slots under test: zero-filled heap blocks of
// slot_bytes, each locked into RAM as soon as it is allocated, added and
// removed at the end of the slot array only.
#include "slot_pool.h"

#include <sys/mman.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "state.h"
#include "status_screen.h"
#include "thermal.h"

int32_t slot_mb = 28;
uint32_t slot_bytes = 28u << 20;
uint32_t memcount = 0;
int32_t max_memcount = 0;

namespace {

// Free memory (MemFree + Cached) left to the system when filling the pool.
constexpr int FREE_MARGIN_MB = 128;

// What the last reading of free memory and the last allocation found, for
// a run that finds the pool empty.
bool meminfo_unreadable = false;
bool allocation_refused = false;

bool pool_full() {
  if (max_memcount != 0 && memcount >= static_cast<uint32_t>(max_memcount)) return true;
  return memcount >= MAX_SLOTS;
}

// Locks a new slot and counts it. mlock may be refused (RLIMIT_MEMLOCK); the
// slot is tested all the same.
void take_slot(void* slot) {
  mlock(slot, slot_bytes);
  ++memcount;
  test_status.memsize = static_cast<int32_t>(memcount) * slot_mb;
}

void release_slot(void** slots, uint32_t index) {
  munlock(slots[index], slot_bytes);
  free(slots[index]);
  slots[index] = nullptr;
}

// A figure of 2^41 kB (2 PiB) or more cannot be true, and the megabytes
// of two such would not fit the result.
constexpr long long MEMINFO_KB_LIMIT = 1LL << 41;

// A meminfo figure in kB, or -1 when it is no number or cannot be true.
long long meminfo_kb(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long long kb = strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || kb < 0 || kb >= MEMINFO_KB_LIMIT) return -1;
  return kb;
}

}  // namespace

int free_memory_mb() {
  FILE* f = fopen("/proc/meminfo", "r");
  meminfo_unreadable = f == nullptr;
  if (f == nullptr) {
    puts("Error opening /proc/meminfo - Cannot autodetect RAM space");
    return 0;
  }
  // Lines of "name value unit"; both wanted lines carry a unit, so reading
  // triples stays aligned up to them.
  long long sum_kb = 0;
  int matches = 0;
  bool impossible = false;
  char name[32];
  char value[32];
  char unit[32];
  for (;;) {
    // The figure as a word: a number past the integer range is no undefined
    // conversion, only a figure that cannot be true.
    const int got = fscanf(f, "%31s%31s%31s", name, value, unit);
    if (got == EOF) break;
    if (got >= 2 && (strcmp(name, "MemFree:") == 0 || strcmp(name, "Cached:") == 0)) {
      const long long kb = meminfo_kb(value);
      if (kb < 0) {
        impossible = true;
        break;
      }
      sum_kb += kb;
      if (++matches == 2) break;
    }
  }
  fclose(f);
  if (impossible) {
    meminfo_unreadable = true;
    puts("Error reading /proc/meminfo - Cannot autodetect RAM space");
    return 0;
  }
  // Below 2^42 kB: the megabytes are held at INT_MAX rather than wrapped.
  const long long mb = sum_kb / 1024;
  return mb > INT_MAX ? INT_MAX : static_cast<int>(mb);
}

const char* empty_pool_cause() {
  if (meminfo_unreadable) return "Nothing tested: no meminfo";
  if (allocation_refused) return "Nothing tested: alloc failed";
  return "Nothing tested: <=128MB free";
}

int autoAllocateBlock(void** slots) {
  int added = 0;
  allocation_refused = false;
  while (free_memory_mb() > FREE_MARGIN_MB && !pool_full()) {
    slots[memcount] = calloc(slot_bytes, 1);
    allocation_refused = slots[memcount] == nullptr;
    if (slots[memcount] == nullptr) {
      printf("Ln %d %s %s \n", 251, "autoAllocateBlock", __FILE__);
      printf("Request to Malloc more memory failed. memcount=%d\n", static_cast<int>(memcount));
      return added;
    }
    added = 1;
    take_slot(slots[memcount]);
  }
  return added;
}

void add_slot(void** slots) {
  set_debug_lines("Add more memory.", nullptr, nullptr, nullptr);
  if (free_memory_mb() <= FREE_MARGIN_MB || pool_full()) return;
  slots[memcount] = calloc(slot_bytes, 1);
  if (slots[memcount] == nullptr) {
    printf("Ln %d %s %s \n", 504, "main", __FILE__);
    printf("Request to Malloc more memory failed. memcount=%d\n", static_cast<int>(memcount));
    return;
  }
  take_slot(slots[memcount]);
  char ram_info[128];
  read_ram_info(ram_info, sizeof ram_info);
  add_message_line("%s: %d slots", ram_info, static_cast<int>(memcount));
}

void remove_slot(void** slots) {
  set_debug_lines("Remove memory.", nullptr, nullptr, nullptr);
  if (memcount == 0) return;
  --memcount;
  release_slot(slots, memcount);
  test_status.memsize = static_cast<int32_t>(memcount) * slot_mb;
  add_message_line("Removed: %d slots", static_cast<int>(memcount));
}

int free_all_slots(void** slots) {
  for (uint32_t i = 0; i < memcount; ++i) release_slot(slots, i);
  memcount = 0;
  return 0;
}
