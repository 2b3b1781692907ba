// Placeholder until this subsystem lands.
#include "ramcheck.h"

int32_t cycle_memcount = 0;

int32_t memmain(uint32_t, void* slot, int, TestType) { return slot ? 0 : -2; }
