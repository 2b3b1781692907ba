#include "shell_packet.h"

#include <charconv>

#include "wire.h"

namespace adbd {

ShellRead read_shell_packet(std::string_view buf, uint32_t limit, ShellPacket& out) {
  if (buf.empty()) return ShellRead::need_more;
  const auto id = uint8_t(buf[0]);
  if (id > uint8_t(ShellId::window_size)) return ShellRead::bad;
  if (buf.size() < SHELL_HEAD) return ShellRead::need_more;
  const uint32_t length = get_u32(reinterpret_cast<const uint8_t*>(buf.data()) + 1);
  if (length > limit) return ShellRead::bad;
  if (buf.size() - SHELL_HEAD < length) return ShellRead::need_more;
  out = {ShellId(id), buf.substr(SHELL_HEAD, length), SHELL_HEAD + length};
  return ShellRead::ok;
}

void append_shell_packet(std::string& out, ShellId id, std::string_view data) {
  out.push_back(char(id));
  put_u32(out, uint32_t(data.size()));
  out.append(data);
}

bool parse_window_size(std::string_view text, WindowSize& out) {
  unsigned short v[4] = {};
  const char* p = text.data();
  const char* end = p + text.size();
  for (int i = 0; i < 4; ++i) {
    auto [next, ec] = std::from_chars(p, end, v[i]);
    if (ec != std::errc()) return false;
    p = next;
    const char sep = i == 1 ? ',' : 'x';
    if (i < 3) {
      if (p == end || *p != sep) return false;
      ++p;
    }
  }
  while (p != end && *p == '\0') ++p;  // a terminating NUL is allowed
  if (p != end) return false;
  out = {v[0], v[1], v[2], v[3]};
  return true;
}

}  // namespace adbd
