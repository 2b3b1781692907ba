// The framing of a shell_v2 stream's data: one id byte, a little-endian
// 32-bit length, then the bytes. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace adbd {

enum class ShellId : uint8_t { in = 0, out = 1, err = 2, exit = 3, close_in = 4, window_size = 5 };
constexpr size_t SHELL_HEAD = 5;

struct ShellPacket {
  ShellId id;
  std::string_view data;
  size_t size;  // bytes of the buffer it takes
};

enum class ShellRead { need_more, ok, bad };

// The packet at the start of BUF; bad for an unknown id or a length over
// LIMIT (the largest message payload, which carries a whole packet).
ShellRead read_shell_packet(std::string_view buf, uint32_t limit, ShellPacket& out);

void append_shell_packet(std::string& out, ShellId id, std::string_view data);

// A window-size packet's text, "ROWSxCOLS,XPIXELSxYPIXELS".
struct WindowSize {
  unsigned short rows, cols, xpixels, ypixels;
};
bool parse_window_size(std::string_view text, WindowSize& out);

}  // namespace adbd
