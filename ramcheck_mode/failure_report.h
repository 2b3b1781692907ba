// Physical-address lookup and the failure reports of the test engine.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstdio>

extern pthread_mutex_t print_lock;
extern FILE* report_stream;
extern int pagemap_fd;

void pagemap_open();
uint32_t pagemap_phys(uintptr_t virt);
