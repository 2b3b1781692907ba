// Placeholder until this subsystem lands.
#include "status_screen.h"

int screen_refresh(int, const MenuItem*) { return 0; }
void set_debug_lines(const char*, const char*, const char*, const char*) {}
void add_message_line(const char*, ...) {}
