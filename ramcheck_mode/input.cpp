// Placeholder until this subsystem lands.
#include "input.h"

int open_input_devices() { return 0; }
KeyEvent wait_input_event(int) { return EVENT_NONE; }
void close_input_devices() {}
