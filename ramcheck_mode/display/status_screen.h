// The status page and the debug and message lines shown on it.
#pragma once

#include <cstdint>

#include "core/menu.h"
#include "core/run_state.h"

inline constexpr int DEBUG_LINES = 4;
inline constexpr int DEBUG_LINE_BYTES = 128;  // 127 characters and the terminator
inline constexpr int MESSAGE_LINES = 8;
// Wide enough for a run's start and result lines across the widest panel;
// an ordinary message keeps 30 characters.
inline constexpr int MESSAGE_LINE_BYTES = 160;
inline constexpr int MESSAGE_LIMIT = 31;

// The page colours cycle through these, one step per page; the cycle row
// turns to error_colour once an error has been counted.
inline constexpr uint16_t status_colours[3] = {0xFFFF, 0x0770, 0xFD00};
inline constexpr uint16_t error_colour = 0x001F;

// Page state for the whole process, never reset.
extern char debug_lines[DEBUG_LINES][DEBUG_LINE_BYTES];
extern char message_lines[MESSAGE_LINES][MESSAGE_LINE_BYTES];
extern bool message_alert[MESSAGE_LINES];  // drawn in error_colour
extern uint32_t message_count;             // messages ever added; the next goes to slot message_count % 8
extern uint16_t colour_index;              // advanced before every page

// Draws and presents one page; selected is the highlighted menu entry.
int screen_refresh(int selected, const MenuItem* menu);
// Draws every row of the page into the first screen at base. elapsed is the
// run time in seconds, power and cpu the one-line status texts.
void draw_status_screen(uint8_t* base, const TestStatus* status, int selected, const MenuItem* menu, uint32_t elapsed,
                        const char* power, const char* cpu);
// A null argument leaves that debug line as it was; lines keep 127 characters.
void set_debug_lines(const char* line1, const char* line2, const char* line3, const char* line4);
// Stores a message in the ring (30 characters kept) and appends it to the log,
// flushed and synced, when the log is open.
void add_message_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A run's start or result line: whole in the log and on the console, in the
// ring as far as it holds, in error_colour when alert is set.
void add_run_line(bool alert, const char* text);
// Only the ring's part: text in the next slot (cut to limit - 1 characters),
// in error_colour when alert is set. Writes no log and no console.
void put_message_line(const char* text, bool alert, int limit);
