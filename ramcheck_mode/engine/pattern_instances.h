// The bus and pattern tests over real memory, and the dispatcher the
// workers call. Regions are byte addresses and sizes in bytes; a region may
// start off a word boundary (its words are then accessed unaligned).
#pragma once

#include <cstdint>

#include "engine/selectors.h"

// 0, or the first walking-ones pattern the word did not hold.
uint32_t ramcheckDataBus(void* word);
// Null, or the address of the word named in the failure (the test stops there).
void* ramcheckAddressBus(void* start, uint32_t size);
// Null, or the first failing word.
void* ddr_arithmatic_sequence_test(void* start, uint32_t size);
// Null, or the last failing word (of the fill pass or the invert pass).
void* ddr_specific_value_test(void* start, uint32_t size, uint32_t value);
void* ddr_random_value_test(void* start, uint32_t size, uint32_t seed);
// 0 when every check passed, 1 otherwise. Touches the first 4 MiB + 64
// bytes of the region.
int ddr_table_value_test(void* start);
// 1 when the copy of table at dest has the expected CRC, else 0.
int initCRC(void* dest, const uint32_t* table, uint32_t expected);
// With TEST_ALL, how many of the four tests failed; with one test's
// selector, 1 or 0; any other selector runs nothing and returns 0.
int run_pattern_tests(const char* name, void* start, uint32_t size, TestType type);
