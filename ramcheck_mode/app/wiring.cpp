// The hooks through which a subsystem reaches one above it, pointed at the
// program's own functions. They are set here, at the top, where every
// header may be included, so that no subsystem includes one against the
// direction (the README's layout section); tests point them elsewhere.
#include "display/status_screen.h"
#include "engine/slot_pool.h"
#include "log/run_log.h"

// The log's failure in the ring, as an ordinary message is kept, in the
// error colour.
void (*show_log_failure)(const char* text) = [](const char* text) { put_message_line(text, true, MESSAGE_LIMIT); };

PoolLines pool_lines = {set_debug_lines, add_message_line};
