// Mode setting through the kernel's own interface (its uapi headers, no
// library): the resources are read into plain values, the choice of what to
// light is made over those (drm_layout), and this file only issues the
// calls. Frames are drawn onto a surface in ordinary memory, so rows a frame
// does not draw keep their pixels, as on the framebuffer, and the
// write-combined buffers are only written, never read.
#include "display/drm_display.h"

#include <drm/drm.h>
#include <drm/drm_mode.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/drm_layout.h"

namespace {

int system_open(const char* path, int flags) { return open(path, flags); }

int system_ioctl(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg); }

// The offset is a cookie beyond 4 GiB on a 64-bit kernel: a 32-bit build
// needs the 64-bit offset call.
void* system_map(size_t length, int fd, uint64_t offset) {
  return mmap64(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off64_t>(offset));
}

int system_unmap(void* addr, size_t length) { return munmap(addr, length); }

}  // namespace

const DrmCalls DRM_SYSTEM_CALLS = {system_open, system_ioctl, system_map, system_unmap};
DrmCalls drm_calls = DRM_SYSTEM_CALLS;

namespace {

constexpr int MAX_CARDS = 8;
constexpr uint32_t BYTES_PER_PIXEL = 4;
constexpr int FLIP_WAIT_MS = 200;

struct DumbBuffer {
  uint32_t handle;  // 0 while not created
  uint32_t fb_id;   // 0 while not added
  uint8_t* map;     // MAP_FAILED while not mapped
  uint64_t size;
};

struct DrmDisplay {
  int fd;
  uint32_t crtc_id;
  uint32_t connector_id;
  drm_mode_modeinfo mode;
  uint32_t width, height, pitch;
  DumbBuffer buffers[2];
  int shown;
  bool flips_refused;
  uint8_t* surface;  // width × height pixels, no padding
};

const DumbBuffer NO_BUFFER = {0, 0, static_cast<uint8_t*>(MAP_FAILED), 0};
DrmDisplay display = {-1, 0, 0, {}, 0, 0, 0, {NO_BUFFER, NO_BUFFER}, 0, false, nullptr};
DrmLayout layout;

int drm_ioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = drm_calls.ioctl(fd, request, arg);
  } while (r < 0 && (errno == EINTR || errno == EAGAIN));
  return r;
}

template <typename T>
uint64_t ptr(T* p) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

// A count the kernel reports beyond what was room for means it copied
// nothing: treated as none.
size_t fitted(uint32_t reported, size_t room) { return reported <= room ? reported : 0; }

int read_connector(int fd, uint32_t id, DrmConnector* c) {
  drm_mode_get_connector info = {};
  info.connector_id = id;
  if (drm_ioctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &info) < 0) return -1;  // probes the modes
  info.count_modes = std::min<uint32_t>(info.count_modes, DRM_MAX_MODES);
  info.count_encoders = std::min<uint32_t>(info.count_encoders, DRM_MAX_ENCODERS);
  info.count_props = 0;
  info.modes_ptr = ptr(c->modes);
  info.encoders_ptr = ptr(c->encoders);
  if (drm_ioctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &info) < 0) return -1;
  c->id = id;
  c->connection = info.connection;
  c->encoder_id = info.encoder_id;
  c->count_modes = fitted(info.count_modes, DRM_MAX_MODES);
  c->count_encoders = fitted(info.count_encoders, DRM_MAX_ENCODERS);
  return 0;
}

int read_layout(int fd) {
  memset(&layout, 0, sizeof layout);
  drm_mode_card_res res = {};
  if (drm_ioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) < 0) return -1;
  uint32_t encoder_ids[DRM_MAX_ENCODERS];
  uint32_t connector_ids[DRM_MAX_CONNECTORS];
  res.count_fbs = 0;
  res.count_crtcs = std::min<uint32_t>(res.count_crtcs, DRM_MAX_CRTCS);
  res.count_encoders = std::min<uint32_t>(res.count_encoders, DRM_MAX_ENCODERS);
  res.count_connectors = std::min<uint32_t>(res.count_connectors, DRM_MAX_CONNECTORS);
  res.crtc_id_ptr = ptr(layout.crtcs);
  res.encoder_id_ptr = ptr(encoder_ids);
  res.connector_id_ptr = ptr(connector_ids);
  const uint32_t crtcs = res.count_crtcs, encoders = res.count_encoders, connectors = res.count_connectors;
  if (drm_ioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) < 0) return -1;
  // The kernel fills at most the room given; more objects than that are
  // left out.
  layout.count_crtcs = std::min(crtcs, res.count_crtcs);
  for (uint32_t i = 0; i < std::min(encoders, res.count_encoders); ++i) {
    drm_mode_get_encoder e = {};
    e.encoder_id = encoder_ids[i];
    if (drm_ioctl(fd, DRM_IOCTL_MODE_GETENCODER, &e) < 0) continue;
    layout.encoders[layout.count_encoders++] = {e.encoder_id, e.crtc_id, e.possible_crtcs};
  }
  for (uint32_t i = 0; i < std::min(connectors, res.count_connectors); ++i) {
    if (read_connector(fd, connector_ids[i], &layout.connectors[layout.count_connectors]) == 0) {
      ++layout.count_connectors;
    }
  }
  return 0;
}

int create_buffer(int fd, DumbBuffer* b) {
  drm_mode_create_dumb create = {};
  create.width = display.width;
  create.height = display.height;
  create.bpp = 8 * BYTES_PER_PIXEL;
  if (drm_ioctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &create) < 0) return -1;
  b->handle = create.handle;
  b->size = create.size;
  display.pitch = create.pitch;
  drm_mode_fb_cmd add = {};
  add.width = display.width;
  add.height = display.height;
  add.pitch = create.pitch;
  add.bpp = 8 * BYTES_PER_PIXEL;
  add.depth = 24;  // XRGB8888: the renderer's 0xFFRRGGBB words
  add.handle = create.handle;
  if (drm_ioctl(fd, DRM_IOCTL_MODE_ADDFB, &add) < 0) return -1;
  b->fb_id = add.fb_id;
  drm_mode_map_dumb map = {};
  map.handle = create.handle;
  if (drm_ioctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &map) < 0) return -1;
  void* base = drm_calls.map(create.size, fd, map.offset);
  if (base == MAP_FAILED) return -1;
  b->map = static_cast<uint8_t*>(base);
  memset(b->map, 0, create.size);
  return 0;
}

void release_buffer(DumbBuffer* b) {
  if (b->map != MAP_FAILED) drm_calls.unmap(b->map, b->size);
  if (b->fb_id != 0) (void)drm_ioctl(display.fd, DRM_IOCTL_MODE_RMFB, &b->fb_id);
  if (b->handle != 0) {
    drm_mode_destroy_dumb destroy = {};
    destroy.handle = b->handle;
    (void)drm_ioctl(display.fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
  }
  *b = NO_BUFFER;
}

int set_crtc(uint32_t fb_id) {
  drm_mode_crtc crtc = {};
  crtc.crtc_id = display.crtc_id;
  crtc.fb_id = fb_id;
  crtc.set_connectors_ptr = ptr(&display.connector_id);
  crtc.count_connectors = 1;
  crtc.mode = display.mode;
  crtc.mode_valid = 1;
  return drm_ioctl(display.fd, DRM_IOCTL_MODE_SETCRTC, &crtc);
}

bool refused_as_not_master(int err) { return err == EACCES || err == EPERM || err == EBUSY; }

const char* const NOT_MASTER_LINE = "drm_open: %s: mode setting refused (%s): another process is the display master\n";

// Lights the display of one open card; -1 after its line, with the
// caller's release to follow.
int light(const char* path) {
  const int fd = display.fd;
  // The first opener of a card is its master already. On a booted phone the
  // composer is, and then mode setting is refused; asked first, since a
  // card also answers a process that is not master, but without probing
  // its connectors.
  if (drm_ioctl(fd, DRM_IOCTL_SET_MASTER, nullptr) < 0 && refused_as_not_master(errno)) {
    printf(NOT_MASTER_LINE, path, "SET_MASTER");
    return -1;
  }
  if (read_layout(fd) < 0) {
    printf("drm_open: %s: cannot read the display resources (%s)\n", path, strerror(errno));
    return -1;
  }
  DrmChoice choice;
  DrmSelection selected = select_drm_output(layout, &choice);
  if (selected == DRM_NO_CONNECTED_CONNECTOR) {
    printf("drm_open: %s: no connected connector\n", path);
    return -1;
  }
  if (selected == DRM_NO_CRTC) {
    printf("drm_open: %s: no encoder and CRTC can drive a connected connector\n", path);
    return -1;
  }
  const DrmConnector& connector = layout.connectors[choice.connector];
  display.connector_id = connector.id;
  display.crtc_id = choice.crtc_id;
  display.mode = connector.modes[choice.mode];
  display.width = display.mode.hdisplay;
  display.height = display.mode.vdisplay;
  for (DumbBuffer& b : display.buffers) {
    if (create_buffer(fd, &b) < 0) {
      printf("drm_open: %s: cannot set up a %ux%u buffer (%s)\n", path, display.width, display.height, strerror(errno));
      return -1;
    }
  }
  printf("drm_open: %s w: %u, h: %u, pitch: %u connector: %u crtc: %u\n", path, display.width, display.height,
         display.pitch, display.connector_id, display.crtc_id);
  display.surface = static_cast<uint8_t*>(calloc(static_cast<size_t>(display.width) * display.height, BYTES_PER_PIXEL));
  if (display.surface == nullptr) {
    printf("drm_open: %s: no memory for the drawing surface\n", path);
    return -1;
  }
  if (set_crtc(display.buffers[0].fb_id) < 0) {
    if (errno == EACCES || errno == EPERM) {
      printf(NOT_MASTER_LINE, path, "SETCRTC");
    } else {
      printf("drm_open: %s: set-CRTC failed (%s)\n", path, strerror(errno));
    }
    return -1;
  }
  display.shown = 0;
  display.flips_refused = false;
  return 0;
}

// The flip completes at the next vertical blank; until then the buffer
// being left is still scanned out and must not be drawn into.
void wait_for_flip() {
  struct pollfd p = {display.fd, POLLIN, 0};
  if (poll(&p, 1, FLIP_WAIT_MS) <= 0) return;
  char events[1024];
  (void)read(display.fd, events, sizeof events);
}

void copy_surface(uint8_t* to) {
  const size_t row = static_cast<size_t>(display.width) * BYTES_PER_PIXEL;
  if (display.pitch == row) {
    memcpy(to, display.surface, row * display.height);
    return;
  }
  for (uint32_t y = 0; y < display.height; ++y) {
    memcpy(to + static_cast<size_t>(y) * display.pitch, display.surface + y * row, row);
  }
}

}  // namespace

int drm_open(uint32_t* width, uint32_t* height) {
  for (int n = 0; n < MAX_CARDS; ++n) {
    char path[32];
    snprintf(path, sizeof path, "/dev/dri/card%d", n);
    display.fd = drm_calls.open(path, O_RDWR | O_CLOEXEC);
    if (display.fd < 0) continue;
    if (light(path) == 0) {
      *width = display.width;
      *height = display.height;
      return 0;
    }
    drm_close();
  }
  return -1;
}

bool drm_active() { return display.surface != nullptr && display.fd >= 0; }

void drm_present(void (*draw_frame)(uint8_t* base, void* ctx), void* ctx) {
  if (!drm_active()) return;
  draw_frame(display.surface, ctx);
  const int hidden = 1 - display.shown;
  const DumbBuffer& b = display.buffers[hidden];
  copy_surface(b.map);
  if (!display.flips_refused) {
    drm_mode_crtc_page_flip flip = {};
    flip.crtc_id = display.crtc_id;
    flip.fb_id = b.fb_id;
    flip.flags = DRM_MODE_PAGE_FLIP_EVENT;
    if (drm_ioctl(display.fd, DRM_IOCTL_MODE_PAGE_FLIP, &flip) == 0) {
      wait_for_flip();
      display.shown = hidden;
      return;
    }
    // Busy only while an earlier flip is pending; anything else is a
    // driver without flips.
    if (errno != EBUSY) {
      printf("drm_present: page flip refused (%s), frames shown by set-CRTC\n", strerror(errno));
      display.flips_refused = true;
    }
  }
  (void)set_crtc(b.fb_id);
  display.shown = hidden;
}

void drm_close() {
  if (display.fd >= 0) {
    for (DumbBuffer& b : display.buffers) release_buffer(&b);
    close(display.fd);
  }
  free(display.surface);
  display = {-1, 0, 0, {}, 0, 0, 0, {NO_BUFFER, NO_BUFFER}, 0, false, nullptr};
}
