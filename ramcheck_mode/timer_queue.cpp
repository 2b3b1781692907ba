// The timer queue: a singly linked list kept sorted by expiry, served by the
// event loop on the main thread only.
#include "timer_queue.h"

#include <climits>
#include <new>

Timer* timer_queue = nullptr;

void system_wall_clock(struct timeval* now) { gettimeofday(now, nullptr); }
WallClock wall_clock = system_wall_clock;

namespace {

// Expiry a is strictly later than expiry b.
bool later(const Timer* a, const Timer* b) {
  return a->expiry_sec > b->expiry_sec ||
         (a->expiry_sec == b->expiry_sec && a->expiry_usec > b->expiry_usec);
}

bool due(const Timer* t, const struct timeval& now) {
  return t->expiry_sec < now.tv_sec ||
         (t->expiry_sec == now.tv_sec && t->expiry_usec <= now.tv_usec);
}

}  // namespace

int add_timer(void (*callback)(uintptr_t), uintptr_t argument, int ms) {
  Timer* node = new (std::nothrow) Timer;
  if (node == nullptr) return -1;
  node->next = nullptr;

  struct timeval now;
  wall_clock(&now);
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
  node->expiry_sec = static_cast<int32_t>(sec);
  node->expiry_usec = static_cast<int32_t>(usec);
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
  wall_clock(&now);
  int64_t ms = (static_cast<int64_t>(timer_queue->expiry_sec) - now.tv_sec) * 1000 +
               (static_cast<int64_t>(timer_queue->expiry_usec) - now.tv_usec) / 1000;
  if (ms > INT_MAX) return INT_MAX;
  if (ms < INT_MIN) return INT_MIN;
  return static_cast<int>(ms);
}

void run_expired_timers() {
  struct timeval now;
  wall_clock(&now);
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
