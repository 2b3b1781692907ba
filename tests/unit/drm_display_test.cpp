// Mode setting over a fake card: what the display does when a driver
// refuses page flips, is busy with one, or pads its rows.
#include "display/drm_display.h"

#include <drm/drm.h>
#include <drm/drm_mode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t CRTC = 33, ENCODER = 35, CONNECTOR = 34;
constexpr uint32_t WIDTH = 16, HEIGHT = 4;

// One card with one panel. Flips answer with flip_errors in turn (0 once
// they run out); a dumb buffer's rows are padded by pad bytes.
struct FakeCard {
  std::vector<int> flip_errors;
  uint32_t pad = 0;
  std::vector<uint32_t> flips;      // the framebuffer of every flip asked for
  std::vector<uint32_t> set_crtcs;  // the framebuffer of every set-CRTC
  std::vector<std::vector<uint8_t>> buffers;
};

FakeCard* card = nullptr;

int fake_open(const char* path, int flags) {
  // Only card0 exists; a real descriptor, so poll, read and close work on it.
  if (strcmp(path, "/dev/dri/card0") != 0) return -1;
  return open("/dev/null", flags & O_CLOEXEC);
}

int fail(int err) {
  errno = err;
  return -1;
}

int fake_ioctl(int, unsigned long request, void* arg) {
  switch (request) {
    case DRM_IOCTL_SET_MASTER:
      return 0;
    case DRM_IOCTL_MODE_GETRESOURCES: {
      auto* res = static_cast<drm_mode_card_res*>(arg);
      if (res->count_crtcs >= 1) *reinterpret_cast<uint32_t*>(res->crtc_id_ptr) = CRTC;
      if (res->count_encoders >= 1) *reinterpret_cast<uint32_t*>(res->encoder_id_ptr) = ENCODER;
      if (res->count_connectors >= 1) *reinterpret_cast<uint32_t*>(res->connector_id_ptr) = CONNECTOR;
      res->count_crtcs = res->count_encoders = res->count_connectors = 1;
      return 0;
    }
    case DRM_IOCTL_MODE_GETENCODER: {
      auto* e = static_cast<drm_mode_get_encoder*>(arg);
      e->crtc_id = 0;
      e->possible_crtcs = 0x1;
      return 0;
    }
    case DRM_IOCTL_MODE_GETCONNECTOR: {
      auto* c = static_cast<drm_mode_get_connector*>(arg);
      if (c->count_modes >= 1) {
        auto* mode = reinterpret_cast<drm_mode_modeinfo*>(c->modes_ptr);
        memset(mode, 0, sizeof *mode);
        mode->hdisplay = WIDTH;
        mode->vdisplay = HEIGHT;
        mode->type = DRM_MODE_TYPE_PREFERRED;
      }
      if (c->count_encoders >= 1) *reinterpret_cast<uint32_t*>(c->encoders_ptr) = ENCODER;
      c->count_modes = c->count_encoders = 1;
      c->connection = 1;
      c->encoder_id = 0;
      return 0;
    }
    case DRM_IOCTL_MODE_CREATE_DUMB: {
      auto* d = static_cast<drm_mode_create_dumb*>(arg);
      d->pitch = d->width * 4 + card->pad;
      d->size = uint64_t{d->pitch} * d->height;
      card->buffers.emplace_back(d->size, 0);
      d->handle = static_cast<uint32_t>(card->buffers.size());
      return 0;
    }
    case DRM_IOCTL_MODE_ADDFB: {
      auto* f = static_cast<drm_mode_fb_cmd*>(arg);
      f->fb_id = 100 + f->handle;
      return 0;
    }
    case DRM_IOCTL_MODE_MAP_DUMB: {
      auto* m = static_cast<drm_mode_map_dumb*>(arg);
      m->offset = m->handle;  // the map call finds the buffer by it
      return 0;
    }
    case DRM_IOCTL_MODE_SETCRTC:
      card->set_crtcs.push_back(static_cast<drm_mode_crtc*>(arg)->fb_id);
      return 0;
    case DRM_IOCTL_MODE_PAGE_FLIP: {
      card->flips.push_back(static_cast<drm_mode_crtc_page_flip*>(arg)->fb_id);
      const size_t n = card->flips.size();
      const int err = n <= card->flip_errors.size() ? card->flip_errors[n - 1] : 0;
      return err ? fail(err) : 0;
    }
    case DRM_IOCTL_MODE_RMFB:
    case DRM_IOCTL_MODE_DESTROY_DUMB:
      return 0;
    default:
      return fail(EINVAL);
  }
}

void* fake_map(size_t length, int, uint64_t offset) {
  std::vector<uint8_t>& b = card->buffers.at(offset - 1);
  return length <= b.size() ? b.data() : MAP_FAILED;
}

int fake_unmap(void*, size_t) { return 0; }

// Every pixel of row y holds the word 0xFF0000yy + frame.
uint32_t frame_number = 0;
void draw_rows(uint8_t* base, void*) {
  auto* px = reinterpret_cast<uint32_t*>(base);
  for (uint32_t y = 0; y < HEIGHT; ++y)
    for (uint32_t x = 0; x < WIDTH; ++x) px[y * WIDTH + x] = 0xFF000000u | (frame_number << 8) | y;
}

class DrmDisplay : public ::testing::Test {
 protected:
  FakeCard fake;
  void SetUp() override {
    card = &fake;
    drm_calls = {fake_open, fake_ioctl, fake_map, fake_unmap};
  }
  void TearDown() override {
    drm_close();
    drm_calls = DRM_SYSTEM_CALLS;
    card = nullptr;
  }
  // Opens the card and presents frames; the console lines they printed.
  std::string open_and_present(int frames) {
    testing::internal::CaptureStdout();
    uint32_t w = 0, h = 0;
    EXPECT_EQ(drm_open(&w, &h), 0);
    EXPECT_EQ(w, WIDTH);
    EXPECT_EQ(h, HEIGHT);
    for (frame_number = 1; frame_number <= static_cast<uint32_t>(frames); ++frame_number) {
      drm_present(draw_rows, nullptr);
    }
    return testing::internal::GetCapturedStdout();
  }
  static size_t count(const std::string& text, const char* what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

// Buffers 1 and 2 are framebuffers 101 and 102; buffer 1 is lit at open,
// so frames alternate 102, 101, 102, ...
TEST_F(DrmDisplay, FlipsTheHiddenBufferWhenTheDriverFlips) {
  const std::string out = open_and_present(3);
  EXPECT_EQ(fake.flips, (std::vector<uint32_t>{102, 101, 102}));
  EXPECT_EQ(fake.set_crtcs, (std::vector<uint32_t>{101}));  // the open's only
  EXPECT_EQ(count(out, "page flip refused"), 0u);
}

TEST_F(DrmDisplay, RefusedFlipsAreSaidOnceThenEveryFrameIsSetByCrtc) {
  fake.flip_errors = {EINVAL};
  const std::string out = open_and_present(3);
  EXPECT_EQ(count(out, "drm_present: page flip refused (Invalid argument), frames shown by set-CRTC"), 1u) << out;
  EXPECT_EQ(fake.flips, (std::vector<uint32_t>{102}));  // never asked again
  EXPECT_EQ(fake.set_crtcs, (std::vector<uint32_t>{101, 102, 101, 102}));
}

TEST_F(DrmDisplay, ABusyFlipShowsThatFrameBySetCrtcAndTheNextFlipsAgain) {
  fake.flip_errors = {EBUSY};
  const std::string out = open_and_present(3);
  EXPECT_EQ(count(out, "page flip refused"), 0u) << out;
  EXPECT_EQ(fake.flips, (std::vector<uint32_t>{102, 101, 102}));
  EXPECT_EQ(fake.set_crtcs, (std::vector<uint32_t>{101, 102}));
}

TEST_F(DrmDisplay, PaddedRowsAreCopiedAtThePitch) {
  fake.pad = 24;
  open_and_present(1);
  const uint32_t pitch = WIDTH * 4 + fake.pad;
  const std::vector<uint8_t>& shown = fake.buffers.at(1);  // frame 1 went to the hidden buffer 2
  for (uint32_t y = 0; y < HEIGHT; ++y) {
    SCOPED_TRACE(y);
    for (uint32_t x = 0; x < WIDTH; ++x) {
      uint32_t px;
      memcpy(&px, &shown[y * pitch + x * 4], 4);
      ASSERT_EQ(px, 0xFF000100u | y);
    }
    for (uint32_t b = WIDTH * 4; b < pitch; ++b) ASSERT_EQ(shown[y * pitch + b], 0) << "padding byte " << b;
  }
}

}  // namespace
