// Test memory for one benchmark case: anonymous pages, 64 KiB-aligned (so
// a pass tests all of it), every page touched before the first round.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace bench {

class Buffer {
 public:
  explicit Buffer(size_t bytes) : bytes_(bytes + 65536) {
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) abort();
    map_ = static_cast<unsigned char*>(p);
    data_ = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(p) + 65535) & ~uintptr_t{65535});
    memset(data_, 0x5a, bytes);
  }
  ~Buffer() { munmap(map_, bytes_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  unsigned char* data() const { return data_; }

 private:
  size_t bytes_;
  unsigned char* map_;
  unsigned char* data_;
};

}  // namespace bench
