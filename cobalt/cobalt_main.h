// The program: `cobalt [-w]`.
#pragma once

#include "watch_loop.h"

// Returns the exit status. wait is watch mode's pause between tries (the
// program's own sleep unless a test takes the steps).
int cobalt_main(int argc, char** argv, RetryWait wait = sleep_before_retry);
