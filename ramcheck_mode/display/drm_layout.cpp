// What to light on a mode-setting display: a choice over plain values, so
// every layout a phone may report can be tried without one.
#include "display/drm_layout.h"

namespace {

const DrmEncoder* find_encoder(const DrmLayout& layout, uint32_t id) {
  if (id == 0) return nullptr;
  for (size_t i = 0; i < layout.count_encoders; ++i) {
    if (layout.encoders[i].id == id) return &layout.encoders[i];
  }
  return nullptr;
}

// The CRTC the encoder can feed: the one it feeds now when that is among
// its possible ones, else the first possible one; 0 for none.
uint32_t crtc_for(const DrmLayout& layout, const DrmEncoder& encoder) {
  for (size_t i = 0; i < layout.count_crtcs && i < 32; ++i) {
    if (layout.crtcs[i] == encoder.crtc_id && encoder.crtc_id != 0 && (encoder.possible_crtcs >> i & 1)) {
      return encoder.crtc_id;
    }
  }
  for (size_t i = 0; i < layout.count_crtcs && i < 32; ++i) {
    if (encoder.possible_crtcs >> i & 1) return layout.crtcs[i];
  }
  return 0;
}

size_t chosen_mode(const DrmConnector& connector) {
  for (size_t i = 0; i < connector.count_modes; ++i) {
    if (connector.modes[i].type & DRM_MODE_TYPE_PREFERRED) return i;
  }
  return 0;
}

bool try_encoder(const DrmLayout& layout, uint32_t id, DrmChoice* choice) {
  const DrmEncoder* encoder = find_encoder(layout, id);
  if (encoder == nullptr) return false;
  uint32_t crtc = crtc_for(layout, *encoder);
  if (crtc == 0) return false;
  choice->encoder_id = encoder->id;
  choice->crtc_id = crtc;
  return true;
}

// The connector's present encoder first, then its list in order.
bool drive(const DrmLayout& layout, const DrmConnector& connector, DrmChoice* choice) {
  if (try_encoder(layout, connector.encoder_id, choice)) return true;
  for (size_t i = 0; i < connector.count_encoders; ++i) {
    if (try_encoder(layout, connector.encoders[i], choice)) return true;
  }
  return false;
}

}  // namespace

DrmSelection select_drm_output(const DrmLayout& layout, DrmChoice* choice) {
  bool connected = false;
  for (size_t i = 0; i < layout.count_connectors; ++i) {
    const DrmConnector& connector = layout.connectors[i];
    if (connector.connection != CONNECTOR_CONNECTED || connector.count_modes == 0) continue;
    connected = true;
    if (!drive(layout, connector, choice)) continue;
    choice->connector = i;
    choice->mode = chosen_mode(connector);
    return DRM_SELECTED;
  }
  return connected ? DRM_NO_CRTC : DRM_NO_CONNECTED_CONNECTOR;
}
