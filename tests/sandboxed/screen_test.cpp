// The display start-up, frames and close through the framebuffer device,
// answered by the fake device of tools/fakefb inside the sandbox.
#include "display/screen.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/time.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/menu.h"
#include "core/run_state.h"
#include "display/status_screen.h"
#include "display/text_renderer.h"
#include "fixture.h"
#include "frame_file.h"
#include "loop/timer_queue.h"

namespace {

constexpr char DIR[] = "/tmp/fakefb";
const std::string LN = "Ln 106 screen_init ramcheck_mode/screen.cpp \n";

// The panel of one case; unset variables take the device's defaults.
struct Env {
  const char* width = nullptr;
  const char* height = nullptr;
  const char* bpp = nullptr;
  const char* line_length = nullptr;
  const char* smem_len = nullptr;
  const char* yoffset = nullptr;
  const char* fail = nullptr;
};

void set_env(const Env& e) {
  auto put = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
  fixture::remove_tree(DIR);
  setenv("FAKEFB_DIR", DIR, 1);
  setenv("FAKEFB_RECORD", "all", 1);
  put("FAKEFB_WIDTH", e.width);
  put("FAKEFB_HEIGHT", e.height);
  put("FAKEFB_BPP", e.bpp);
  put("FAKEFB_LINE_LENGTH", e.line_length);
  put("FAKEFB_SMEM_LEN", e.smem_len);
  put("FAKEFB_YOFFSET", e.yoffset);
  put("FAKEFB_FAIL", e.fail);
}

struct Frame {
  fakefb::FrameHeader header{};
  std::vector<uint8_t> pixels;

  uint32_t pixel(uint32_t x, uint32_t y) const {
    uint32_t v = 0;
    memcpy(&v, pixels.data() + static_cast<size_t>(y) * header.line_length + x * (header.bits_per_pixel / 8),
           header.bits_per_pixel / 8);
    return v;
  }
  std::set<uint32_t> band_values(uint32_t row) const {
    std::set<uint32_t> values;
    for (uint32_t y = row * cell_height; y < (row + 1) * cell_height; ++y)
      for (uint32_t x = 0; x < text_cols * cell_width; ++x) values.insert(pixel(x, y));
    return values;
  }
};

Frame read_frame(unsigned n) {
  char name[64];
  snprintf(name, sizeof name, "%s/frame-%06u.frame", DIR, n);
  std::string data = fixture::read_file(name);
  Frame f;
  if (data.size() < sizeof f.header) return f;
  memcpy(&f.header, data.data(), sizeof f.header);
  f.pixels.assign(data.begin() + sizeof f.header, data.end());
  return f;
}

std::string state() { return fixture::read_file(std::string(DIR) + "/state"); }

// Nothing of the device is left in the process: no descriptor, no mapping.
bool device_released() {
  return state().find("open 0\n") != std::string::npos &&
         fixture::read_file("/proc/self/maps").find("fb0.mem") == std::string::npos;
}

class ScreenDevice : public testing::Test {
 protected:
  void SetUp() override {
    if (!dlsym(RTLD_DEFAULT, "fakefb_loaded")) GTEST_SKIP() << "built without the fake framebuffer of tools/fakefb";
  }
  void TearDown() override { screen_close(); }
};

TEST_F(ScreenDevice, StartsUpPresentsFramesAndCloses) {
  set_env({});
  fixture::Capture out(1);
  ASSERT_EQ(screen_init(), 0);
  EXPECT_EQ(out.stop(),
            "fb_open: w: 720, h: 1280, line_length: 2880 bits_per_pixel: 32 fi.smem_len=7372800\n"
            "draw_init: w: 720, h: 1280, bpp: 4\n");
  EXPECT_EQ(state(), "frames 0\nyoffset 0\nyres_virtual 2560\nblank 0\nconsole graphics\nopen 1\n");

  // The first three pages after start-up, in the colour cycle's order, the
  // selected entry one colour ahead.
  colour_index = 0;
  const uint32_t page[] = {0xFF00EF84, 0xFFFFA200, 0xFFFFFFFF};
  const uint32_t selected[] = {0xFFFFA200, 0xFFFFFFFF, 0xFF00EF84};
  const uint32_t yoffset[] = {1280, 0, 1280};
  for (int i = 0; i < 3; ++i) {
    fixture::Capture quiet(1);
    screen_refresh(1, menu_table);
  }
  for (unsigned i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Frame f = read_frame(i + 1);
    ASSERT_EQ(f.pixels.size(), 2880u * 1280);
    EXPECT_EQ(f.header.yoffset, yoffset[i]);
    EXPECT_EQ(f.band_values(2), (std::set<uint32_t>{0xFF000000, page[i]}));
    EXPECT_EQ(f.band_values(22), (std::set<uint32_t>{0xFF000000, selected[i]}));
    EXPECT_EQ(f.band_values(23), (std::set<uint32_t>{0xFF000000, page[i]}));
  }
  screen_close();
  EXPECT_TRUE(device_released());
  screen_close();  // a second close finds nothing to release
}

// The run time is shown only while a run is in progress.
TEST_F(ScreenDevice, RefreshShowsTheRunTimeOnlyWhileRunning) {
  set_env({});
  {
    fixture::Capture quiet(1);
    ASSERT_EQ(screen_init(), 0);
  }
  const int saved_running = test_running;
  const timeval saved_start = test_start_time;
  timeval now;
  monotonic_clock(&now);
  test_start_time = {now.tv_sec - 3725, 0};
  auto duration_row = [] {
    fixture::Capture out(1);
    screen_refresh(0, menu_table);
    std::string text = out.stop();
    size_t at = text.find("printing duration ");
    return at == std::string::npos ? std::string() : text.substr(at + 9, text.find('\n', at) - at - 9);
  };
  test_running = 0;
  std::string idle = duration_row();
  test_running = 1;
  std::string running = duration_row();
  test_running = saved_running;
  test_start_time = saved_start;
  EXPECT_EQ(idle, "duration 000:00:00 ");
  // A second may pass between taking the start time and the refresh.
  EXPECT_TRUE(running == "duration 001:02:05 " || running == "duration 001:02:06 ") << running;
}

// A panel whose memory lines are longer than its visible lines: the grid
// spans the whole memory line, and both screens and the copy between them
// step by line_length, not by xres.
TEST_F(ScreenDevice, PaddedLinesWidenTheGridAndStepTheScreens) {
  Env e;
  e.line_length = "3072";  // 768 pixels of memory per 720-pixel line
  set_env(e);
  fixture::Capture out(1);
  ASSERT_EQ(screen_init(), 0);
  EXPECT_EQ(out.stop(),
            "fb_open: w: 720, h: 1280, line_length: 3072 bits_per_pixel: 32 fi.smem_len=7864320\n"
            "draw_init: w: 768, h: 1280, bpp: 4\n");
  colour_index = 0;
  {
    fixture::Capture quiet(1);
    screen_refresh(0, menu_table);
    screen_refresh(0, menu_table);
  }
  const uint32_t page[] = {0xFF00EF84, 0xFFFFA200};
  const uint32_t yoffset[] = {1280, 0};
  std::vector<bool> lit[2];  // the same page twice, in two colours
  for (unsigned i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Frame f = read_frame(i + 1);
    ASSERT_EQ(f.pixels.size(), 3072u * 1280);
    EXPECT_EQ(f.header.yoffset, yoffset[i]);
    EXPECT_EQ(f.band_values(2), (std::set<uint32_t>{0xFF000000, page[i]}));
    for (uint32_t y = 0; y < 1280; ++y)
      for (uint32_t x = 0; x < 768; ++x) lit[i].push_back(f.pixel(x, y) != 0xFF000000);
  }
  // The first frame shows the copy in the second screen: line for line the
  // page drawn in place.
  EXPECT_TRUE(lit[0] == lit[1]);
}

TEST_F(ScreenDevice, FramesAlternateFromTheReportedOffset) {
  const struct {
    const char* reported;
    uint32_t frames[3];
  } cases[] = {{"0", {1280, 0, 1280}}, {"1280", {0, 1280, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    Env e;
    e.yoffset = c.reported;
    set_env(e);
    fixture::Capture quiet(1);
    ASSERT_EQ(screen_init(), 0);
    for (int i = 0; i < 3; ++i) screen_refresh(0, menu_table);
    quiet.stop();
    for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(read_frame(i + 1).header.yoffset, c.frames[i]) << i;
    screen_close();
  }
}

// Memory for one screen: frames are drawn in place at yoffset 0. The memory
// file ends with the screen, so a copy past it would kill the test.
TEST_F(ScreenDevice, OneScreenOfMemoryIsDrawnInPlace) {
  Env e;
  e.smem_len = "3686400";
  set_env(e);
  fixture::Capture out(1);
  ASSERT_EQ(screen_init(), 0);
  colour_index = 0;
  screen_refresh(0, menu_table);
  screen_refresh(0, menu_table);
  std::string printed = out.stop();
  EXPECT_NE(printed.find("screen_init: framebuffer memory holds one screen, frames are drawn in place\n"),
            std::string::npos);
  for (unsigned i = 1; i <= 2; ++i) {
    Frame f = read_frame(i);
    EXPECT_EQ(f.header.yoffset, 0u);
    EXPECT_EQ(f.band_values(2).size(), 2u);  // the banner is on the panel
  }
  EXPECT_NE(state().find("yres_virtual 1280\n"), std::string::npos);
}

TEST_F(ScreenDevice, FailuresReportReleaseAndReturnMinusOne) {
  const std::string fb_line = "fb_open: w: 720, h: 1280, line_length: 2880 bits_per_pixel: 32 fi.smem_len=7372800\n";
  const struct {
    const char* name;
    Env env;
    std::string out;
    std::string err;
  } cases[] = {
      {"no device", {.fail = "open"}, "screen_init: fb_open failed\n" + LN, ""},
      {"fixed info", {.fail = "fscreeninfo"}, "fp_open: cannot open fb0\nscreen_init: fb_open failed\n" + LN, ""},
      {"variable info",
       {.fail = "vscreeninfo"},
       "fp_open: failed to get fb0 info\nscreen_init: fb_open failed\n" + LN,
       ""},
      {"mapping",
       {.fail = "mmap"},
       fb_line + "screen_init: fb_open failed\n" + LN,
       "failed to mmap framebuffer\n: Cannot allocate memory\n"},
      {"24 bits",
       {.width = "720", .bpp = "24"},
       "fb_open: w: 720, h: 1280, line_length: 2160 bits_per_pixel: 24 fi.smem_len=5529600\ndraw_init:  failed\n" + LN,
       ""},
      {"4 bits",
       {.bpp = "4"},
       "fb_open: w: 720, h: 1280, line_length: 360 bits_per_pixel: 4 fi.smem_len=921600\ndraw_init:  failed\n" + LN,
       ""},
      {"less than a screen",
       {.smem_len = "1000"},
       "fb_open: w: 720, h: 1280, line_length: 2880 bits_per_pixel: 32 fi.smem_len=1000\n"
       "draw_init: w: 720, h: 1280, bpp: 4\n"
       "screen_init: framebuffer memory smaller than one screen\n" +
           LN,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_env(c.env);
    fixture::Capture err(2);
    fixture::Capture out(1);
    EXPECT_EQ(screen_init(), -1);
    EXPECT_EQ(out.stop(), c.out);
    EXPECT_EQ(err.stop(), c.err);
    EXPECT_EQ(framebuffer.fd, -1);
    EXPECT_EQ(framebuffer.base, MAP_FAILED);
    if (strcmp(c.name, "no device") != 0) {
      EXPECT_TRUE(device_released()) << state();
    }
  }
}

}  // namespace
