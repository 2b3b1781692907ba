// The display: start-up, frame presentation and close. The framebuffer
// device comes first; a phone without one is driven through mode setting
// (drm_display). The page and the renderer draw onto one surface and never
// know which of the two shows it. The framebuffer device is the real one;
// tests answer its open, ioctls and mapping from a preload library
// (tools/fakefb).
#include "display/screen.h"

#include <fcntl.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "display/drm_display.h"
#include "display/text_renderer.h"

Framebuffer framebuffer = {static_cast<uint8_t*>(MAP_FAILED), -1, {}, {}};

namespace {

constexpr const char CONSOLE_DEVICE[] = "/dev/tty0";
constexpr const char* FB_DEVICES[] = {"/dev/graphics/fb0", "/dev/fb0"};
// fb_open's result when no framebuffer device opens at all.
constexpr int FB_ABSENT = -2;
// Start-up failures of the display have always been reported under this
// line number; the field's failure lists key on it.
constexpr int SCREEN_INIT_FAILURE_LINE = 106;
// The source the "Ln" lines name: the field's failure lists key on this
// text, so it stays what it has always been, wherever the file lies.
constexpr const char LN_SOURCE[] = "ramcheck_mode/screen.cpp";

int init_failed() {
  printf("Ln %d %s %s \n", SCREEN_INIT_FAILURE_LINE, "screen_init", LN_SOURCE);
  return -1;
}

// Without graphics mode the console would draw its cursor and messages over
// the page. A missing console is not an error.
void console_to_graphics() {
  int fd = open(CONSOLE_DEVICE, O_RDWR | O_SYNC);
  if (fd < 0) return;
  (void)ioctl(fd, KDSETMODE, KD_GRAPHICS);
  close(fd);
}

void close_fd() {
  close(framebuffer.fd);
  framebuffer.fd = -1;
}

int fb_open() {
  for (const char* device : FB_DEVICES) {
    framebuffer.fd = open(device, O_RDWR);
    if (framebuffer.fd >= 0) break;
  }
  if (framebuffer.fd < 0) return FB_ABSENT;
  if (ioctl(framebuffer.fd, FBIOGET_FSCREENINFO, &framebuffer.fix) < 0) {
    puts("fp_open: cannot open fb0");
    close_fd();
    return -1;
  }
  if (ioctl(framebuffer.fd, FBIOGET_VSCREENINFO, &framebuffer.var) < 0) {
    puts("fp_open: failed to get fb0 info");
    close_fd();
    return -1;
  }
  const fb_fix_screeninfo& fix = framebuffer.fix;
  const fb_var_screeninfo& var = framebuffer.var;
  printf("fb_open: w: %d, h: %d, line_length: %d bits_per_pixel: %d fi.smem_len=%d\n", static_cast<int>(var.xres),
         static_cast<int>(var.yres), static_cast<int>(fix.line_length), static_cast<int>(var.bits_per_pixel),
         static_cast<int>(fix.smem_len));
  void* base = mmap(nullptr, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, framebuffer.fd, 0);
  if (base == MAP_FAILED) {
    perror("failed to mmap framebuffer\n");
    close_fd();
    return -1;
  }
  framebuffer.base = static_cast<uint8_t*>(base);
  memset(framebuffer.base, 0, fix.smem_len);
  return 0;
}

size_t screen_bytes() { return static_cast<size_t>(screen_height) * bytes_per_line; }

// The surface is the size of the mode, in 32 bits per pixel.
int drm_init() {
  uint32_t width = 0, height = 0;
  if (drm_open(&width, &height) < 0) {
    puts("screen_init: fb_open failed");
    return init_failed();
  }
  if (draw_init(width, height, 4) < 0) {
    puts("draw_init:  failed");
    screen_close();
    return init_failed();
  }
  return 0;
}

}  // namespace

void fb_unblank() { (void)ioctl(framebuffer.fd, FBIOBLANK, FB_BLANK_UNBLANK); }

int screen_init() {
  console_to_graphics();
  int opened = fb_open();
  if (opened == FB_ABSENT) return drm_init();
  if (opened < 0) {
    puts("screen_init: fb_open failed");
    return init_failed();
  }
  uint32_t bpp = framebuffer.var.bits_per_pixel / 8;
  uint32_t width = bpp ? framebuffer.fix.line_length / bpp : 0;
  fb_unblank();
  if (draw_init(width, framebuffer.var.yres, bpp) < 0) {
    puts("draw_init:  failed");
    screen_close();
    return init_failed();
  }
  // Drawing needs one whole screen of memory; the second copy needs two.
  if (framebuffer.fix.smem_len < screen_bytes()) {
    puts("screen_init: framebuffer memory smaller than one screen");
    screen_close();
    return init_failed();
  }
  if (framebuffer.fix.smem_len < 2 * screen_bytes()) {
    puts("screen_init: framebuffer memory holds one screen, frames are drawn in place");
  }
  return 0;
}

int screen_present(void (*draw_frame)(uint8_t* base, void* ctx), void* ctx) {
  if (drm_active()) {
    drm_present(draw_frame, ctx);
    return 0;
  }
  if (framebuffer.base == MAP_FAILED) return 0;
  fb_var_screeninfo& var = framebuffer.var;
  const size_t bytes = screen_bytes();
  const bool two_screens = framebuffer.fix.smem_len >= 2 * bytes;
  if (two_screens) {
    var.yres_virtual = 2 * var.yres;
    var.yoffset = var.yoffset != 0 ? 0 : var.yres;
  } else {
    var.yres_virtual = var.yres;
    var.yoffset = 0;
  }
  draw_frame(framebuffer.base, ctx);
  if (two_screens) memcpy(framebuffer.base + bytes, framebuffer.base, bytes);
  (void)ioctl(framebuffer.fd, FBIOPUT_VSCREENINFO, &var);
  return 0;
}

void screen_close() {
  drm_close();
  if (framebuffer.base != MAP_FAILED) {
    munmap(framebuffer.base, framebuffer.fix.smem_len);
    framebuffer.base = static_cast<uint8_t*>(MAP_FAILED);
  }
  if (framebuffer.fd >= 0) close_fd();
}
