// Placeholder until this subsystem lands.
#include "screen.h"

Framebuffer framebuffer = {};

int screen_init() { return 0; }
int screen_present(void (*draw_frame)(uint8_t*, void*), void* ctx) { (void)draw_frame; (void)ctx; return 0; }
void screen_close() {}
