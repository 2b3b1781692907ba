// /proc/meminfo, read by one rule for every figure the program takes from it.
#pragma once

#include <cstddef>
#include <cstdint>

enum class MeminfoFigure { MEM_TOTAL, MEM_FREE, CACHED, MEM_AVAILABLE };

// A figure in kB as one word: -1 when it is no number, negative, or 2^41 kB
// (2 PiB) or more, which cannot be true (and two such would overflow the
// megabytes of their sum).
long long meminfo_kb(const char* word);

enum MeminfoResult : int {
  MEMINFO_READ = 0,
  MEMINFO_UNREADABLE = -1,  // the file cannot be opened
  MEMINFO_IMPOSSIBLE = -2,  // a wanted figure cannot be true; the reading stopped there
};

// Reads the file as "name value unit" words and calls found(ctx, figure,
// kB) for every line that names one of the wanted figures, in file order,
// until it has read as many such lines as figures are wanted, or the file
// ends: a phone's meminfo may be a file that never ends.
MeminfoResult read_meminfo(const MeminfoFigure* wanted, size_t count,
                           void (*found)(void* ctx, MeminfoFigure figure, long long kb), void* ctx);

// MemTotal in MB (the start line's ram=), 0 when it cannot be read.
int32_t mem_total_mb();
