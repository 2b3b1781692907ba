// Placeholder until this subsystem lands.
#include "slot_pool.h"

int32_t slot_mb = 28;
uint32_t slot_bytes = 28u << 20;
uint32_t memcount = 0;
int32_t max_memcount = 0;

int free_memory_mb() { return 0; }
int autoAllocateBlock(void**) { return 0; }
void add_slot(void**) {}
void remove_slot(void**) {}
int free_all_slots(void**) { memcount = 0; return 0; }
