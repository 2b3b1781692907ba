// The connection banner: the phone's properties and the features this
// daemon implements.
#pragma once

#include <string>
#include <string_view>

namespace adbd {

// Only what is implemented: without stat_v2, ls_v2 and the like the client
// keeps to the sync service's first forms.
constexpr std::string_view FEATURES = "shell_v2";

struct Properties {
  std::string product = "emu", model = "Emulated phone", device = "emu";
};

// Takes ro.product.name, .model and .device from a file of KEY=VALUE lines
// (the guest's property table; the last line for a key wins). Keys it does
// not hold keep their value. 0, or -1 when the file cannot be read.
int read_properties(const char* path, Properties& props);

// "device::ro.product.name=P;ro.product.model=M;ro.product.device=D;features=F"
// with ';' and '=' in values replaced, so a value cannot add a field.
std::string device_banner(const Properties& props);

}  // namespace adbd
