// The status page and the debug and message lines shown on it.
#pragma once

#include "menu.h"

int screen_refresh(int selected, const MenuItem* menu);
// A null argument leaves that debug line as it was.
void set_debug_lines(const char* line1, const char* line2, const char* line3, const char* line4);
// Stores a message in the ring and appends it to the log.
void add_message_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
