// What the emulated phone's guest programs share: their time-stamped log
// lines and a sleep that outlasts signals.
#pragma once

#include <time.h>

#include <cstdarg>
#include <cstdio>

namespace guest {

// Where note() writes; a program points it at its log file.
inline FILE* log_file = stderr;

// "[ uptime.ms] text", flushed at once: the host reads the log while the
// guest runs and after it is gone.
inline void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void note(const char* fmt, ...) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  fprintf(log_file, "[%5ld.%03ld] ", static_cast<long>(t.tv_sec), t.tv_nsec / 1000000);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(log_file, fmt, ap);
  va_end(ap);
  fputc('\n', log_file);
  fflush(log_file);
}

inline void sleep_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0) {
  }
}

}  // namespace guest
