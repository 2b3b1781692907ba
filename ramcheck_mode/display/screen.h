// display/, the screen: the framebuffer and mode setting, the text
// renderer and its font, the status page with its debug and message lines.
// It may include device/, log/ and core/; it knows nothing of the engine.
//
// The display: framebuffer device, or mode setting where there is none.
#pragma once

#include <linux/fb.h>

#include <cstdint>

struct Framebuffer {
  uint8_t* base;  // MAP_FAILED while nothing is mapped
  int fd;         // -1 while closed
  fb_fix_screeninfo fix;
  fb_var_screeninfo var;
};

extern Framebuffer framebuffer;

// Console to graphics, opens and maps the framebuffer (/dev/graphics/fb0,
// else /dev/fb0), unblanks it and sets up the text grid. Without either
// device the display is lit through mode setting instead. 0, or -1 with
// everything released.
int screen_init();
void fb_unblank();
// Draws one frame with draw_frame(base, ctx) into the first screen and shows
// it. When the framebuffer memory holds two screens, the frame is copied to
// the second and the display alternates between them; with memory for one
// screen only, the frame is drawn in place. Nothing is drawn while the
// screen is closed. Through mode setting, the frame is drawn onto the
// surface, copied into the hidden buffer and shown.
int screen_present(void (*draw_frame)(uint8_t* base, void* ctx), void* ctx);
void screen_close();
