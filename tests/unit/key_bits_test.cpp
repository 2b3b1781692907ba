// Which key bitmaps make an event device a key device of the menu.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <climits>
#include <initializer_list>
#include <vector>

#include "device/input.h"

namespace {

constexpr size_t BITS = sizeof(unsigned long) * CHAR_BIT;

std::vector<unsigned long> bitmap(std::initializer_list<unsigned> keys, size_t longs = KEY_MAX / BITS + 1) {
  std::vector<unsigned long> bits(longs, 0);
  for (unsigned k : keys)
    if (k / BITS < longs) bits[k / BITS] |= 1ul << (k % BITS);
  return bits;
}

TEST(KeyBits, PowerOrVolumeKeysMakeAKeyDevice) {
  struct {
    const char* what;
    std::vector<unsigned long> bits;
    bool taken;
  } cases[] = {
      {"power only", bitmap({KEY_POWER}), true},
      {"volume up only", bitmap({KEY_VOLUMEUP}), true},
      {"volume down only", bitmap({KEY_VOLUMEDOWN}), true},
      {"all three", bitmap({KEY_VOLUMEDOWN, KEY_VOLUMEUP, KEY_POWER}), true},
      {"neighbours of the three", bitmap({KEY_MUTE, KEY_POWER2, KEY_KPEQUAL, KEY_CAMERA}), false},
      {"a touch screen", bitmap({BTN_TOUCH, BTN_TOOL_FINGER}), false},
      {"a full keyboard but power and volume", bitmap({KEY_A, KEY_ENTER, KEY_SPACE, KEY_F1}), false},
      {"nothing", bitmap({}), false},
      // KEY_POWER (116) lies in the second word of a 64-bit map, the fourth
      // of a 32-bit one: a map too short for it cannot hold it.
      {"map shorter than the keys", bitmap({KEY_VOLUMEDOWN, KEY_POWER}, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reports_menu_keys(c.bits.data(), c.bits.size()), c.taken);
  }
}

}  // namespace
