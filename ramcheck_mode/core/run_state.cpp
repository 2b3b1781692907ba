#include "core/run_state.h"

TestStatus test_status = TEST_STATUS_INITIAL;
int test_running = 0;
int quit_requested = 0;
struct timeval test_start_time = {0, 0};
int thorough_mode = 0;
int hammer_mode = 0;
int32_t run_budget_s = 0;
uint32_t num_cores = 1;
