// Faulty RAM for the virtual phone, in the same preload library as the
// framebuffer: the program locks every memory slot right after allocating
// it, and the hook on that lock lays a memfd mapping with a fault built in
// over the first slot, so a whole-program run shows what a failing phone
// shows. Test tooling only, never linked into the programs.
//
// Environment, read at the first slot lock:
//   FAKEFB_FAULT  unset: no fault; the calls go straight to the C library
//                 alias:PAGE        page PAGE of the slot shows the memory of
//                                   page 0 (the two are one page of the memfd),
//                                   as with an address line stuck low
//                 weak-bit:WORD:BIT a thread flips bit BIT of word WORD of the
//                                   slot every 0.1 ms (an atomic XOR, so the
//                                   test's own stores are never lost)
//                 fade:WORD:BIT:MS  a weak cell that loses its charge: bit BIT
//                                   of word WORD clears once the word has held
//                                   one value for MS milliseconds (a thread
//                                   looks every millisecond; a compare-and-swap,
//                                   so a store of the test's own in between
//                                   wins). The default pass rewrites every word
//                                   within a pass; the thorough mode's retention
//                                   pause holds one value for 10 s.
// A slot is a lock of at least 16 MiB; only the first is faulty. The memfd
// covers the slot from its first 64 KiB boundary, where the program's test
// region starts, so word WORD of the mapping is word WORD of the region.
// The heap's block header before it is left alone: free() returns the block
// as usual, and unmapping it unmaps the memfd too. The unlock before that
// stops the flipping thread.
//
// Hooking the lock rather than the allocation keeps the hook out of the C
// library's and the sanitizer runtime's own start-up, which allocate and
// free before a hook of calloc and free could safely run.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

constexpr size_t MIN_SLOT_BYTES = size_t{16} << 20;
constexpr uintptr_t PAGE = 4096;
constexpr uintptr_t ALIGN = uintptr_t{64} << 10;
// Well inside the time a word test takes from writing a word to reading it
// back (under a millisecond on a 4.5 MiB share), so that every run shows the
// fault: with a flip every 2 ms a short run now and then passed.
constexpr long FLIP_PERIOD_NS = 100'000;

using lock_fn = int (*)(const void*, size_t);

template <typename Fn>
Fn next_symbol(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

struct FaultySlot {
  uintptr_t start = 0;  // the program's slot as it locked it
  size_t bytes = 0;
  pthread_t flipper{};
  bool flipping = false;
  uint32_t* word = nullptr;
  uint32_t mask = 0;
  long fade_ms = 0;  // fade: how long the word keeps its bit; 0: the weak bit flips instead
};

pthread_mutex_t slot_lock = PTHREAD_MUTEX_INITIALIZER;
bool fault_placed = false;
FaultySlot slot;
bool stop_flipping = false;  // __atomic builtins: the flipper polls it

void* flip_loop(void*) {
  const timespec period = {0, FLIP_PERIOD_NS};
  while (!__atomic_load_n(&stop_flipping, __ATOMIC_RELAXED)) {
    __atomic_fetch_xor(slot.word, slot.mask, __ATOMIC_SEQ_CST);
    nanosleep(&period, nullptr);
  }
  return nullptr;
}

long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void* fade_loop(void*) {
  const timespec period = {0, 1000 * 1000};
  uint32_t held = __atomic_load_n(slot.word, __ATOMIC_SEQ_CST);
  long since = now_ms();
  while (!__atomic_load_n(&stop_flipping, __ATOMIC_RELAXED)) {
    uint32_t v = __atomic_load_n(slot.word, __ATOMIC_SEQ_CST);
    if (v != held) {
      held = v;
      since = now_ms();
    } else if ((v & slot.mask) != 0 && now_ms() - since >= slot.fade_ms) {
      __atomic_compare_exchange_n(slot.word, &v, v & ~slot.mask, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    nanosleep(&period, nullptr);
  }
  return nullptr;
}

// "PREFIXa", "PREFIXa:b" or "PREFIXa:b:c": exactly as many numbers as
// pointers given, in C notation (0x1234).
bool numbers_after(const char* text, const char* prefix, unsigned long* a, unsigned long* b,
                   unsigned long* c = nullptr) {
  const size_t n = strlen(prefix);
  if (strncmp(text, prefix, n) != 0) return false;
  const char* at = text + n;
  for (unsigned long* out : {a, b, c}) {
    if (out == nullptr) break;
    if (out != a) {
      if (*at != ':') return false;
      ++at;
    }
    char* end = nullptr;
    *out = strtoul(at, &end, 0);
    if (end == at) return false;
    at = end;
  }
  return *at == '\0';
}

// Lays the faulty memfd over the slot [addr, addr + len); false when the
// fault does not fit the slot or a step fails (the slot stays as it was).
bool place_fault(const char* fault, uintptr_t addr, size_t len) {
  unsigned long a = 0, b = 0, ms = 0;
  const bool alias = numbers_after(fault, "alias:", &a, nullptr);
  const bool fade = !alias && numbers_after(fault, "fade:", &a, &b, &ms) && ms > 0;
  const bool weak = fade || (!alias && numbers_after(fault, "weak-bit:", &a, &b));
  const uintptr_t start = (addr + ALIGN - 1) & ~(ALIGN - 1);
  const uintptr_t end = (addr + len) & ~(PAGE - 1);
  const size_t bytes = end > start ? end - start : 0;
  if (!alias && !weak) {
    fprintf(stderr, "fakefb: FAKEFB_FAULT=%s is no fault (alias:PAGE, weak-bit:WORD:BIT or fade:WORD:BIT:MS)\n", fault);
    return false;
  }
  // Divided, not multiplied: a huge number must not wrap into the slot.
  if ((alias && (a == 0 || a >= bytes / PAGE)) || (weak && (a >= bytes / 4 || b > 31))) {
    fprintf(stderr, "fakefb: FAKEFB_FAULT=%s does not fit a slot of %zu bytes\n", fault, bytes);
    return false;
  }
  int fd = memfd_create("faulty-slot", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  auto* base = reinterpret_cast<unsigned char*>(start);
  bool ok = mmap(base, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
  if (ok && alias)
    ok = mmap(base + a * PAGE, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
  close(fd);              // the mappings keep the memory
  if (!ok) return false;  // a failed alias leaves the plain memfd: zero, as calloc left the slot
  slot.start = addr;
  slot.bytes = len;
  if (weak) {
    slot.word = reinterpret_cast<uint32_t*>(base) + a;
    slot.mask = uint32_t{1} << b;
    slot.fade_ms = fade ? static_cast<long>(ms) : 0;
    slot.flipping = pthread_create(&slot.flipper, nullptr, fade ? fade_loop : flip_loop, nullptr) == 0;
  }
  fprintf(stderr, "fakefb: first slot at %p (%zu bytes) with fault %s\n", static_cast<void*>(base), bytes, fault);
  return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int mlock(const void* addr, size_t len) {
  static lock_fn real = next_symbol<lock_fn>("mlock");
  const char* fault = getenv("FAKEFB_FAULT");
  if (fault != nullptr && *fault && len >= MIN_SLOT_BYTES) {
    pthread_mutex_lock(&slot_lock);
    if (!fault_placed) {
      fault_placed = true;
      place_fault(fault, reinterpret_cast<uintptr_t>(addr), len);
    }
    pthread_mutex_unlock(&slot_lock);
  }
  return real(addr, len);
}

__attribute__((visibility("default"))) int munlock(const void* addr, size_t len) {
  static lock_fn real = next_symbol<lock_fn>("munlock");
  pthread_mutex_lock(&slot_lock);
  if (slot.start != 0 && reinterpret_cast<uintptr_t>(addr) == slot.start) {
    // The slot is about to be freed: no flip may land in unmapped memory.
    if (slot.flipping) {
      __atomic_store_n(&stop_flipping, true, __ATOMIC_RELAXED);
      pthread_join(slot.flipper, nullptr);
    }
    slot = FaultySlot{};
  }
  pthread_mutex_unlock(&slot_lock);
  return real(addr, len);
}

}  // extern "C"
