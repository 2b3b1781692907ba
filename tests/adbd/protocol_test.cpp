// The daemon's readers of what a host sends: message headers, sync
// requests and shell_v2 packets cut anywhere by the transport, the service
// names, and the banner's fields.
#include <gtest/gtest.h>

#include <string>

#include "banner.h"
#include "service.h"
#include "shell_packet.h"
#include "sync_wire.h"
#include "wire.h"

namespace adbd {
namespace {

// Lays out six 32-bit words: command, arg0 (7), arg1 (9), length, checksum (0) and magic. The
// arguments differ so that a swap would show. The checksum stays 0 even for a full-length message,
// so parse_header is expected to accept a header without judging that field.
std::string header(uint32_t command, uint32_t length, uint32_t magic) {
  std::string h;
  for (uint32_t w : {command, 7u, 9u, length, 0u, magic}) put_u32(h, w);
  return h;
}

// The magic of a good header is the bitwise complement of its command. Each refused row breaks one
// rule only: a length one past the limit, a magic that is not inverted, or an unlisted command
// whose magic is right.
TEST(Header, OnlyKnownCommandsWithTheirMagicAndALengthWithinTheLimit) {
  const uint32_t wrte = uint32_t(Command::WRTE);
  struct Case {
    std::string bytes;
    HeaderCheck want;
  } cases[] = {
      {header(wrte, MAX_PAYLOAD, ~wrte), HeaderCheck::ok},
      {header(wrte, MAX_PAYLOAD + 1, ~wrte), HeaderCheck::too_long},
      {header(wrte, 0, wrte), HeaderCheck::bad_magic},
      {header(word("SYNC"), 0, ~word("SYNC")), HeaderCheck::unknown_command},
  };
  for (const Case& c : cases) {
    Header h;
    EXPECT_EQ(parse_header(reinterpret_cast<const uint8_t*>(c.bytes.data()), h), c.want);
  }
  Header h;
  ASSERT_EQ(parse_header(reinterpret_cast<const uint8_t*>(cases[0].bytes.data()), h), HeaderCheck::ok);
  EXPECT_EQ(h.arg0, 7u);
  EXPECT_EQ(h.arg1, 9u);
}

TEST(Header, WrittenMessagesReadBackWithTheirChecksum) {
  std::string m;
  // The explicit size 6 keeps the NUL after the colon; building the string from the literal alone
  // would stop before it.
  append_message(m, Command::OPEN, 3, 0, std::string("sync:\0", 6));
  Header h;
  ASSERT_EQ(parse_header(reinterpret_cast<const uint8_t*>(m.data()), h), HeaderCheck::ok);
  EXPECT_EQ(h.command, Command::OPEN);
  EXPECT_EQ(h.length, 6u);
  // The checksum is the fifth word, hence offset 16. It is the plain sum of the payload bytes: 115
  // + 121 + 110 + 99 + 58 = 503, to which the NUL adds nothing.
  EXPECT_EQ(get_u32(reinterpret_cast<const uint8_t*>(m.data()) + 16), uint32_t('s' + 'y' + 'n' + 'c' + ':'));
  EXPECT_EQ(m.substr(HEADER_SIZE), std::string("sync:\0", 6));
}

// A SEND as the host writes it: the request, two DATA chunks, DONE with the
// mtime in its length field.
std::string a_push() {
  std::string s;
  // The path and the decimal mode share one payload; 33261 is 0100755, a regular file with
  // permissions 755.
  append_sync(s, sync_id::SEND, "/data/local/tmp/f,33261");
  append_sync(s, sync_id::DATA, std::string(5000, 'x'));
  append_sync(s, sync_id::DATA, "tail");
  put_u32(s, sync_id::DONE);
  put_u32(s, 1700000000);
  return s;
}

// Reads the stream fed in pieces of SPLIT bytes, as WRTEs may cut it.
std::string read_in_pieces(const std::string& stream, size_t split) {
  std::string buf, seen;
  bool in_send = false;
  for (size_t at = 0; at < stream.size(); at += split) {
    buf += stream.substr(at, split);
    SyncMessage m;
    const char* why = "";
    SyncRead r;
    // One piece may complete several messages, so drain the buffer until the reader asks for more.
    // Bytes of an unfinished message stay in buf for the next piece.
    while ((r = read_sync_message(buf, in_send, m, why)) == SyncRead::ok) {
      seen += std::string(reinterpret_cast<const char*>(&m.id), 4) + ":" + std::to_string(m.payload.size()) + ":" +
              std::to_string(m.length) + " ";
      // DATA and DONE are legal only after a SEND, so the state must be updated before the next
      // read: SEND sets it, DATA keeps it and DONE clears it.
      in_send = m.id == sync_id::SEND || (in_send && m.id != sync_id::DONE);
      buf.erase(0, m.size);
    }
    EXPECT_EQ(r, SyncRead::need_more) << why;
  }
  EXPECT_TRUE(buf.empty());
  return seen;
}

// Each request starts with eight bytes, id and length, so splits of 7, 8 and 9 cut just before, at
// and just after that boundary, and 100000 delivers all 5059 bytes at once. DONE must show payload
// 0 although its length field holds 1700000000: that number is no byte count.
TEST(Sync, ARequestCutAnywhereReadsTheSame) {
  const std::string want = "SEND:23:23 DATA:5000:5000 DATA:4:4 DONE:0:1700000000 ";
  for (size_t split : {1, 3, 7, 8, 9, 4096, 100000}) EXPECT_EQ(read_in_pieces(a_push(), split), want) << split;
}

// Only the eight-byte head is supplied, never a payload. The reader must therefore refuse on id,
// length and state alone instead of answering need_more and waiting for data.
TEST(Sync, RefusedRequests) {
  struct Case {
    uint32_t id, length;
    bool in_send;
  } cases[] = {
      {word("XXXX"), 0, false},                   // unknown
      {sync_id::DATA, 4, false},                  // data outside a SEND
      {sync_id::STAT, SYNC_MAX_PATH + 1, false},  // path too long
      {sync_id::DATA, SYNC_MAX_DATA + 1, true},   // chunk over 64 KiB
      {sync_id::STAT, 4, true},                   // a request inside a SEND
  };
  for (const Case& c : cases) {
    std::string s;
    put_u32(s, c.id);
    put_u32(s, c.length);
    SyncMessage m;
    const char* why = "";
    EXPECT_EQ(read_sync_message(s, c.in_send, m, why), SyncRead::bad) << c.id << " " << c.length;
    EXPECT_STRNE(why, "");
  }
}

// A stat answer is four 32-bit words. A directory entry is a fixed head plus the name without a
// terminator, and the end of a list is a head with no name.
TEST(Sync, AnswersHaveTheirFixedSizes) {
  std::string s;
  append_sync_stat(s, 0100644, 5, 6);
  EXPECT_EQ(s.size(), 16u);
  s.clear();
  append_sync_dent(s, 0100644, 5, 6, "name");
  EXPECT_EQ(s.size(), SYNC_DENT_HEAD + 4);
  s.clear();
  append_sync_list_done(s);
  EXPECT_EQ(s.size(), SYNC_DENT_HEAD);
}

// A packet is one id byte, a four-byte length and the data, so splits of 5 and 6 fall at the end
// of the head and just past it. The empty close_in packet must still be delivered, seen as "4: ".
TEST(ShellPacket, PacketsCutAnywhereAndBadOnes) {
  std::string s;
  append_shell_packet(s, ShellId::in, "echo hi\n");
  append_shell_packet(s, ShellId::window_size, "24x80,0x0");
  append_shell_packet(s, ShellId::close_in, "");
  for (size_t split : {1, 2, 5, 6, 64}) {
    std::string buf, seen;
    for (size_t at = 0; at < s.size(); at += split) {
      buf += s.substr(at, split);
      ShellPacket p;
      while (read_shell_packet(buf, 100, p) == ShellRead::ok) {
        seen += std::to_string(int(p.id)) + ":" + std::string(p.data) + " ";
        buf.erase(0, p.size);
      }
    }
    EXPECT_EQ(seen, "0:echo hi\n 5:24x80,0x0 4: ") << split;
  }
  ShellPacket p;
  // An unknown id is refused from its single byte, before any length has arrived.
  EXPECT_EQ(read_shell_packet(std::string("\x06", 1), 100, p), ShellRead::bad);
  // The length bytes 65 00 00 00 are little-endian 101, one over the limit of 100 passed in, so
  // the packet is refused without waiting for its data.
  EXPECT_EQ(read_shell_packet(std::string("\x00\x65\x00\x00\x00", 5), 100, p), ShellRead::bad);
}

// The order is rows, columns, x pixels, y pixels. The 15 bytes include a trailing NUL, which is
// accepted; a missing part, a wrong separator, trailing text, a sign or an oversized number is
// not.
TEST(ShellPacket, WindowSize) {
  WindowSize w;
  ASSERT_TRUE(parse_window_size(std::string("40x132,800x600\0", 15), w));
  EXPECT_EQ(w.rows, 40);
  EXPECT_EQ(w.cols, 132);
  EXPECT_EQ(w.ypixels, 600);
  for (const char* bad : {"", "40x132", "40x132,800", "40,132,800x600", "40x132,800x600x", "-1x2,3x4", "99999x1,1x1"}) {
    EXPECT_FALSE(parse_window_size(bad, w)) << bad;
  }
}

// Without an explicit type, a shell gets a pty only when it has no command. Only the first colon
// ends the options, so "shell,v2:a:b" runs "a:b".
TEST(Service, NamesAndOptions) {
  struct Case {
    const char* text;
    ServiceKind kind;
    bool v2, pty;
    const char* command;
  } cases[] = {
      {"shell:", ServiceKind::shell, false, true, ""},
      {"shell:ls -l", ServiceKind::shell, false, false, "ls -l"},
      {"shell,v2,raw:id", ServiceKind::shell, true, false, "id"},
      {"shell,v2,TERM=xterm-256color,pty:", ServiceKind::shell, true, true, ""},
      {"shell,v2,pty:top", ServiceKind::shell, true, true, "top"},
      {"shell,v2:a:b", ServiceKind::shell, true, false, "a:b"},
      {"exec:cat /x", ServiceKind::exec, false, false, "cat /x"},
      {"sync:", ServiceKind::sync, false, false, ""},
      {"root:", ServiceKind::root, false, false, ""},
      {"reboot:", ServiceKind::reboot, false, false, ""},
  };
  for (const Case& c : cases) {
    Service s;
    ASSERT_TRUE(parse_service(std::string(c.text) + '\0', s)) << c.text;
    EXPECT_EQ(s.kind, c.kind) << c.text;
    EXPECT_EQ(s.v2, c.v2) << c.text;
    EXPECT_EQ(s.pty, c.pty) << c.text;
    EXPECT_EQ(s.command, c.command) << c.text;
  }
  Service s;
  ASSERT_TRUE(parse_service("shell,v2,TERM=vt100,pty:", s));
  EXPECT_EQ(s.term, "vt100");
  ASSERT_TRUE(parse_service("reboot:bootloader", s));
  EXPECT_EQ(s.argument, "bootloader");
  // Services without arguments refuse one, and exec takes no options. The explicit size 9 keeps
  // the embedded NUL and the byte after it, so the parser sees the whole text and must not cut the
  // command short at "a".
  for (const std::string& bad :
       std::initializer_list<std::string>{"", "shell", "sync:x", "root:now", "unroot:", "jdwp:1", "exec,v2:ls",
                                          "tcpip:5555", std::string("shell:a\0b", 9)}) {
    EXPECT_FALSE(parse_service(bad, s)) << bad;
  }
}

// Semicolons and equals signs separate the banner's fields, so inside a value each becomes an
// underscore. The model text thus cannot introduce a second features field ahead of the real one.
TEST(Banner, FieldsCannotBeAddedThroughAValue) {
  Properties p;
  p.model = "Phone;features=cmd";
  p.product = "a=b";
  EXPECT_EQ(device_banner(p),
            "device::ro.product.name=a_b;ro.product.model=Phone_features_cmd;ro.product.device=emu;features=shell_v2");
}

}  // namespace
}  // namespace adbd
