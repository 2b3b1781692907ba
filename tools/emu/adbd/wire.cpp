#include "wire.h"

namespace adbd {

namespace {

constexpr bool known(uint32_t c) {
  for (Command k : {Command::CNXN, Command::AUTH, Command::OPEN, Command::OKAY, Command::WRTE, Command::CLSE}) {
    if (uint32_t(k) == c) return true;
  }
  return false;
}

}  // namespace

HeaderCheck parse_header(const uint8_t* bytes, Header& out) {
  const uint32_t command = get_u32(bytes);
  if (get_u32(bytes + 20) != (command ^ 0xFFFFFFFFu)) return HeaderCheck::bad_magic;
  if (!known(command)) return HeaderCheck::unknown_command;
  out = {Command(command), get_u32(bytes + 4), get_u32(bytes + 8), get_u32(bytes + 12)};
  if (out.length > MAX_PAYLOAD) return HeaderCheck::too_long;
  return HeaderCheck::ok;
}

void append_message(std::string& out, Command command, uint32_t arg0, uint32_t arg1, std::string_view payload) {
  uint32_t sum = 0;
  for (unsigned char c : payload) sum += c;
  const uint32_t c = uint32_t(command);
  for (uint32_t w : {c, arg0, arg1, uint32_t(payload.size()), sum, c ^ 0xFFFFFFFFu}) put_u32(out, w);
  out.append(payload);
}

}  // namespace adbd
