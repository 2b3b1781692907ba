// Frame presentation over framebuffer memory of two screens, and of one.
// No device is opened: the
// descriptor is -1, so the pan request fails and is ignored as on a device
// that refuses it.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "display/screen.h"
#include "display/text_renderer.h"
#include "fixture.h"
#include "screen_testing.h"

namespace {

using screen_testing::MemoryScreen;

class Present : public testing::Test {
 protected:
  // A 64 x 48 panel at 16 bits: 4 x 2 cells.
  void open_memory(int screens, uint32_t yoffset) {
    {
      fixture::Capture quiet(1);
      ASSERT_EQ(draw_init(64, 48, 2), 0);
    }
    memory = MemoryScreen(screens);
    saved = framebuffer;
    framebuffer.base = memory.base();
    framebuffer.fd = -1;
    framebuffer.fix.smem_len = static_cast<uint32_t>(memory.bytes.size());
    framebuffer.var.yres = 48;
    framebuffer.var.yres_virtual = 48;
    framebuffer.var.yoffset = yoffset;
  }
  void TearDown() override { framebuffer = saved; }

  static void draw_marker(uint8_t* base, void* ctx) {
    draw_text_row(base, 0, 0, *static_cast<uint16_t*>(ctx), "%c", 127);
  }

  MemoryScreen memory{0};
  Framebuffer saved{};
};

TEST_F(Present, TwoScreensAlternateTheOffsetAndCopyTheFrame) {
  const struct {
    uint32_t reported;
    uint32_t frames[3];
  } cases[] = {{0, {48, 0, 48}}, {48, {0, 48, 0}}, {7, {0, 48, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    open_memory(2, c.reported);
    const size_t screen = memory.bytes.size() / 2;
    for (int f = 0; f < 3; ++f) {
      uint16_t colour = static_cast<uint16_t>(0x1000 + f);
      EXPECT_EQ(screen_present(draw_marker, &colour), 0);
      EXPECT_EQ(framebuffer.var.yoffset, c.frames[f]);
      EXPECT_EQ(framebuffer.var.yres_virtual, 96u);
      EXPECT_EQ(memory.pixel(0, 0), colour);
      EXPECT_TRUE(std::equal(memory.bytes.begin(), memory.bytes.begin() + screen, memory.bytes.begin() + screen));
    }
    TearDown();
  }
}

// Memory for one screen only: the frame is drawn in place and never copied
// past the end (the buffer is exactly one screen long).
TEST_F(Present, OneScreenDrawsInPlaceAtOffsetZero) {
  open_memory(1, 48);
  uint16_t colour = 0xFD00;
  for (int f = 0; f < 2; ++f) {
    EXPECT_EQ(screen_present(draw_marker, &colour), 0);
    EXPECT_EQ(framebuffer.var.yoffset, 0u);
    EXPECT_EQ(framebuffer.var.yres_virtual, 48u);
  }
  EXPECT_EQ(memory.pixel(0, 0), 0xFD00u);
}

TEST_F(Present, ClosedScreenDrawsNothing) {
  open_memory(2, 0);
  framebuffer.base = static_cast<uint8_t*>(MAP_FAILED);
  bool called = false;
  screen_present([](uint8_t*, void* ctx) { *static_cast<bool*>(ctx) = true; }, &called);
  EXPECT_FALSE(called);
}

}  // namespace
