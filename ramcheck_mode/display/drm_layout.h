// The display's mode-setting resources as plain values, and the choice of
// what to light: connector, mode, encoder and CRTC.
#pragma once

#include <drm/drm_mode.h>

#include <cstddef>
#include <cstdint>

inline constexpr size_t DRM_MAX_CRTCS = 8;
inline constexpr size_t DRM_MAX_ENCODERS = 16;
inline constexpr size_t DRM_MAX_CONNECTORS = 8;
inline constexpr size_t DRM_MAX_MODES = 128;

// The connection states the kernel reports for a connector.
inline constexpr uint32_t CONNECTOR_CONNECTED = 1;
inline constexpr uint32_t CONNECTOR_DISCONNECTED = 2;
inline constexpr uint32_t CONNECTOR_UNKNOWN = 3;

struct DrmConnector {
  uint32_t id;
  uint32_t connection;  // CONNECTOR_CONNECTED, _DISCONNECTED or _UNKNOWN
  uint32_t encoder_id;  // the encoder driving it now, 0 for none
  uint32_t encoders[DRM_MAX_ENCODERS];
  size_t count_encoders;
  drm_mode_modeinfo modes[DRM_MAX_MODES];
  size_t count_modes;
};

struct DrmEncoder {
  uint32_t id;
  uint32_t crtc_id;         // the CRTC it feeds now, 0 for none
  uint32_t possible_crtcs;  // bit i: the i-th entry of DrmLayout::crtcs
};

struct DrmLayout {
  uint32_t crtcs[DRM_MAX_CRTCS];
  size_t count_crtcs;
  DrmEncoder encoders[DRM_MAX_ENCODERS];
  size_t count_encoders;
  DrmConnector connectors[DRM_MAX_CONNECTORS];
  size_t count_connectors;
};

struct DrmChoice {
  size_t connector;  // index into DrmLayout::connectors
  size_t mode;       // index into that connector's modes
  uint32_t encoder_id;
  uint32_t crtc_id;
};

enum DrmSelection : int {
  DRM_SELECTED = 0,
  DRM_NO_CONNECTED_CONNECTOR = -1,
  DRM_NO_CRTC = -2,  // connected, but no encoder and CRTC can drive it
};

// The first connected connector with a mode that an encoder and CRTC can
// drive; its mode marked preferred, else its first; the encoder driving it
// now and that encoder's CRTC when there is one, else the first encoder of
// the connector with a CRTC it can feed (the one it feeds now first).
DrmSelection select_drm_output(const DrmLayout& layout, DrmChoice* choice);
