// The event loop on the main thread: the timer queue bounds every input
// wait, a key or uevent wakes it early, and every wake-up that is not a pure
// timer pass redraws the status page. While a run is in progress each
// iteration runs one test cycle over all slots and nothing waits between
// cycles: the tick, keys and uevents are served as they are due, and the
// page is drawn when the tick asks for it.
#include "loop/event_loop.h"

#include <cstdio>

#include "core/run_state.h"
#include "display/status_screen.h"
#include "engine/failure_report.h"
#include "engine/hammer.h"
#include "engine/slot_pool.h"
#include "loop/cycle_line.h"
#include "loop/run_outcome.h"
#include "loop/timer_queue.h"

constexpr EventLoopCalls EVENT_LOOP_SYSTEM_CALLS = {
    wait_input_event, screen_refresh, set_debug_lines, add_message_line, autoAllocateBlock, add_slot,    remove_slot,
    pagemap_open,     memmain,        log_cycle_line,  empty_pool_cause, retention_pass,    hammer_pool,
};
EventLoopCalls event_loop_calls = EVENT_LOOP_SYSTEM_CALLS;

namespace {

constexpr int MENU_ENTRIES = 5;  // the entries before MENU_END
// Key events acted on between two cycles or redraws at most; the rest wait
// for the next pass, so a device that sends keys without end cannot hold
// the loop.
constexpr int MAX_KEYS_PER_PASS = 64;

const EventLoopCalls& calls() { return event_loop_calls; }

// A run over an empty pool tests nothing and counts no error; it says so
// once, naming why the pool is empty.
bool empty_pool_reported = false;

void refresh() { calls().screen_refresh(selected, menu_table); }

int32_t plus_one(int32_t v) {  // counters wrap instead of overflowing
  return static_cast<int32_t>(static_cast<uint32_t>(v) + 1u);
}

void post_allocation() {
  calls().add_message_line("%d MB allocated in %d slots", static_cast<int>(memcount) * slot_mb,
                           static_cast<int>(memcount));
}

void start_run() {
  calls().set_debug_lines("Run the test.", nullptr, nullptr, nullptr);
  calls().add_message_line("Running...");
  run_started();
  monotonic_clock(&test_start_time);
  refresh();
  calls().pagemap_open();
  // Again: opening the page map may take a while on a loaded device.
  monotonic_clock(&test_start_time);
  refresh();
  test_running = 1;
  quit_requested = 0;
  empty_pool_reported = false;
}

void stop_run() {
  calls().set_debug_lines("AU REVOIR!", "FAREWELL!", "AUF WIEDERSEHEN!", "GOODBYE!");
  run_ended(true);
  refresh();
  test_running = 0;
  quit_requested = 1;
}

void perform_selected_action(void** slots) {
  switch (menu_table[selected].action) {
    case MENU_RUN_STOP:
      if (test_running) {
        stop_run();
      } else {
        start_run();
      }
      break;
    case MENU_AUTO_ALLOCATE:
      printf("Auto-allocating memory ");
      if (calls().autoAllocateBlock(slots) != 0) post_allocation();
      break;
    case MENU_MORE_MEMORY:
      calls().add_slot(slots);
      break;
    case MENU_LESS_MEMORY:
      calls().remove_slot(slots);
      break;
    default:
      quit_requested = 1;
      break;
  }
}

void move_selection(int step) {
  selected = (selected + step + MENU_ENTRIES) % MENU_ENTRIES;
  calls().set_debug_lines(nullptr, nullptr, menu_table[selected].label, nullptr);
}

void act_on(KeyEvent ev, void** slots) {
  switch (ev) {
    case EVENT_POWER_KEY_DOWN:
      calls().set_debug_lines(nullptr, nullptr, nullptr, "EVENT_POWER_KEY_DOWN");
      perform_selected_action(slots);
      break;
    case EVENT_POWER_KEY_UP:
      calls().set_debug_lines(nullptr, nullptr, nullptr, "EVENT_POWER_KEY_UP");
      break;
    case EVENT_VOLUME_DOWN_KEY_DOWN:
      if (!test_running) move_selection(+1);
      break;
    case EVENT_VOLUME_UP_KEY_DOWN:
      if (!test_running) move_selection(-1);
      break;
    default:  // time-out, uevent, key releases: only the redraw
      break;
  }
}

// Acts on the first event that arrives within timeout_ms and on every
// further one already read or ready, in order. False when none came.
bool serve_keys(int timeout_ms, void** slots) {
  KeyEvent ev = calls().wait_input_event(timeout_ms);
  if (ev == EVENT_NONE) return false;
  for (int n = 1;; ++n) {
    act_on(ev, slots);
    if (quit_requested || n == MAX_KEYS_PER_PASS) break;
    ev = calls().wait_input_event(0);
    if (ev == EVENT_NONE) break;
  }
  return true;
}

// Runs the timers when the tick is due: it asks for a frame.
bool serve_tick() {
  if (ms_to_next_timer() > 0) return false;
  run_expired_timers();
  return true;
}

int64_t ms_since(const struct timeval& start) {
  struct timeval now;
  monotonic_clock(&now);
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_usec - start.tv_usec) / 1000;
}

// Serves the tick and the keys, drawing as between two cycles, until ms
// have passed; false as soon as the run is stopped.
bool pause_serving(int ms, void** slots) {
  struct timeval start;
  monotonic_clock(&start);
  for (;;) {
    if (!test_running || quit_requested) return false;
    const int64_t left = ms - ms_since(start);
    if (left <= 0) return true;
    int wait = ms_to_next_timer();
    if (wait < 0) wait = 0;
    if (wait > left) wait = static_cast<int>(left);
    bool redraw = serve_keys(wait, slots);
    if (serve_tick()) redraw = true;
    if (redraw) refresh();
  }
}

// The thorough mode's retention test over the whole pool: every slot
// filled, the pause, every slot checked; then the same with the inverse.
// A slot whose check fails counts as a failed pass. False when the run was
// stopped during a pause: the cycle is not complete.
bool retention_phase(void** slots, uint32_t count) {
  static constexpr TestType PHASES[2][2] = {{TEST_RETENTION_FILL, TEST_RETENTION_CHECK},
                                            {TEST_RETENTION_FILL_INVERSE, TEST_RETENTION_CHECK_INVERSE}};
  for (const auto& phase : PHASES) {
    for (uint32_t i = 0; i < count && i < MAX_SLOTS; ++i)
      if (slots[i] != nullptr) calls().retention_pass(slot_bytes, slots[i], phase[0]);
    calls().set_debug_lines(nullptr, nullptr, nullptr, "Retention pause");
    const bool waited = pause_serving(RETENTION_PAUSE_MS, slots);
    if (!waited) return false;
    calls().set_debug_lines(nullptr, nullptr, nullptr, "Running the test!");
    for (uint32_t i = 0; i < count && i < MAX_SLOTS; ++i) {
      if (slots[i] == nullptr) continue;
      if (calls().retention_pass(slot_bytes, slots[i], phase[1]) != 0)
        test_status.errcnt = plus_one(test_status.errcnt);
      if (serve_tick()) refresh();
    }
  }
  return true;
}

// Between two victim rows of the hammer test: the tick and the keys served
// as in a pause; false once the run is stopped.
bool hammer_keeps_going(void** slots) {
  if (!test_running || quit_requested) return false;
  bool redraw = serve_keys(0, slots);
  if (serve_tick()) redraw = true;
  if (redraw) refresh();
  return test_running && !quit_requested;
}

// The hammer test over the whole pool, after the retention test: a victim
// that failed counts as a failed pass. False when the run was stopped in
// it: the cycle is not complete.
bool hammer_phase(void** slots, uint32_t count) {
  calls().set_debug_lines(nullptr, nullptr, nullptr, "Hammer test");
  const int32_t r = calls().hammer_pool(slots, count, slot_bytes, hammer_keeps_going);
  calls().set_debug_lines(nullptr, nullptr, nullptr, "Running the test!");
  if (r == -1) test_status.errcnt = plus_one(test_status.errcnt);
  return r != -3 && test_running && !quit_requested;
}

// Returns the number of slots tested.
int run_test_cycle(void** slots) {
  if (memcount == 0) {
    calls().autoAllocateBlock(slots);
    post_allocation();  // also when nothing could be allocated
    if (memcount == 0 && !empty_pool_reported) {
      empty_pool_reported = true;
      calls().add_message_line("%s", calls().empty_pool_cause());
    }
  }
  cycle_memcount = static_cast<int32_t>(memcount);
  const uint32_t count = memcount;
  int tested = 0;
  for (uint32_t i = 0; i < count && i < MAX_SLOTS; ++i) {
    calls().set_debug_lines(nullptr, nullptr, nullptr, "Running the test!");
    if (slots[i] == nullptr) continue;
    int32_t r = calls().memmain(slot_bytes, slots[i], 1, thorough_mode ? TEST_THOROUGH : TEST_ALL);
    ++tested;
    if (r != 0) test_status.errcnt = plus_one(test_status.errcnt);
    // A long cycle still shows its progress twice a second; a short slot
    // pass is not followed by a frame of its own.
    if (serve_tick()) refresh();
  }
  if (thorough_mode && tested > 0 && !retention_phase(slots, count)) return tested;
  if (hammer_mode && tested > 0 && !hammer_phase(slots, count)) return tested;

  // The line reports the cycle just finished, before the count moves on. A
  // timed run ends with the first whole cycle that finishes once its time
  // is spent, never inside one.
  const int32_t c = test_status.cycles;
  const int32_t max = test_status.max_cycles;
  const bool time_spent = run_budget_s != 0 && run_seconds() >= run_budget_s;
  if (static_cast<uint32_t>(c) % 10 == 0 || (max != 0 && c == max - 1) || time_spent) calls().log_cycle_line();
  test_status.cycles = plus_one(c);
  const bool last = time_spent || (max != 0 && static_cast<uint32_t>(test_status.cycles) >= static_cast<uint32_t>(max));
  if (last) {
    quit_requested = 1;
    run_ended(false);
  }
  // Frames follow the tick, with two more: the loop ends without another,
  // so the last frame must show the final counts and the result line; and
  // the run's first whole cycle is shown at once (a script's "wait-for
  // cycle: 1" sees it).
  if (last || c == 0) refresh();
  return tested;
}

}  // namespace

void run_event_loop(void** slots, int auto_mode) {
  bool tested = false;  // the last cycle tested a slot
  while (!quit_requested) {
    if (test_running && tested) {
      // Between two cycles that test memory nothing waits: what is due is
      // served, and a frame drawn if the tick or a key asks for one.
      bool redraw = serve_tick();
      if (serve_keys(0, slots)) redraw = true;
      if (redraw) refresh();
    } else {
      // Idle, and during a run over an empty pool (whose cycles take no
      // time and would otherwise post their allocation message as fast as
      // the log can take it): wait for a key until the next tick.
      int t = ms_to_next_timer();
      if (t <= 0) {
        run_expired_timers();  // a pure timer pass: no wait, no redraw
        continue;
      }
      if (auto_mode && !test_running) {
        act_on(EVENT_POWER_KEY_DOWN, slots);  // the run starts without a key
      } else {
        serve_keys(t, slots);
      }
      refresh();
    }
    if (test_running && menu_table[selected].action == MENU_RUN_STOP) tested = run_test_cycle(slots) > 0;
  }
}
