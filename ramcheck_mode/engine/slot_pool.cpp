// The pool of memory slots under test: zero-filled heap blocks of
// slot_bytes, each locked into RAM as soon as it is allocated, added and
// removed at the end of the slot array only.
#include "engine/slot_pool.h"

#include <sys/mman.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core/run_state.h"
#include "device/meminfo.h"
#include "device/thermal.h"

int32_t slot_mb = 28;
uint32_t slot_bytes = 28u << 20;
uint32_t memcount = 0;
int32_t max_memcount = 0;

namespace {

// The source the "Ln" lines name: the field's failure lists key on this
// text, so it stays what it has always been, wherever the file lies.
constexpr const char LN_SOURCE[] = "ramcheck_mode/slot_pool.cpp";

// Free memory (MemFree + Cached) left to the system when filling the pool,
// at the least. A kernel with a large reserve of its own (16 KiB pages with
// transparent huge pages keep about 5 % of RAM free) needs more: it
// reclaims until free memory is back at its high watermark, up to 1.5 times
// min_free_kbytes, and the last slot may take a whole slot below the
// margin. Locked slots and an OOM-exempt process leave it nothing to
// reclaim, so falling below that deadlocks the kernel.
constexpr int FREE_MARGIN_FLOOR_MB = 128;
// MemAvailable is the kernel's own estimate, net of its reserve: where it
// is offered, a slot is taken only if this much stays available after it.
constexpr int AVAILABLE_AFTER_SLOT_MB = 32;

constexpr const char* MIN_FREE_PATH = "/proc/sys/vm/min_free_kbytes";

// Why the last attempt to fill the pool stopped, for a run that finds the
// pool empty.
enum class Stop { NONE, NO_MEMINFO, FREE_MARGIN, AVAILABLE_MARGIN, ALLOCATION };
Stop last_stop = Stop::NONE;
int last_margin_mb = FREE_MARGIN_FLOOR_MB;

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

int kb_to_mb(long long kb) {
  const long long mb = kb / 1024;
  return mb > INT_MAX ? INT_MAX : static_cast<int>(mb);
}

struct MemoryFigures {
  long long free_kb = 0;        // MemFree + Cached
  long long available_kb = -1;  // MemAvailable; -1 on kernels without it (before 3.14)
};

// 0, or -1 (with its console line) when /proc/meminfo cannot be opened or
// holds a figure that cannot be true.
int read_memory_figures(MemoryFigures* m) {
  *m = MemoryFigures{};
  static constexpr MeminfoFigure WANTED[] = {MeminfoFigure::MEM_FREE, MeminfoFigure::CACHED,
                                             MeminfoFigure::MEM_AVAILABLE};
  const auto add = [](void* ctx, MeminfoFigure figure, long long kb) {
    auto* figures = static_cast<MemoryFigures*>(ctx);
    if (figure == MeminfoFigure::MEM_AVAILABLE) {
      figures->available_kb = kb;
    } else {
      figures->free_kb += kb;
    }
  };
  const MeminfoResult read = read_meminfo(WANTED, 3, add, m);
  if (read == MEMINFO_READ) return 0;
  last_stop = Stop::NO_MEMINFO;
  puts(read == MEMINFO_UNREADABLE ? "Error opening /proc/meminfo - Cannot autodetect RAM space"
                                  : "Error reading /proc/meminfo - Cannot autodetect RAM space");
  return -1;
}

// The kernel's own reserve (min_free_kbytes) in whole MB, rounded up; 0
// when it cannot be read.
int kernel_reserve_mb() {
  FILE* f = fopen(MIN_FREE_PATH, "r");
  if (f == nullptr) return 0;
  char word[32];
  const bool got = fscanf(f, "%31s", word) == 1;
  fclose(f);
  const long long kb = got ? meminfo_kb(word) : -1;
  return kb < 0 ? 0 : kb_to_mb(kb + 1023);
}

// Whether free memory leaves room for one more slot; records why not.
bool room_for_slot() {
  MemoryFigures m;
  if (read_memory_figures(&m) < 0) return false;
  const int margin = free_margin_mb();
  if (kb_to_mb(m.free_kb) <= margin) {
    last_stop = Stop::FREE_MARGIN;
    last_margin_mb = margin;
    return false;
  }
  const int available_margin = slot_mb + AVAILABLE_AFTER_SLOT_MB;
  if (m.available_kb >= 0 && kb_to_mb(m.available_kb) <= available_margin) {
    last_stop = Stop::AVAILABLE_MARGIN;
    last_margin_mb = available_margin;
    return false;
  }
  return true;
}

}  // namespace

int free_memory_mb() {
  MemoryFigures m;
  return read_memory_figures(&m) < 0 ? 0 : kb_to_mb(m.free_kb);
}

int free_margin_mb() {
  const long long margin = 2LL * kernel_reserve_mb() + slot_mb;
  if (margin <= FREE_MARGIN_FLOOR_MB) return FREE_MARGIN_FLOOR_MB;
  return margin > INT_MAX ? INT_MAX : static_cast<int>(margin);
}

const char* empty_pool_cause() {
  static char text[48];
  switch (last_stop) {
    case Stop::NO_MEMINFO:
      return "Nothing tested: no meminfo";
    case Stop::ALLOCATION:
      return "Nothing tested: alloc failed";
    case Stop::AVAILABLE_MARGIN:
      snprintf(text, sizeof text, "Nothing tested: <=%dMB avail", last_margin_mb);
      return text;
    case Stop::NONE:
    case Stop::FREE_MARGIN:
      break;
  }
  snprintf(text, sizeof text, "Nothing tested: <=%dMB free", last_margin_mb);
  return text;
}

int autoAllocateBlock(void** slots) {
  int added = 0;
  last_stop = Stop::NONE;
  while (room_for_slot() && !pool_full()) {
    slots[memcount] = calloc(slot_bytes, 1);
    if (slots[memcount] == nullptr) {
      last_stop = Stop::ALLOCATION;
      printf("Ln %d %s %s \n", 251, "autoAllocateBlock", LN_SOURCE);
      printf("Request to Malloc more memory failed. memcount=%d\n", static_cast<int>(memcount));
      return added;
    }
    added = 1;
    take_slot(slots[memcount]);
  }
  return added;
}

void add_slot(void** slots) {
  pool_lines.set_debug_lines("Add more memory.", nullptr, nullptr, nullptr);
  if (!room_for_slot() || pool_full()) return;
  slots[memcount] = calloc(slot_bytes, 1);
  if (slots[memcount] == nullptr) {
    printf("Ln %d %s %s \n", 504, "main", LN_SOURCE);
    printf("Request to Malloc more memory failed. memcount=%d\n", static_cast<int>(memcount));
    return;
  }
  take_slot(slots[memcount]);
  char ram_info[128];
  read_ram_info(ram_info, sizeof ram_info);
  pool_lines.add_message_line("%s: %d slots", ram_info, static_cast<int>(memcount));
}

void remove_slot(void** slots) {
  pool_lines.set_debug_lines("Remove memory.", nullptr, nullptr, nullptr);
  if (memcount == 0) return;
  --memcount;
  release_slot(slots, memcount);
  test_status.memsize = static_cast<int32_t>(memcount) * slot_mb;
  pool_lines.add_message_line("Removed: %d slots", static_cast<int>(memcount));
}

int free_all_slots(void** slots) {
  for (uint32_t i = 0; i < memcount; ++i) release_slot(slots, i);
  memcount = 0;
  return 0;
}
