// The display through the kernel's mode-setting interface, for phones
// without a framebuffer device: two dumb buffers shown in turn.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Opens /dev/dri/card0, card1, … in turn and lights the first display one
// of them can drive, in 32 bits per pixel. 0 with the surface's size in
// width and height; -1 with everything released, after a line per card
// that opened but could not be used (none when no card opens).
int drm_open(uint32_t* width, uint32_t* height);
bool drm_active();
// Draws one frame onto the drawing surface, copies it into the hidden
// buffer and shows that buffer (a page flip, or set-CRTC where flips are
// refused). The surface keeps its pixels from frame to frame.
void drm_present(void (*draw_frame)(uint8_t* base, void* ctx), void* ctx);
// Releases the buffers, their framebuffer objects, the mappings and the
// descriptor.
void drm_close();

// The system calls the display goes through. The program keeps the real
// ones; tests put a fake card here, so every answer a driver may give
// (flips refused or busy, padded rows) can be tried without one.
struct DrmCalls {
  int (*open)(const char* path, int flags);
  int (*ioctl)(int fd, unsigned long request, void* arg);
  void* (*map)(size_t length, int fd, uint64_t offset);
  int (*unmap)(void* addr, size_t length);
};
extern const DrmCalls DRM_SYSTEM_CALLS;
extern DrmCalls drm_calls;
