// The page-map lookup and the failure reports: every report takes
// print_lock, so reports of concurrent workers never interleave and their
// seek-and-read pairs on the shared page-map descriptor never mix. The log's
// copy of each line goes through the log's checked, bounded writes.
#include "engine/failure_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "log/run_log.h"

pthread_mutex_t print_lock = PTHREAD_MUTEX_INITIALIZER;
FILE* report_stream = nullptr;
int pagemap_fd = -1;
uint32_t page_size = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));

namespace {

constexpr ssize_t PAGEMAP_ENTRY_BYTES = 8;
constexpr uint64_t PAGEMAP_PRESENT = uint64_t{1} << 63;
constexpr uint64_t PAGEMAP_FRAME_MASK = (uint64_t{1} << 55) - 1;

void* as_pointer(uintptr_t v) { return reinterpret_cast<void*>(v); }

// One report line, formatted once per destination: the log's copy goes
// through the log's checked writes, the console's straight to stdout.
struct Line {
  char text[320];
};

Line word_line(WordFailure kind, const char* label, uint64_t phys, uintptr_t word, uint32_t value, uint32_t expected) {
  Line out;
  const PhysText phys_hex = phys_text(phys);
  const char* p = phys_hex.text;
  void* v = as_pointer(word);
  const size_t n = sizeof out.text;
  switch (kind) {
    case WordFailure::STUCK_HIGH:
      snprintf(out.text, n, "-%s-\taddr bit stuck high failure at addr 0x%s (virt 0x%p) is 0x%08x (intended 0x%08x)\n",
               label, p, v, value, expected);
      break;
    case WordFailure::STUCK_LOW:
      snprintf(out.text, n, "-%s-\taddr bit stuck low failure at addr 0x%s (virt 0x%p) is 0x%08x (intended 0x%08x)\n",
               label, p, v, value, expected);
      break;
    case WordFailure::SHORT:
      snprintf(out.text, n, "-%s-\taddr bit stuck short failure at addr 0x%s (virt 0x%p) is 0x%08x (intended 0x%08x)\n",
               label, p, v, value, expected);
      break;
    case WordFailure::FILL:
      snprintf(out.text, n, "-%s-\tfill failure at addr 0x%s (virt 0x%p) is 0x%8x (intended 0x%8x)\n", label, p, v,
               value, expected);
      break;
    case WordFailure::INVERT_FILL:
      snprintf(out.text, n, "-%s-\tinvert fill failure at addr 0x%s (virt 0x%p) is 0x%08x (intended 0x%08x)\n", label,
               p, v, value, expected);
      break;
  }
  return out;
}

Line table_line(const char* label, uint64_t phys, uintptr_t copied, uint32_t table, uint32_t byte_offset,
                uint32_t value, uint32_t expected) {
  Line out;
  snprintf(out.text, sizeof out.text,
           "-%s-\tfill failure at addr 0x%s (virt 0x%p, tbl 0x%08x byte offset 0x%08x) is 0x%08x (intended 0x%08x)\n",
           label, phys_text(phys).text, as_pointer(copied), table, byte_offset, value, expected);
  return out;
}

Line more_failures_line(const char* label, uint64_t more, uint64_t phys, uintptr_t last) {
  Line out;
  snprintf(out.text, sizeof out.text, "-%s-\t%llu more failures in this pass, last at addr 0x%s (virt 0x%p)\n", label,
           static_cast<unsigned long long>(more), phys_text(phys).text, as_pointer(last));
  return out;
}

Line checksum_line(const char* label, uint32_t crc, uint32_t expected) {
  Line out;
  snprintf(out.text, sizeof out.text, "-ddrTableTest-%s-\tchecksum fails.  newCRC is 0x%08x (intended 0x%08x)\n", label,
           crc, expected);
  return out;
}

}  // namespace

void pagemap_open() {
  if (pagemap_fd >= 0) {
    puts("pagemap already open");
    return;
  }
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/pagemap", static_cast<int>(getpid()));
  pagemap_fd = open(path, O_RDONLY | O_CLOEXEC);
  if (pagemap_fd < 0) perror("Failed to open pagemap file");
}

PhysText phys_text(uint64_t phys) {
  PhysText t;
  if (phys == 0) {
    snprintf(t.text, sizeof t.text, "(nil)");
  } else {
    snprintf(t.text, sizeof t.text, "0x%llx", static_cast<unsigned long long>(phys));
  }
  return t;
}

uint64_t pagemap_phys(uintptr_t virt) {
  const off_t offset = static_cast<off_t>(virt / page_size) * PAGEMAP_ENTRY_BYTES;
  // The seek and the read in one system call: a report holds print_lock
  // across it, and a stuck data line's reports come from every worker at
  // once. The seek's errors (no descriptor, an offset it cannot take) keep
  // the seek's line.
  unsigned char entry[PAGEMAP_ENTRY_BYTES];
  const ssize_t got = pread(pagemap_fd, entry, sizeof entry, offset);
  if (got < 0) {
    const bool seek = errno == EBADF || errno == ESPIPE || errno == EINVAL || errno == EOVERFLOW;
    perror(seek ? "32bit:fail to seek pagemap" : "32bit:fail to read pagemap");
    return 0;
  }
  if (got != PAGEMAP_ENTRY_BYTES) {
    // Past the end of the map: the bytes are no entry, the address is unknown.
    fprintf(stderr, "32bit:fail to read pagemap: short read (%zd of 8 bytes)\n", got);
    return 0;
  }
  uint64_t value = 0;
  for (int i = PAGEMAP_ENTRY_BYTES - 1; i >= 0; --i) value = (value << 8) | entry[i];
  const uint64_t frame = value & PAGEMAP_FRAME_MASK;
  if ((value & PAGEMAP_PRESENT) == 0 || frame == 0) return 0;
  return frame * page_size + virt % page_size;
}

void report_word_failure(WordFailure kind, const char* label, uintptr_t word, WordReader read, uint32_t expected) {
  pthread_mutex_lock(&print_lock);
  const uint64_t phys = pagemap_phys(word);
  if (report_stream) log_failure_line(report_stream, word_line(kind, label, phys, word, read(word), expected).text);
  fputs(word_line(kind, label, phys, word, read(word), expected).text, stdout);
  pthread_mutex_unlock(&print_lock);
}

void report_more_failures(const char* label, uint64_t more, uintptr_t last) {
  pthread_mutex_lock(&print_lock);
  const uint64_t phys = pagemap_phys(last);
  const Line line = more_failures_line(label, more, phys, last);
  log_failure_line(report_stream, line.text);
  fputs(line.text, stdout);
  pthread_mutex_unlock(&print_lock);
}

void report_table_failure(const char* label, uintptr_t copied, uintptr_t source, WordReader read, uint32_t table,
                          uint32_t byte_offset) {
  pthread_mutex_lock(&print_lock);
  const uint64_t phys = pagemap_phys(copied);
  // Copied value first, then the source: argument order is unspecified.
  uint32_t value = read(copied);
  uint32_t expected = read(source);
  fputs(table_line(label, phys, copied, table, byte_offset, value, expected).text, stdout);
  if (report_stream) {
    value = read(copied);
    expected = read(source);
    log_failure_line(report_stream, table_line(label, phys, copied, table, byte_offset, value, expected).text);
  }
  pthread_mutex_unlock(&print_lock);
}

void report_checksum_failure(const char* label, uint32_t crc, uint32_t expected) {
  pthread_mutex_lock(&print_lock);
  const Line line = checksum_line(label, crc, expected);
  fputs(line.text, stdout);
  log_failure_line(report_stream, line.text);
  pthread_mutex_unlock(&print_lock);
}
