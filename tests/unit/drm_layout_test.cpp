// What a mode-setting display lights, over layouts as phones and emulators
// report them.
#include "display/drm_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>

namespace {

struct Mode {
  uint16_t w, h;
  bool preferred;
};

// An encoder_id of 0 stands for a connector that no encoder drives yet. The encoders are ids,
// tried against the layout's encoder list, and may name one that is not in it.
struct Connector {
  uint32_t id, connection, encoder_id;
  std::initializer_list<uint32_t> encoders;
  std::initializer_list<Mode> modes;
};

// An encoder row is its id, the CRTC it feeds now (0 for none) and a mask of possible CRTCs. Mask
// bits count positions in crtcs, not ids: with crtcs {35, 38}, mask 0x2 means CRTC 38. The lists
// do not own their elements, so a Layout is usable only while the table it was written in lives.
struct Layout {
  std::initializer_list<uint32_t> crtcs;
  std::initializer_list<DrmEncoder> encoders;
  std::initializer_list<Connector> connectors;
};

// Large (the mode tables): on the heap.
std::unique_ptr<DrmLayout> build(const Layout& l) {
  auto out = std::make_unique<DrmLayout>();
  // Each list below is appended through its own count, so all counts have to start at 0.
  memset(out.get(), 0, sizeof *out);
  // The order of the rows is kept, because the encoders' mask bits refer to a CRTC by its
  // position.
  for (uint32_t id : l.crtcs) out->crtcs[out->count_crtcs++] = id;
  for (const DrmEncoder& e : l.encoders) out->encoders[out->count_encoders++] = e;
  for (const Connector& c : l.connectors) {
    DrmConnector& d = out->connectors[out->count_connectors++];
    d.id = c.id;
    d.connection = c.connection;
    d.encoder_id = c.encoder_id;
    for (uint32_t e : c.encoders) d.encoders[d.count_encoders++] = e;
    for (const Mode& m : c.modes) {
      drm_mode_modeinfo& mode = d.modes[d.count_modes++];
      mode.hdisplay = m.w;
      mode.vdisplay = m.h;
      // Every mode carries the driver bit, so a preferred mode is told by its own bit and not by a
      // type other than 0.
      mode.type = DRM_MODE_TYPE_DRIVER | (m.preferred ? DRM_MODE_TYPE_PREFERRED : 0);
    }
  }
  return out;
}

// UNKNOWN is expected to be treated like OFF: connector 61 below is UNKNOWN with a preferred mode,
// yet the connected 62 after it is chosen.
constexpr uint32_t ON = CONNECTOR_CONNECTED, OFF = CONNECTOR_DISCONNECTED, UNKNOWN = CONNECTOR_UNKNOWN;

// Each row differs in what decides the choice. For example, encoder 36 feeds CRTC 35 but its mask
// 0x2 allows only position 1, so CRTC 38 is expected. Where encoder 52 has mask 0x3 and feeds
// nothing, both CRTCs are possible and the first, 40, is expected.
TEST(DrmLayout, ChoosesConnectorModeEncoderAndCrtc) {
  struct {
    const char* what;
    Layout layout;
    DrmSelection result;
    uint32_t connector_id;
    uint16_t w, h;
    uint32_t encoder_id, crtc_id;
  } cases[] = {
      // clang-format off
      {"one connected panel, nothing lit yet (an emulator's single output: CRTC 33, connector 34)",
       {{33}, {{35, 0, 0x1}}, {{34, ON, 0, {35}, {{1024, 768, false}, {720, 1280, true}, {800, 600, false}}}}},
       DRM_SELECTED, 34, 720, 1280, 35, 33},
      {"a phone panel lit by the boot loader: its encoder and CRTC kept",
       {{80, 81, 82}, {{90, 82, 0x7}}, {{100, ON, 90, {90}, {{1080, 2340, true}}}}},
       DRM_SELECTED, 100, 1080, 2340, 90, 82},
      {"several connectors, the third connected",
       {{40, 41},
        {{50, 0, 0x1}, {51, 0, 0x2}, {52, 0, 0x3}},
        {{60, OFF, 0, {50}, {}}, {61, UNKNOWN, 0, {51}, {{640, 480, true}}}, {62, ON, 0, {52}, {{720, 1280, true}}}}},
       DRM_SELECTED, 62, 720, 1280, 52, 40},
      {"a mode list without a preferred mode: the first",
       {{35}, {{36, 0, 0x1}}, {{37, ON, 0, {36}, {{1920, 1080, false}, {1280, 720, false}}}}},
       DRM_SELECTED, 37, 1920, 1080, 36, 35},
      {"connected without modes is passed over",
       {{35}, {{36, 0, 0x1}, {46, 0, 0x1}}, {{37, ON, 0, {36}, {}}, {47, ON, 0, {46}, {{800, 480, true}}}}},
       DRM_SELECTED, 47, 800, 480, 46, 35},
      {"first encoder reaches no CRTC, the second does",
       {{35, 38}, {{36, 0, 0x0}, {39, 0, 0x2}}, {{37, ON, 0, {36, 39}, {{800, 480, true}}}}},
       DRM_SELECTED, 37, 800, 480, 39, 38},
      {"a present CRTC outside the encoder's possible ones is not kept",
       {{35, 38}, {{36, 35, 0x2}}, {{37, ON, 36, {36}, {{800, 480, true}}}}},
       DRM_SELECTED, 37, 800, 480, 36, 38},
      {"the first connected connector cannot be driven, the second can: the second",
       {{35}, {{36, 0, 0x0}, {46, 0, 0x1}}, {{37, ON, 0, {36}, {{800, 480, true}}}, {47, ON, 0, {46}, {{640, 480, true}}}}},
       DRM_SELECTED, 47, 640, 480, 46, 35},
      {"the encoder driving the connector now is preferred, though listed second",
       {{35, 38}, {{36, 0, 0x3}, {39, 38, 0x3}}, {{37, ON, 39, {36, 39}, {{800, 480, true}}}}},
       DRM_SELECTED, 37, 800, 480, 39, 38},
      {"a connector naming an encoder the card does not list",
       {{35}, {{36, 0, 0x1}}, {{37, ON, 99, {99, 36}, {{800, 480, true}}}}},
       DRM_SELECTED, 37, 800, 480, 36, 35},
      {"none connected", {{35}, {{36, 0, 0x1}}, {{37, OFF, 0, {36}, {}}, {38, UNKNOWN, 0, {36}, {{640, 480, true}}}}},
       DRM_NO_CONNECTED_CONNECTOR, 0, 0, 0, 0, 0},
      {"no connectors at all (a render-only card)", {{}, {}, {}}, DRM_NO_CONNECTED_CONNECTOR, 0, 0, 0, 0, 0},
      {"connected, but no CRTC can be fed", {{35}, {{36, 0, 0x0}}, {{37, ON, 0, {36}, {{800, 480, true}}}}},
       DRM_NO_CRTC, 0, 0, 0, 0, 0},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto layout = build(c.layout);
    DrmChoice choice = {};
    // An assertion, not an expectation: after a wrong result the indexes in choice could not be
    // relied on below. It ends the whole test, so later rows do not run.
    ASSERT_EQ(select_drm_output(*layout, &choice), c.result);
    // The zeros in the rows that expect a failure only fill the fields; they are not compared.
    if (c.result != DRM_SELECTED) continue;
    // choice.connector and choice.mode are positions in the layout, while encoder_id and crtc_id
    // are ids. When connector 37 is passed over for 47, the position is 1 and the id found there
    // is 47.
    const DrmConnector& connector = layout->connectors[choice.connector];
    EXPECT_EQ(connector.id, c.connector_id);
    EXPECT_EQ(connector.modes[choice.mode].hdisplay, c.w);
    EXPECT_EQ(connector.modes[choice.mode].vdisplay, c.h);
    EXPECT_EQ(choice.encoder_id, c.encoder_id);
    EXPECT_EQ(choice.crtc_id, c.crtc_id);
  }
}

}  // namespace
