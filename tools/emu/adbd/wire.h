// The daemon's side of the wire: the 24-byte message header and the limits
// both sides keep. Pure functions, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace adbd {

// The four ASCII letters read as a little-endian word.
constexpr uint32_t word(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

enum class Command : uint32_t {
  CNXN = word("CNXN"),
  AUTH = word("AUTH"),
  OPEN = word("OPEN"),
  OKAY = word("OKAY"),
  WRTE = word("WRTE"),
  CLSE = word("CLSE"),
};
static_assert(uint32_t(Command::CNXN) == 0x4e584e43 && uint32_t(Command::WRTE) == 0x45545257);

constexpr uint32_t VERSION = 0x01000001;
constexpr size_t HEADER_SIZE = 24;
// The largest payload this daemon takes; it sends no more than the smaller
// of this and the host's offer.
constexpr uint32_t MAX_PAYLOAD = 1024 * 1024;
// A host offering less could not carry one directory entry of the sync
// service in one message: such a peer is refused.
constexpr uint32_t MIN_PEER_PAYLOAD = 1024;

// AUTH's first argument.
constexpr uint32_t AUTH_TOKEN = 1, AUTH_SIGNATURE = 2, AUTH_RSAPUBLICKEY = 3;

struct Header {
  Command command;
  uint32_t arg0, arg1, length;
};

enum class HeaderCheck { ok, bad_magic, unknown_command, too_long };

// Reads the header at the start of 24 bytes. Only a known command with its
// magic and a payload within MAX_PAYLOAD is ok. The checksum word is not
// checked: hosts of this protocol version need not fill it.
HeaderCheck parse_header(const uint8_t* bytes, Header& out);

// The header and payload as they go on the wire, checksum filled in.
void append_message(std::string& out, Command command, uint32_t arg0, uint32_t arg1, std::string_view payload = {});

// Little-endian words inside payloads (sync and shell packets too).
inline uint32_t get_u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
inline void put_u32(std::string& out, uint32_t v) {
  const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  out.append(b, 4);
}

}  // namespace adbd
