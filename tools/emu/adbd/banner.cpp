#include "banner.h"

#include <cstdio>
#include <cstring>

namespace adbd {

namespace {

std::string field_value(std::string_view v) {
  std::string s(v);
  for (char& c : s) {
    if (c == ';' || c == '=' || c == '\0') c = '_';
  }
  return s;
}

}  // namespace

int read_properties(const char* path, Properties& props) {
  FILE* f = fopen(path, "re");
  if (!f) return -1;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    std::string_view l(line, strcspn(line, "\r\n"));
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = l.substr(0, eq), value = l.substr(eq + 1);
    if (key == "ro.product.name") props.product = value;
    if (key == "ro.product.model") props.model = value;
    if (key == "ro.product.device") props.device = value;
  }
  fclose(f);
  return 0;
}

std::string device_banner(const Properties& props) {
  return "device::ro.product.name=" + field_value(props.product) + ";ro.product.model=" + field_value(props.model) +
         ";ro.product.device=" + field_value(props.device) + ";features=" + std::string(FEATURES);
}

}  // namespace adbd
