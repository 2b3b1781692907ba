// Framebuffer start-up, frame presentation and close.
#pragma once

#include <linux/fb.h>

#include <cstdint>

struct Framebuffer {
  uint8_t* base;
  int fd;
  fb_fix_screeninfo fix;
  fb_var_screeninfo var;
};

extern Framebuffer framebuffer;

int screen_init();
// Draws one frame with draw_frame(base, ctx) and shows it.
int screen_present(void (*draw_frame)(uint8_t* base, void* ctx), void* ctx);
void screen_close();
