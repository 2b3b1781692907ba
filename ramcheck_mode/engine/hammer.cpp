// The hammer test on real memory. The loop with its flushes is arm64's:
// `dc civac` (clean and invalidate a line to the point of coherency), which
// Linux lets user programs run; 32-bit ARM gives user programs no such
// instruction, and other machines are not phones: no build but arm64 has
// the loop, and the host build can never hammer the memory it runs on.
#include "engine/hammer.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "engine/failure_report.h"
#include "engine/hammer_loops.h"
#include "log/run_log.h"

#if defined(__aarch64__)

namespace {

// Real memory with arm64's line flush.
struct FlushedWords {
  static uint32_t load(uintptr_t a) { return *reinterpret_cast<const volatile uint32_t*>(a); }
  static void store(uintptr_t a, uint32_t v) { *reinterpret_cast<volatile uint32_t*>(a) = v; }
  static void flush(uintptr_t a, size_t bytes) {
    for (uintptr_t line = a & ~uintptr_t{63}; line < a + bytes; line += 64)
      asm volatile("dc civac, %0" ::"r"(line) : "memory");
    asm volatile("dsb sy" ::: "memory");
  }
  // Each read goes to the memory: its line is flushed after it, and the
  // barrier holds the next reads until the flushes are done.
  static void hammer(uintptr_t a, uintptr_t b, uint32_t reads) {
    for (uint32_t i = 0; i < reads; ++i) {
      uint32_t x, y;
      asm volatile(
          "ldr %w0, [%2]\n\t"
          "ldr %w1, [%3]\n\t"
          "dc civac, %2\n\t"
          "dc civac, %3\n\t"
          "dsb sy"
          : "=&r"(x), "=&r"(y)
          : "r"(a), "r"(b)
          : "memory");
    }
  }
};

// The flush in a child: a kernel that traps it ends the child, not the run.
const char* flush_refusal() {
  const pid_t child = fork();
  if (child < 0) return "cannot start a process to try the cache flush";
  if (child == 0) {
    static volatile uint32_t word;
    FlushedWords::flush(reinterpret_cast<uintptr_t>(&word), 4);
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return "cannot try the cache flush";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return nullptr;
  return "the kernel does not let user programs flush a cache line (dc civac)";
}

// Frame numbers in the page map: root outside a user namespace.
const char* frames_refusal() {
  static volatile uint32_t word = 1;
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/pagemap", static_cast<int>(getpid()));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "the page map cannot be read";
  const uintptr_t virt = reinterpret_cast<uintptr_t>(&word);
  unsigned char entry[8] = {};
  const ssize_t got = pread(fd, entry, sizeof entry, static_cast<off_t>(virt / page_size) * 8);
  close(fd);
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | entry[i];
  if (got != 8 || (value & ((uint64_t{1} << 55) - 1)) == 0)
    return "the page map gives no frame numbers (root outside a user namespace sees them)";
  return nullptr;
}

}  // namespace

const char* hammer_refusal() {
  static const char* refusal = [] {
    if (page_size > hammer::HAMMER_ROW_BYTES) return "pages larger than the hammer test's row";
    const char* why = flush_refusal();
    return why != nullptr ? why : frames_refusal();
  }();
  return refusal;
}

int32_t hammer_pool(void** slots, uint32_t count, uint32_t slot_bytes, bool (*keep_going)(void** slots)) {
  if (hammer_refusal() != nullptr) return -2;
  report_stream = log_file;
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  // The pool's whole pages, by physical address; a page the map gives no
  // frame for is no page of the pool here (its neighbours are skipped).
  std::vector<hammer::Page> pages;
  for (uint32_t i = 0; i < count; ++i) {
    if (slots[i] == nullptr) continue;
    const uintptr_t start = reinterpret_cast<uintptr_t>(slots[i]);
    const uintptr_t first = (start + page_size - 1) / page_size * page_size;
    for (uintptr_t p = first; p + page_size <= start + slot_bytes; p += page_size) {
      const uint64_t phys = pagemap_phys(p);
      if (phys != 0) pages.push_back({phys, p});
    }
  }
  std::sort(pages.begin(), pages.end(), [](const hammer::Page& a, const hammer::Page& b) { return a.phys < b.phys; });
  pages.erase(std::unique(pages.begin(), pages.end(),
                          [](const hammer::Page& a, const hammer::Page& b) { return a.phys == b.phys; }),
              pages.end());
  const hammer::Outcome out = hammer::hammer_pages<FlushedWords>(pages.data(), pages.size(), page_size,
                                                                 [slots, keep_going] { return keep_going(slots); });
  clock_gettime(CLOCK_MONOTONIC, &t1);
  const double seconds = static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
  char line[200];
  snprintf(line, sizeof line,
           "Hammer: %u rows hammered, %u skipped (memory within %u KiB of an aggressor not the pool's), %.1f s%s\n",
           out.hammered, out.skipped, static_cast<unsigned>(hammer::HAMMER_WINDOW_BYTES >> 10), seconds,
           out.stopped ? ", stopped" : "");
  log_printf(report_stream, "%s", line);
  fputs(line, stdout);
  if (out.failures != 0) {
    log_flush(report_stream);
    sync();
    return -1;
  }
  return out.stopped ? -3 : 0;
}

#else

const char* hammer_refusal() {
#if defined(__arm__)
  return "32-bit ARM gives user programs no instruction to flush a cache line";
#else
  return "built for the phones' arm64 target only: this build never hammers the machine it runs on";
#endif
}

int32_t hammer_pool(void**, uint32_t, uint32_t, bool (*)(void**)) { return -2; }

#endif
