// Physical-address lookup and the failure reports of the test engine.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstdio>

// Serialises every failure report (and the driver's completion count).
extern pthread_mutex_t print_lock;
// Second destination of every report; the driver points it at the test log.
extern FILE* report_stream;
// The process's page map; -1 while it is not open.
extern int pagemap_fd;
// The kernel's page size, which also sizes the page map's entries' pages.
extern uint32_t page_size;

void pagemap_open();
// Physical address of a virtual one, 64-bit on every build; 0 when the
// lookup fails or the page has no frame (not present, or a frame number
// the kernel hides from a process without CAP_SYS_ADMIN).
uint64_t pagemap_phys(uintptr_t virt);

// A physical address as "%p" prints a pointer ("0x1a2b3c010", "(nil)" for
// 0), also where a pointer is too narrow to hold it (32-bit builds with RAM
// above 4 GiB).
struct PhysText {
  char text[24];
};
PhysText phys_text(uint64_t phys);

// Reads a word for a report; each destination gets a fresh read.
using WordReader = uint32_t (*)(uintptr_t addr);

enum class WordFailure { STUCK_HIGH, STUCK_LOW, SHORT, FILL, INVERT_FILL };

// One word that read back wrong: log line first, then the console.
void report_word_failure(WordFailure kind, const char* label, uintptr_t word, WordReader read, uint32_t expected);
// After a test's first reports in one share and pass: how many more of its
// word checks failed, and the last failing word. Log line first, then the
// console.
void report_more_failures(const char* label, uint64_t more, uintptr_t last);
// A copied table word that differs from its source: console first, then the log.
void report_table_failure(const char* label, uintptr_t copied, uintptr_t source, WordReader read, uint32_t table,
                          uint32_t byte_offset);
// A table whose copy does not have the table's CRC: console first, then the log.
void report_checksum_failure(const char* label, uint32_t crc, uint32_t expected);
