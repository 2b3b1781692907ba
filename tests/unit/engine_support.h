// Shared pieces of the engine's tests: the model of faulty memory for the
// word loops, a page-map fixture, captured report destinations and
// double-mapped memory with a real address-decoder fault.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "engine/failure_report.h"
#include "engine/word_access.h"
#include "faulty_memory.h"
#include "fixture.h"

namespace engine_test {

// The model of faulty memory (faultmodel/faulty_memory.h): stuck bits
// (one word, a run of words or every word: a stuck data line), words that
// ignore writes, a write that flips bits of another word, and the fault
// classes of the coverage campaign.
using faulty_memory::EVERY_WORD;
using faulty_memory::Fault;
using faulty_memory::FaultKind;
using faulty_memory::FaultyWords;

// Page-aligned, zero-filled test memory.
class Region {
 public:
  explicit Region(size_t bytes) : bytes_(bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
  }
  ~Region() {
    if (base_) munmap(base_, bytes_);
  }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  unsigned char* bytes() const { return base_; }
  uintptr_t base() const { return reinterpret_cast<uintptr_t>(base_); }
  uintptr_t word(uint32_t i) const { return base() + uintptr_t{i} * 4; }
  uint32_t at(uint32_t i) const { return UnalignedWords::load(word(i)); }

 private:
  unsigned char* base_;
  size_t bytes_;
};

// The "present" flag of a page-map entry; the frame number is bits 0-54.
inline constexpr uint64_t PAGE_PRESENT = uint64_t{1} << 63;

// A sparse file laid out like the kernel's page map (one entry per page of
// page_size bytes), with entries only for the pages given; it replaces
// pagemap_fd while it lives.
class PagemapFixture {
 public:
  PagemapFixture() {
    char path[] = "/tmp/engine-pagemap-XXXXXX";
    fd_ = mkstemp(path);
    if (fd_ >= 0) unlink(path);
    saved_ = pagemap_fd;
    pagemap_fd = fd_;
  }
  ~PagemapFixture() {
    pagemap_fd = saved_;
    if (fd_ >= 0) close(fd_);
  }
  // Writes the raw 64-bit entry of the page holding virt.
  void set_entry(uintptr_t virt, uint64_t entry) {
    unsigned char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(entry >> (8 * i));
    if (pwrite(fd_, le, sizeof le, static_cast<off_t>(virt / page_size) * 8) != 8) abort();
  }
  // Every page of [start, start + bytes) gets frame first_frame + page index,
  // with the "present" flag bit set as the kernel does.
  void map_pages(uintptr_t start, size_t bytes, uint32_t first_frame) {
    for (size_t off = 0; off < bytes; off += page_size)
      set_entry(start + off, PAGE_PRESENT | (first_frame + off / page_size));
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

// Captures both destinations of the reports: the console (stdout) and the
// log (report_stream), and standard error for the lookup failures.
class Reports {
 public:
  Reports() : out_(1), err_(2) {
    saved_ = report_stream;
    report_stream = open_memstream(&log_buf_, &log_len_);
  }
  ~Reports() {
    finish();
    free(log_buf_);
  }
  void finish() {
    if (done_) return;
    done_ = true;
    console_ = out_.stop();
    errors_ = err_.stop();
    fclose(report_stream);
    log_ = std::string(log_buf_, log_len_);
    report_stream = saved_;
  }
  // clang-format off
  const std::string& console() { finish(); return console_; }
  const std::string& log() { finish(); return log_; }
  const std::string& errors() { finish(); return errors_; }
  // clang-format on

 private:
  fixture::Capture out_;
  fixture::Capture err_;
  FILE* saved_ = nullptr;
  char* log_buf_ = nullptr;
  size_t log_len_ = 0;
  bool done_ = false;
  std::string console_, log_, errors_;
};

// printf into a std::string, for expected lines that carry addresses.
inline std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

inline void* ptr(uintptr_t v) { return reinterpret_cast<void*>(v); }

// `pages` pages of shared memory in which some virtual pages are mapped onto
// the physical page of another: a real address-decoder fault, as when an
// address line is stuck or two lines are shorted. Each alias is a pair
// {aliased page, page whose memory it shows}.
class AliasedRegion {
 public:
  struct Alias {
    size_t page, target;
  };
  AliasedRegion(size_t pages, std::initializer_list<Alias> aliases = {}) : bytes_(pages * 4096) {
    fd_ = memfd_create("aliased", 0);
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(bytes_)) != 0) abort();
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) abort();
    base_ = static_cast<unsigned char*>(p);
    for (const Alias& a : aliases) alias(a.page, a.target);
  }
  void alias(size_t page, size_t target) {
    void* q = mmap(base_ + page * 4096, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_,
                   static_cast<off_t>(target * 4096));
    if (q == MAP_FAILED) abort();
  }
  ~AliasedRegion() {
    munmap(base_, bytes_);
    close(fd_);
  }
  AliasedRegion(const AliasedRegion&) = delete;
  AliasedRegion& operator=(const AliasedRegion&) = delete;
  unsigned char* bytes() const { return base_; }
  uintptr_t base() const { return reinterpret_cast<uintptr_t>(base_); }
  uintptr_t word(uint32_t i) const { return base() + uintptr_t{i} * 4; }

 private:
  unsigned char* base_;
  size_t bytes_;
  int fd_;
};

}  // namespace engine_test
