// The status page at the panel sizes of the field, compared pixel for pixel
// with the reference pictures in tests/reference. After a deliberate change
// of the page or the font, rewrite them with
//   RAMCHECK_WRITE_REFERENCE=1 build/host/tests/unit_tests --gtest_filter='ScreenReference*'
// and look at them before committing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/menu.h"
#include "core/run_state.h"
#include "display/status_screen.h"
#include "display/text_renderer.h"
#include "fixture.h"
#include "log/run_log.h"
#include "screen_testing.h"

#ifdef RAMCHECK_REFERENCE_DIR
#include <png.h>

#include "frame_file.h"
#endif

namespace {

#ifdef RAMCHECK_REFERENCE_DIR

// The table is handed over without a length, so the MENU_END entry has to stay last.
const MenuItem MENU[] = {
    {MENU_RUN_STOP, "Run(Auto)/Stop RAM test"},
    {MENU_AUTO_ALLOCATE, "Auto-allocate RAM"},
    {MENU_MORE_MEMORY, "More memory"},
    {MENU_LESS_MEMORY, "Less memory"},
    {MENU_QUIT, "Quit"},
    {MENU_END, ""},
};

// A run in its third cycle with one failed pass, every glyph of the font in
// the debug lines, three messages and the second menu entry selected.
std::vector<uint8_t> render_page(uint32_t width, uint32_t height, uint32_t bpp) {
  {
    // The inner block ends this capture before the page is drawn; draw_init has to run first
    // because the buffer below is sized from the bytes_per_line it sets.
    fixture::Capture quiet(1);
    draw_init(width, height, bpp / 8);
  }
  // Zero filling gives pixels that the page never draws the same value on every run.
  std::vector<uint8_t> screen(static_cast<size_t>(height) * bytes_per_line, 0);
  std::string glyphs;
  // Codes 32 to 127 are 96 glyphs, which split into exactly four debug lines of 24.
  for (int c = 32; c <= 127; ++c) glyphs += static_cast<char>(c);
  // These globals outlive a test, so they are reset here; otherwise the picture would depend on
  // which tests ran before.
  colour_index = 0;
  message_count = 0;
  memset(message_lines, 0, sizeof message_lines);
  set_debug_lines(glyphs.substr(0, 24).c_str(), glyphs.substr(24, 24).c_str(), glyphs.substr(48, 24).c_str(),
                  glyphs.substr(72, 24).c_str());
  FILE* saved_log = log_file;  // the messages stay out of any log
  log_file = nullptr;
  add_message_line("Run started");
  add_message_line("Allocated 10 slots, 280 MB");
  add_message_line("cycle 1: slot 4 failed");
  log_file = saved_log;

  TestStatus status = TEST_STATUS_INITIAL;
  status.memsize = 280;
  status.cycles = 2;
  status.max_cycles = 100;
  status.errcnt = 1;
  status.scan_max_sensor = 5;
  status.scan_max_temp = 47;
  status.scan_min_sensor = 0;
  status.scan_min_temp = 31;
  status.overall_max_sensor = 5;
  status.overall_max_temp = 52;
  status.overall_min_sensor = 2;
  status.overall_min_temp = 29;
  fixture::Capture quiet(1);
  draw_status_screen(screen.data(), &status, 1, MENU, 3725, "BATT 87% 4012mV 31C charging", "CPU 1804MHz x4 on");
  return screen;
}

// The line stride comes from the global bytes_per_line, so this must run before another draw_init
// changes the geometry. The result is packed at three bytes per pixel without padding between
// lines.
std::vector<uint8_t> to_rgb(const std::vector<uint8_t>& screen, uint32_t width, uint32_t height, uint32_t bpp) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  fakefb::frame_to_rgb(screen.data(), bytes_per_line, width, height, bpp, rgb.data());
  return rgb;
}

// Returns false if either libpng step fails. When only the second fails, width, height and the
// buffer have already been changed.
bool read_png(const std::string& path, uint32_t* width, uint32_t* height, std::vector<uint8_t>* rgb) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  *width = image.width;
  *height = image.height;
  // PNG_IMAGE_SIZE depends on the format, so the format is set first. For 720 x 1280 in RGB it
  // gives 2764800 bytes, the same size as the output of to_rgb.
  rgb->assign(PNG_IMAGE_SIZE(image), 0);
  return png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr) != 0;
}

bool write_png(const std::string& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  // A row stride of 0 tells libpng that the lines are packed, as to_rgb leaves them.
  return png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

struct Reference {
  uint32_t width, height, bpp;
  const char* file;
};

TEST(ScreenReference, PageMatchesTheReferencePictures) {
  const Reference refs[] = {{720, 1280, 32, "status_720x1280_32bpp.png"},
                            {1080, 1920, 32, "status_1080x1920_32bpp.png"},
                            {720, 1280, 16, "status_720x1280_16bpp.png"}};
  // Only the presence of the variable counts, so setting it to 0 or to nothing also rewrites the
  // pictures.
  const bool rewrite = getenv("RAMCHECK_WRITE_REFERENCE") != nullptr;
  for (const auto& r : refs) {
    SCOPED_TRACE(r.file);
    const std::string path = std::string(RAMCHECK_REFERENCE_DIR) + "/" + r.file;
    std::vector<uint8_t> rgb = to_rgb(render_page(r.width, r.height, r.bpp), r.width, r.height, r.bpp);
    if (rewrite) {
      ASSERT_TRUE(write_png(path, r.width, r.height, rgb));
      // A rewriting run compares nothing, so its success says nothing about the page.
      continue;
    }
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> want;
    // These checks are fatal because the loop below indexes both buffers with the same offset;
    // equal dimensions guarantee equal sizes.
    ASSERT_TRUE(read_png(path, &w, &h, &want)) << "cannot read " << path;
    ASSERT_EQ(w, r.width);
    ASSERT_EQ(h, r.height);
    // rgb.size() means "none found yet", as a pixel index is at most a third of it. At width 720,
    // a first index of 1450 is reported as x=10, y=2.
    size_t differing = 0, first = rgb.size();
    for (size_t i = 0; i < rgb.size(); i += 3) {
      if (memcmp(&rgb[i], &want[i], 3) != 0) {
        ++differing;
        if (first == rgb.size()) first = i / 3;
      }
    }
    EXPECT_EQ(differing, 0u) << "first differing pixel at x=" << first % r.width << " y=" << first / r.width;
  }
}

#else

// The same test name is kept in this build, so the comparison is listed as skipped instead of
// vanishing.
TEST(ScreenReference, PageMatchesTheReferencePictures) {
  GTEST_SKIP() << "built without tools/fakefb, which reads the reference pictures";
}

#endif

}  // namespace
