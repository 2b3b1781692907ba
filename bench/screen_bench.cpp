// The cost of one status-page frame on a 1080 x 1920 panel at 32 bits per
// pixel (every row drawn cell by cell, then the copy into the second screen)
// against one memcpy of a whole screen. The target is a ratio of at most 4;
// FrameVsMemcpy reports it as the counter "ratio".
//   build/host/bench/screen_bench
// The rows' "printing" lines go to /dev/null while a benchmark runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "core/menu.h"
#include "core/run_state.h"
#include "display/screen.h"
#include "display/status_screen.h"
#include "display/text_renderer.h"

namespace {

constexpr uint32_t WIDTH = 1080, HEIGHT = 1920, BYTES_PER_PIXEL = 4;
constexpr size_t SCREEN_BYTES = static_cast<size_t>(WIDTH) * HEIGHT * BYTES_PER_PIXEL;

const MenuItem MENU[] = {
    {MENU_RUN_STOP, "Run(Auto)/Stop RAM test"},
    {MENU_AUTO_ALLOCATE, "Auto-allocate RAM"},
    {MENU_MORE_MEMORY, "More memory"},
    {MENU_LESS_MEMORY, "Less memory"},
    {MENU_QUIT, "Quit"},
    {MENU_END, ""},
};

// Two screens of memory standing in for the framebuffer mapping, and the
// console output silenced.
class Panel {
 public:
  Panel() : memory_(2 * SCREEN_BYTES, 0) {
    std::cout.flush();
    fflush(stdout);
    saved_stdout_ = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    draw_init(WIDTH, HEIGHT, BYTES_PER_PIXEL);
    saved_ = framebuffer;
    framebuffer.base = memory_.data();
    framebuffer.fd = -1;
    framebuffer.fix.smem_len = static_cast<uint32_t>(memory_.size());
    framebuffer.var.yres = HEIGHT;
    for (int i = 0; i < 8; ++i) add_message_line("message line %d of the run", i);
    set_debug_lines("slot 12 of 40", "pattern pass 3", "cores 8", "auto");
  }
  ~Panel() {
    framebuffer = saved_;
    fflush(stdout);
    dup2(saved_stdout_, STDOUT_FILENO);
    close(saved_stdout_);
  }
  uint8_t* memory() { return memory_.data(); }

 private:
  std::vector<uint8_t> memory_;
  Framebuffer saved_{};
  int saved_stdout_ = -1;
};

void draw_page(uint8_t* base, void*) {
  TestStatus status = TEST_STATUS_INITIAL;
  status.memsize = 1120;
  status.cycles = 4;
  draw_status_screen(base, &status, 1, MENU, 3725, "CHGR=usb, B=87%,31.0C,4.012v", "ON:0-7, 1.8Ghz, 1.8Ghz");
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void StatusFrame(benchmark::State& state) {
  Panel panel;
  for (auto _ : state) {
    screen_present(draw_page, nullptr);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SCREEN_BYTES));
}
BENCHMARK(StatusFrame)->Unit(benchmark::kMillisecond);

void ScreenMemcpy(benchmark::State& state) {
  Panel panel;
  for (auto _ : state) {
    memcpy(panel.memory() + SCREEN_BYTES, panel.memory(), SCREEN_BYTES);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SCREEN_BYTES));
}
BENCHMARK(ScreenMemcpy)->Unit(benchmark::kMillisecond);

// Frames and copies interleaved, so both see the same machine at the same
// moment; ratio = time of a frame / time of one whole-screen memcpy.
void FrameVsMemcpy(benchmark::State& state) {
  Panel panel;
  double frame_s = 0, copy_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    screen_present(draw_page, nullptr);
    benchmark::ClobberMemory();
    frame_s += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    memcpy(panel.memory() + SCREEN_BYTES, panel.memory(), SCREEN_BYTES);
    benchmark::ClobberMemory();
    copy_s += seconds_since(t0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["frame_ms"] = 1e3 * frame_s / n;
  state.counters["memcpy_ms"] = 1e3 * copy_s / n;
  state.counters["ratio"] = copy_s > 0 ? frame_s / copy_s : 0;
}
BENCHMARK(FrameVsMemcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
