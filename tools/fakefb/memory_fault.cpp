// Faulty RAM for the virtual phone, in the same preload library as the
// framebuffer: the allocation hook hands the program's first memory slot out
// of a memfd mapping with a fault built in, so a whole-program run shows
// what a failing phone shows. Test tooling only, never linked into the
// programs.
//
// Environment, read at the first slot allocation:
//   FAKEFB_FAULT  unset: no fault, every allocation goes to the C library
//                 alias:PAGE        page PAGE of the slot shows the memory of
//                                   page 0 (the two are one page of the memfd),
//                                   as with an address line stuck low
//                 weak-bit:WORD:BIT a thread flips bit BIT of word WORD of the
//                                   slot every 2 ms (an atomic XOR, so the
//                                   test's own stores are never lost)
// A slot is a zero-filled allocation of at least 16 MiB; only the first is
// faulty. Its mapping starts on a 64 KiB boundary, so word WORD of the
// mapping is word WORD of the region the program tests.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t MIN_SLOT_BYTES = size_t{16} << 20;
constexpr size_t PAGE = 4096;
constexpr size_t ALIGN = size_t{64} << 10;
constexpr long FLIP_PERIOD_NS = 2'000'000;

using calloc_fn = void* (*)(size_t, size_t);
using free_fn = void (*)(void*);

calloc_fn next_calloc = nullptr;
free_fn next_free = nullptr;

// dlsym may allocate while it resolves the C library's own functions: those
// few bytes come from here and are never freed.
alignas(16) unsigned char bootstrap[4096];
size_t bootstrap_used = 0;
thread_local bool resolving = false;

struct FaultySlot {
  unsigned char* base = nullptr;  // what the program got (also in faulty_base)
  size_t bytes = 0;
  void* reservation = nullptr;    // the aligned mapping's surroundings
  size_t reserved = 0;
  pthread_t flipper{};
  bool flipping = false;
  std::atomic<bool> stop{false};
  uint32_t* word = nullptr;
  uint32_t mask = 0;
};

pthread_mutex_t slot_lock = PTHREAD_MUTEX_INITIALIZER;
bool slot_handed_out = false;
FaultySlot slot;
// Read by every free without the lock: only the one pointer can match.
std::atomic<unsigned char*> faulty_base{nullptr};

void resolve() {
  resolving = true;
  next_calloc = reinterpret_cast<calloc_fn>(dlsym(RTLD_NEXT, "calloc"));
  next_free = reinterpret_cast<free_fn>(dlsym(RTLD_NEXT, "free"));
  resolving = false;
}

__attribute__((constructor)) void resolve_at_load() {
  if (next_calloc == nullptr) resolve();
}

void* bootstrap_alloc(size_t bytes) {
  const size_t rounded = (bytes + 15) & ~size_t{15};
  if (rounded > sizeof bootstrap - bootstrap_used) return nullptr;
  void* p = bootstrap + bootstrap_used;
  bootstrap_used += rounded;
  return p;  // static storage: already zero
}

void* flip_loop(void*) {
  const timespec period = {0, FLIP_PERIOD_NS};
  while (!slot.stop.load(std::memory_order_relaxed)) {
    __atomic_fetch_xor(slot.word, slot.mask, __ATOMIC_SEQ_CST);
    nanosleep(&period, nullptr);
  }
  return nullptr;
}

// "PREFIXa" or "PREFIXa:b" (b given), numbers in C notation (0x1234).
bool numbers_after(const char* text, const char* prefix, unsigned long* a, unsigned long* b) {
  const size_t n = strlen(prefix);
  if (strncmp(text, prefix, n) != 0) return false;
  char* end = nullptr;
  *a = strtoul(text + n, &end, 0);
  if (end == text + n) return false;
  if (b == nullptr) return *end == '\0';
  if (*end != ':') return false;
  const char* second = end + 1;
  *b = strtoul(second, &end, 0);
  return end != second && *end == '\0';
}

// A shared memfd mapping of `bytes` on a 64 KiB boundary, with the fault
// asked for; nullptr when the request does not fit the slot or fails.
void* make_faulty_slot(const char* fault, size_t bytes) {
  unsigned long a = 0, b = 0;
  const bool alias = numbers_after(fault, "alias:", &a, nullptr);
  const bool weak = !alias && numbers_after(fault, "weak-bit:", &a, &b);
  if (alias && (a == 0 || (a + 1) * PAGE > bytes)) return nullptr;
  if (weak && ((a + 1) * 4 > bytes || b > 31)) return nullptr;
  if (!alias && !weak) {
    fprintf(stderr, "fakefb: FAKEFB_FAULT=%s is no fault (alias:PAGE or weak-bit:WORD:BIT)\n", fault);
    return nullptr;
  }
  int fd = memfd_create("faulty-slot", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    close(fd);
    return nullptr;
  }
  const size_t reserved = bytes + ALIGN;
  void* r = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (r == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  auto at = (reinterpret_cast<uintptr_t>(r) + ALIGN - 1) & ~(uintptr_t{ALIGN} - 1);
  void* p = mmap(reinterpret_cast<void*>(at), bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
  if (p != MAP_FAILED && alias)
    p = mmap(static_cast<unsigned char*>(p) + a * PAGE, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0)
                == MAP_FAILED
            ? MAP_FAILED
            : p;
  close(fd);  // the mappings keep the memory
  if (p == MAP_FAILED) {
    munmap(r, reserved);
    return nullptr;
  }
  slot.base = static_cast<unsigned char*>(p);
  faulty_base = slot.base;
  slot.bytes = bytes;
  slot.reservation = r;
  slot.reserved = reserved;
  if (weak) {
    slot.word = reinterpret_cast<uint32_t*>(slot.base) + a;
    slot.mask = uint32_t{1} << b;
    slot.stop = false;
    slot.flipping = pthread_create(&slot.flipper, nullptr, flip_loop, nullptr) == 0;
  }
  fprintf(stderr, "fakefb: first slot at %p (%zu bytes) with fault %s\n", p, bytes, fault);
  return p;
}

void release_faulty_slot() {
  if (slot.flipping) {
    slot.stop = true;
    pthread_join(slot.flipper, nullptr);
    slot.flipping = false;
  }
  munmap(slot.reservation, slot.reserved);
  faulty_base = nullptr;
  slot.base = nullptr;
  slot.word = nullptr;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* calloc(size_t n, size_t size) {
  if (next_calloc == nullptr) {
    if (resolving) return bootstrap_alloc(n * size);
    resolve();
  }
  size_t bytes = 0;
  if (!__builtin_mul_overflow(n, size, &bytes) && bytes >= MIN_SLOT_BYTES) {
    const char* fault = getenv("FAKEFB_FAULT");
    if (fault != nullptr && *fault) {
      pthread_mutex_lock(&slot_lock);
      void* p = nullptr;
      if (!slot_handed_out) {
        slot_handed_out = true;
        p = make_faulty_slot(fault, bytes);
      }
      pthread_mutex_unlock(&slot_lock);
      if (p != nullptr) return p;
    }
  }
  return next_calloc(n, size);
}

__attribute__((visibility("default"))) void free(void* p) {
  if (p == nullptr) return;
  auto* c = static_cast<unsigned char*>(p);
  if (c >= bootstrap && c < bootstrap + sizeof bootstrap) return;
  if (c == faulty_base.load()) {
    pthread_mutex_lock(&slot_lock);
    if (c == slot.base) {
      release_faulty_slot();
      pthread_mutex_unlock(&slot_lock);
      return;
    }
    pthread_mutex_unlock(&slot_lock);
  }
  if (next_free == nullptr) resolve();
  next_free(p);
}

}  // extern "C"
