// The status page: banner, counters, run time, temperatures, power and CPU
// status, help, debug lines, the menu and the last eight messages, drawn one
// text row at a time. The page moves down a row per completed cycle so that
// no pixel of the panel shows the same thing for the whole run.
#include "display/status_screen.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "device/power_supply.h"
#include "device/thermal.h"
#include "display/screen.h"
#include "display/text_renderer.h"
#include "log/run_log.h"

char debug_lines[DEBUG_LINES][DEBUG_LINE_BYTES];
char message_lines[MESSAGE_LINES][MESSAGE_LINE_BYTES];
bool message_alert[MESSAGE_LINES];
uint32_t message_count = 0;
uint16_t colour_index = 0;

namespace {

constexpr const char RULE[] = "------------------------------";
// Rows from the top of the page to the first menu entry.
constexpr uint32_t MENU_OFFSET = 21;
// The page without its menu entries: 21 rows above, the rule and 8 messages below.
constexpr uint32_t PAGE_ROWS_WITHOUT_MENU = MENU_OFFSET + 1 + MESSAGE_LINES;

struct PageValues {
  int selected;
  const MenuItem* menu;
  uint32_t elapsed;
  const char* power;
  const char* cpu;
};

// How much of a message a row shows: all of it when it fits; else up to the
// row's end, unless that end cuts a word holding a digit ("ram=2048MB"
// shown as "ram=20" would read as 20 MB), which is then left out with the
// blanks before it. Words without digits are still cut at the row's end,
// and so is a first word that does not fit.
size_t shown_length(const char* text, size_t cols) {
  const size_t len = strlen(text);
  if (len <= cols || text[cols] == ' ') return len <= cols ? len : cols;
  size_t word = cols;
  while (word > 0 && text[word - 1] != ' ') --word;
  bool number = false;
  for (size_t i = word; text[i] != '\0' && text[i] != ' '; ++i) number = number || (text[i] >= '0' && text[i] <= '9');
  if (!number || word == 0) return cols;
  while (word > 0 && text[word - 1] == ' ') --word;
  return word;
}

void draw_page_frame(uint8_t* base, void* ctx) {
  const auto* v = static_cast<const PageValues*>(ctx);
  draw_status_screen(base, &test_status, v->selected, v->menu, v->elapsed, v->power, v->cpu);
}

}  // namespace

int screen_refresh(int selected, const MenuItem* menu) {
  uint32_t elapsed = 0;
  const char* cpu;
  if (test_running) {
    struct timeval now;
    monotonic_clock(&now);
    elapsed = static_cast<uint32_t>(now.tv_sec - test_start_time.tv_sec);
    cpu = cpu_status(0);
  } else {
    cpu = cpu_status(1);
  }
  PageValues values = {selected, menu, elapsed, pwr_status(), cpu};
  screen_present(draw_page_frame, &values);
  return 0;
}

void draw_status_screen(uint8_t* base, const TestStatus* status, int selected, const MenuItem* menu, uint32_t elapsed,
                        const char* power, const char* cpu) {
  colour_index = static_cast<uint16_t>((colour_index + 1) % 3);
  const uint16_t colour = status_colours[colour_index];
  const uint16_t selected_colour = status_colours[(colour_index + 1) % 3];

  const uint32_t hours = elapsed / 3600, minutes = (elapsed % 3600) / 60, seconds = elapsed % 60;
  const auto cycles = static_cast<uint32_t>(status->cycles);
  const uint32_t half = text_rows / 2;
  const uint32_t first_row = half ? cycles % half : cycles;
  // Blank what lies above the page: an earlier page that stood more than
  // one row higher drew there.
  for (uint32_t row = 0; row < first_row && row < text_rows; ++row) draw_text_row(base, row, 0, colour, "%s", "");
  uint32_t r = first_row;

  draw_text_row(base, r++, 0, colour, " ");
  draw_text_row(base, r++, 0, colour, "%s", RULE);
  draw_text_row(base, r++, 0, colour, "RAMCHECK Ver 4.1.0 5/20/2015");
  draw_text_row(base, r++, 0, colour, "memsize: %d MB", status->memsize);
  const uint16_t cycle_colour = status->errcnt != 0 ? error_colour : colour;
  if (run_budget_s != 0) {
    // A timed run: its time left where a cycle limit would stand.
    const uint32_t budget = static_cast<uint32_t>(run_budget_s);
    const uint32_t left = elapsed < budget ? budget - elapsed : 0;
    draw_text_row(base, r++, 0, cycle_colour, "cycle: %d left %u:%02u  errors:%d", status->cycles, left / 60, left % 60,
                  status->errcnt);
  } else if (status->max_cycles != 0) {
    draw_text_row(base, r++, 0, cycle_colour, "cycle: %d of %d  errors:%d", status->cycles, status->max_cycles,
                  status->errcnt);
  } else {
    draw_text_row(base, r++, 0, cycle_colour, "cycle: %d  errors:%d", status->cycles, status->errcnt);
  }
  draw_text_row(base, r++, 0, colour, "duration %03u:%02u:%02u ", hours, minutes, seconds);
  draw_text_row(base, r++, 0, colour, "%s", RULE);
  draw_text_row(base, r++, 0, colour, "tsns_%d:%dC  tsns_%d:%dC", status->scan_max_sensor, status->scan_max_temp,
                status->scan_min_sensor, status->scan_min_temp);
  draw_text_row(base, r++, 0, colour, "MAXtsns_%d:%dC  MINtsns_%d:%dC", status->overall_max_sensor,
                status->overall_max_temp, status->overall_min_sensor, status->overall_min_temp);
  draw_text_row(base, r++, 0, colour, "%s", cpu);
  draw_text_row(base, r++, 0, colour, "%s", power);
  draw_text_row(base, r++, 0, colour, "%s", RULE);
  draw_text_row(base, r++, 0, colour, "How to use:");
  draw_text_row(base, r++, 0, colour, "Vol up/down to go thru menu");
  draw_text_row(base, r++, 0, colour, "Power Key to select");
  for (const char* line : debug_lines) draw_text_row(base, r++, 0, colour, "(dbg)%s", line);
  draw_text_row(base, r++, 0, colour, "%s", RULE);
  draw_text_row(base, r++, 0, colour, "THE MENU:");

  uint32_t n = 0;
  for (; menu[n].action != MENU_END; ++n) {
    const bool is_selected = static_cast<int>(n) == selected;
    draw_text_row(base, r++, 0, is_selected ? selected_colour : colour, "%c%c%d)%s", is_selected ? '-' : ' ',
                  is_selected ? '>' : ' ', static_cast<int>(n + 1), menu[n].label);
  }
  draw_text_row(base, r++, 0, colour, "%s", RULE);

  // Oldest first; before eight messages exist, the slots in order.
  const uint32_t start = message_count > MESSAGE_LINES ? message_count - MESSAGE_LINES : 0;
  for (uint32_t k = 0; k < MESSAGE_LINES; ++k) {
    const uint32_t slot = (start + k) % MESSAGE_LINES;
    const char* message = message_lines[slot];
    draw_text_row(base, r++, 0, message_alert[slot] ? error_colour : colour, "%.*s",
                  static_cast<int>(shown_length(message, text_cols)), message);
  }

  // Blank what lies below the page, which an earlier, higher page drew.
  for (uint32_t row = first_row + PAGE_ROWS_WITHOUT_MENU + n; row < text_rows; ++row) {
    draw_text_row(base, row, 0, colour, "%s", "");
  }
}

void set_debug_lines(const char* line1, const char* line2, const char* line3, const char* line4) {
  const char* lines[DEBUG_LINES] = {line1, line2, line3, line4};
  for (int i = 0; i < DEBUG_LINES; ++i) {
    if (lines[i]) snprintf(debug_lines[i], DEBUG_LINE_BYTES, "%s", lines[i]);
  }
}

void add_message_line(const char* format, ...) {
  char* slot = message_lines[message_count % MESSAGE_LINES];
  va_list ap;
  va_start(ap, format);
  vsnprintf(slot, MESSAGE_LIMIT, format, ap);
  va_end(ap);
  message_alert[message_count % MESSAGE_LINES] = false;
  // The run may end in a restart: each message must be on storage at once.
  // Counted first: a failed log write adds a message of its own.
  ++message_count;
  if (log_file) log_line(slot);
}

void put_message_line(const char* text, bool alert, int limit) {
  const uint32_t slot = message_count % MESSAGE_LINES;
  snprintf(message_lines[slot], static_cast<size_t>(limit), "%.*s", limit - 1, text);
  message_alert[slot] = alert;
  ++message_count;
}

void add_run_line(bool alert, const char* text) {
  // In the ring first: a failed log write adds a message of its own.
  put_message_line(text, alert, MESSAGE_LINE_BYTES);
  log_line(text);
  printf("%s\n", text);
}
