// loop/, the event loop: its timer queue, the course of a run (the start
// and result lines, the exit status) and the cycle line of the log. It may
// include engine/, display/, device/, log/ and core/.
//
// The main loop: timers, keys, redraws and the test cycles.
#pragma once

#include <cstdint>

#include "core/menu.h"
#include "device/input.h"
#include "engine/ramcheck.h"

// Serves timers, waits for keys no longer than until the next timer, acts on
// the menu, redraws, and runs one test cycle per iteration while a run is in
// progress, with no wait between cycles. Returns once quit_requested is set.
void run_event_loop(void** slots, int auto_mode);

// What the loop calls in the other subsystems. The program keeps the real
// functions; loop tests put recording fakes here, so a test never touches the
// display, the keys, the log or real memory slots.
struct EventLoopCalls {
  KeyEvent (*wait_input_event)(int timeout_ms);
  int (*screen_refresh)(int selected, const MenuItem* menu);
  void (*set_debug_lines)(const char* line1, const char* line2, const char* line3, const char* line4);
  void (*add_message_line)(const char* format, ...);
  int (*autoAllocateBlock)(void** slots);
  void (*add_slot)(void** slots);
  void (*remove_slot)(void** slots);
  void (*pagemap_open)();
  int32_t (*memmain)(uint32_t size, void* slot, int loops, TestType test_type);
  void (*log_cycle_line)();
  const char* (*empty_pool_cause)();
  int32_t (*retention_pass)(uint32_t size, void* slot, TestType phase);
  int32_t (*hammer_pool)(void** slots, uint32_t count, uint32_t slot_bytes, bool (*keep_going)(void** slots));
};

// The thorough mode's retention pause, between filling the pool and
// checking it (twice a cycle): the page is drawn and the keys are read
// meanwhile, and the power key stops the run. The memory refreshes every
// row within 32 to 128 ms, so a cell that fails at all fails within that
// of its last access: 1 s is eight of the longest refresh intervals
// (docs/engine.md#the-thorough-mode).
inline constexpr int RETENTION_PAUSE_MS = 1000;

extern const EventLoopCalls EVENT_LOOP_SYSTEM_CALLS;
extern EventLoopCalls event_loop_calls;
