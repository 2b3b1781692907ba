// Threads for the benchmarks: the CPUs they run on, and a crew of
// persistent threads, thread k pinned to the k-th of those CPUs, that runs
// one operation at a time on all of its threads. The references run on a
// crew rather than on fresh threads per operation: starting threads is the
// case's cost, never the limit's. A pass's workers are pinned the same way
// (pinned_start_worker), so a case and its references run on the same CPUs.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/ramcheck.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// The CPUs the benchmark uses, in order: --cpus=LIST, else those the
// process may run on (so taskset chooses them too). Empty (--cpus=none):
// no thread is pinned, the workers start as the program starts them.
inline std::vector<int>& cpus() {
  static std::vector<int> list;
  return list;
}

// "0-3,8,10-11" (or "none") into CPU numbers; false on anything else.
inline bool parse_cpu_list(const char* text, std::vector<int>& out) {
  out.clear();
  if (strcmp(text, "none") == 0) return true;
  const char* p = text;
  while (*p != '\0') {
    char* end;
    const long first = strtol(p, &end, 10);
    if (end == p || first < 0 || first >= CPU_SETSIZE) return false;
    long last = first;
    p = end;
    if (*p == '-') {
      last = strtol(p + 1, &end, 10);
      if (end == p + 1 || last < first || last >= CPU_SETSIZE) return false;
      p = end;
    }
    for (long c = first; c <= last; ++c) out.push_back(static_cast<int>(c));
    if (*p == ',')
      ++p;
    else if (*p != '\0')
      return false;
  }
  return !out.empty();
}

inline void use_allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  cpus().clear();
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus().push_back(c);
}

// The CPU of thread k (wrapping round when there are fewer CPUs).
inline int cpu_of(uint32_t k) { return cpus()[k % cpus().size()]; }

inline std::string cpu_list_text(uint32_t threads) {
  if (cpus().empty()) return "none (no thread pinned)";
  std::string s;
  for (uint32_t k = 0; k < threads; ++k) s += (k ? "," : "") + std::to_string(cpu_of(k));
  return s;
}

inline void pin_self(uint32_t k) {
  if (cpus().empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu_of(k), &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The driver's thread starter with worker k pinned as crew thread k is.
inline int pinned_start_worker(pthread_t* thread, void* (*body)(void*), void* record) {
  if (cpus().empty()) return pthread_create(thread, nullptr, body, record);
  const auto k = static_cast<uint32_t>(static_cast<TestThread*>(record) - test_threads);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu_of(k), &set);
  pthread_attr_setaffinity_np(&attr, sizeof set, &set);
  const int err = pthread_create(thread, &attr, body, record);
  pthread_attr_destroy(&attr);
  return err;
}

// Persistent threads. run(fn) starts fn(k) on every thread at one moment
// (each waits, awake, for the start) and returns the seconds from that
// moment to the end of the last.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

class Crew {
 public:
  explicit Crew(uint32_t threads) : threads_(threads) {
    for (uint32_t k = 0; k < threads; ++k) pool_.emplace_back([this, k] { serve(k); });
  }
  ~Crew() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
      ++generation_;
    }
    wake_.notify_all();
    for (auto& t : pool_) t.join();
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  uint32_t size() const { return threads_; }

  double run(const std::function<void(uint32_t)>& fn) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &fn;
      ready_ = 0;
      done_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    while (ready_.load(std::memory_order_acquire) < threads_) std::this_thread::yield();
    const auto t0 = Clock::now();
    go_.store(generation_, std::memory_order_release);
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return done_ == threads_; });
    return std::chrono::duration<double>(last_end_ - t0).count();
  }

 private:
  void serve(uint32_t k) {
    pin_self(k);
    uint64_t seen = 0;
    for (;;) {
      const std::function<void(uint32_t)>* job;
      uint64_t gen;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        if (quit_) return;
        seen = gen = generation_;
        job = job_;
      }
      ready_.fetch_add(1, std::memory_order_acq_rel);
      while (go_.load(std::memory_order_acquire) != gen) relax();
      (*job)(k);
      const auto end = Clock::now();
      std::lock_guard<std::mutex> lock(mutex_);
      if (done_ == 0 || end > last_end_) last_end_ = end;
      if (++done_ == threads_) finished_.notify_one();
    }
  }

  const uint32_t threads_;
  std::vector<std::thread> pool_;
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  const std::function<void(uint32_t)>* job_ = nullptr;
  uint64_t generation_ = 0;
  bool quit_ = false;
  std::atomic<uint32_t> ready_{0};
  std::atomic<uint64_t> go_{0};
  uint32_t done_ = 0;
  Clock::time_point last_end_;
};

// One crew per thread count, made on first use.
inline Crew& crew(uint32_t threads) {
  static std::vector<std::unique_ptr<Crew>> crews(MAX_WORKERS + 1);
  if (!crews[threads]) crews[threads] = std::make_unique<Crew>(threads);
  return *crews[threads];
}

}  // namespace bench
