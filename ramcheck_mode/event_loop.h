// The main loop: timers, keys, redraws and the test cycles.
#pragma once

void run_event_loop(void** slots, int auto_mode);
