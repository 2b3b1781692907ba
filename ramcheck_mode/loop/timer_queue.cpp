// The timer queue: a singly linked list kept sorted by expiry, served by the
// event loop on the main thread only.
#include "loop/timer_queue.h"

#include <time.h>

#include <climits>
#include <new>

// Expiries in 64-bit seconds: no year-2038 wrap, on 32-bit phones too. The
// platform's own C library has only a 32-bit time_t on 32-bit ARM; the
// queue reads the monotonic clock, seconds since boot, so it is safe there
// too, and only the log's time stamps are bounded by that library.
#if !defined(__BIONIC__) || defined(__LP64__)
static_assert(sizeof(time_t) == 8, "build with a 64-bit time_t (_TIME_BITS=64 on 32-bit ARM)");
#endif

Timer* timer_queue = nullptr;

namespace {

// Expiry a is strictly later than expiry b.
bool later(const Timer* a, const Timer* b) {
  return a->expiry_sec > b->expiry_sec || (a->expiry_sec == b->expiry_sec && a->expiry_usec > b->expiry_usec);
}

int64_t micros(int64_t sec, int64_t usec) { return sec * 1000000 + usec; }

bool due(const Timer* t, const struct timeval& now) {
  return micros(t->expiry_sec, t->expiry_usec) <= micros(now.tv_sec, now.tv_usec);
}

// A clock behind the time a timer was added has gone back. Every expiry
// moves back by as much as the clock went behind the latest add, so each
// timer keeps the time it had left then and the order stays, instead of
// waiting out the step (an hour back would freeze the page for an hour).
void follow_clock_back(const struct timeval& now) {
  const int64_t now_us = micros(now.tv_sec, now.tv_usec);
  int64_t latest = INT64_MIN;
  for (const Timer* t = timer_queue; t != nullptr; t = t->next)
    if (t->added_us > latest) latest = t->added_us;
  if (latest <= now_us) return;
  const int64_t shift = latest - now_us;
  for (Timer* t = timer_queue; t != nullptr; t = t->next) {
    const int64_t expiry = micros(t->expiry_sec, t->expiry_usec) - shift;
    // Floor division: expiries before the clock's zero stay normalised.
    int64_t sec = expiry / 1000000, usec = expiry % 1000000;
    if (usec < 0) {
      usec += 1000000;
      sec -= 1;
    }
    t->expiry_sec = sec;
    t->expiry_usec = static_cast<int32_t>(usec);
    t->added_us -= shift;
  }
}

}  // namespace

int add_timer(void (*callback)(uintptr_t), uintptr_t argument, int ms) {
  Timer* node = new (std::nothrow) Timer;
  if (node == nullptr) return -1;
  node->next = nullptr;

  struct timeval now;
  monotonic_clock(&now);
  // 64-bit sum: a long time-out times 1000 does not fit in 32 bits.
  int64_t usec = static_cast<int64_t>(now.tv_usec) + static_cast<int64_t>(ms) * 1000;
  int64_t sec = now.tv_sec;
  if (usec > 999999) {
    sec += usec / 1000000;
    usec %= 1000000;
  } else if (usec < 0) {  // a negative delay: borrow whole seconds
    int64_t borrow = (-usec + 999999) / 1000000;
    sec -= borrow;
    usec += borrow * 1000000;
  }
  node->expiry_sec = sec;
  node->expiry_usec = static_cast<int32_t>(usec);
  node->added_us = micros(now.tv_sec, now.tv_usec);
  node->callback = callback;
  node->argument = argument;

  // In front of the first strictly later node, so equal expiries keep the
  // order in which they were added.
  Timer** link = &timer_queue;
  while (*link != nullptr && !later(*link, node)) link = &(*link)->next;
  node->next = *link;
  *link = node;
  return 0;
}

int ms_to_next_timer() {
  if (timer_queue == nullptr) return INT_MAX;
  struct timeval now;
  monotonic_clock(&now);
  follow_clock_back(now);
  int64_t ms = (timer_queue->expiry_sec - static_cast<int64_t>(now.tv_sec)) * 1000 +
               (static_cast<int64_t>(timer_queue->expiry_usec) - now.tv_usec) / 1000;
  if (ms > INT_MAX) return INT_MAX;
  if (ms < INT_MIN) return INT_MIN;
  return static_cast<int>(ms);
}

void run_expired_timers() {
  struct timeval now;
  monotonic_clock(&now);
  follow_clock_back(now);
  // Timers a callback adds were added after now: no step back to follow.
  while (timer_queue != nullptr && due(timer_queue, now)) {
    // Unlink before the call: the callback may add timers, even in front.
    Timer* node = timer_queue;
    timer_queue = node->next;
    node->callback(node->argument);
    delete node;
  }
}

void periodic_tick(uintptr_t) { add_timer(periodic_tick, 0, 500); }

void clear_timers() {
  while (timer_queue != nullptr) {
    Timer* node = timer_queue;
    timer_queue = node->next;
    delete node;
  }
}
