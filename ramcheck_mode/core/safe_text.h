// Text building and writing for the signal path, which runs on whichever
// thread took the signal, perhaps while it held a stdio or allocator lock:
// plain stores and write(2) only. Each append stops at the buffer's end
// (cap counts the terminator) and keeps the text terminated.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

inline size_t append_text(char* out, size_t cap, size_t pos, const char* text) {
  while (*text && pos + 1 < cap) out[pos++] = *text++;
  if (pos < cap) out[pos] = '\0';
  return pos;
}

inline size_t append_unsigned(char* out, size_t cap, size_t pos, uint64_t v, unsigned base) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v);
  while (n && pos + 1 < cap) out[pos++] = digits[--n];
  if (pos < cap) out[pos] = '\0';
  return pos;
}

inline size_t append_decimal(char* out, size_t cap, size_t pos, int64_t v) {
  if (v < 0) {
    pos = append_text(out, cap, pos, "-");
    return append_unsigned(out, cap, pos, 0 - static_cast<uint64_t>(v), 10);
  }
  return append_unsigned(out, cap, pos, static_cast<uint64_t>(v), 10);
}

inline size_t append_hex(char* out, size_t cap, size_t pos, unsigned v) {
  return append_unsigned(out, cap, pos, v, 16);
}

// The whole buffer, or false when the descriptor stops taking it.
inline bool write_all(int fd, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}
