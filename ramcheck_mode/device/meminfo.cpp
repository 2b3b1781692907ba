#include "device/meminfo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* MEMINFO_PATH = "/proc/meminfo";

// A figure of 2^41 kB (2 PiB) or more cannot be true, and the megabytes
// of two such would not fit an int.
constexpr long long MEMINFO_KB_LIMIT = 1LL << 41;

constexpr const char* FIGURE_NAMES[] = {"MemTotal:", "MemFree:", "Cached:", "MemAvailable:"};

bool named(const char* name, const MeminfoFigure* wanted, size_t count, MeminfoFigure* figure) {
  for (size_t i = 0; i < count; ++i) {
    if (strcmp(name, FIGURE_NAMES[static_cast<int>(wanted[i])]) == 0) {
      *figure = wanted[i];
      return true;
    }
  }
  return false;
}

}  // namespace

long long meminfo_kb(const char* word) {
  char* end = nullptr;
  errno = 0;
  const long long kb = strtoll(word, &end, 10);
  if (end == word || *end != '\0' || errno == ERANGE || kb < 0 || kb >= MEMINFO_KB_LIMIT) return -1;
  return kb;
}

MeminfoResult read_meminfo(const MeminfoFigure* wanted, size_t count,
                           void (*found)(void* ctx, MeminfoFigure figure, long long kb), void* ctx) {
  FILE* f = fopen(MEMINFO_PATH, "r");
  if (f == nullptr) return MEMINFO_UNREADABLE;
  // Lines of "name value unit"; the wanted lines carry a unit and stand
  // before the first line without one, so reading triples stays aligned up
  // to them.
  MeminfoResult result = MEMINFO_READ;
  size_t matches = 0;
  char name[32];
  char value[32];
  char unit[32];
  while (matches < count) {
    // The figure as a word: a number past the integer range is no undefined
    // conversion, only a figure that cannot be true.
    const int got = fscanf(f, "%31s%31s%31s", name, value, unit);
    if (got == EOF) break;
    MeminfoFigure figure;
    if (got < 2 || !named(name, wanted, count, &figure)) continue;
    const long long kb = meminfo_kb(value);
    if (kb < 0) {
      result = MEMINFO_IMPOSSIBLE;
      break;
    }
    found(ctx, figure, kb);
    ++matches;
  }
  fclose(f);
  return result;
}

int32_t mem_total_mb() {
  static constexpr MeminfoFigure WANTED[] = {MeminfoFigure::MEM_TOTAL};
  long long kb = 0;
  const auto take = [](void* ctx, MeminfoFigure, long long value) { *static_cast<long long*>(ctx) = value; };
  if (read_meminfo(WANTED, 1, take, &kb) != MEMINFO_READ) return 0;
  return static_cast<int32_t>(kb / 1024);  // below 2^41 kB: at most INT32_MAX
}
