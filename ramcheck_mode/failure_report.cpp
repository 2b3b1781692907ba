// Placeholder until this subsystem lands.
#include "failure_report.h"

pthread_mutex_t print_lock = PTHREAD_MUTEX_INITIALIZER;
FILE* report_stream = nullptr;
int pagemap_fd = -1;

void pagemap_open() {}
uint32_t pagemap_phys(uintptr_t) { return 0; }
