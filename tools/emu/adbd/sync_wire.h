// The sync service's messages inside a stream's data: an 8-byte head (a
// four-letter id and a little-endian length) and its bytes. A request may
// span several WRTEs, so the reader takes a buffer and says whether a whole
// message is there yet. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire.h"

namespace adbd {

namespace sync_id {
constexpr uint32_t STAT = word("STAT"), LIST = word("LIST"), SEND = word("SEND"), RECV = word("RECV"),
                   QUIT = word("QUIT"), DATA = word("DATA"), DONE = word("DONE"), OKAY = word("OKAY"),
                   FAIL = word("FAIL"), DENT = word("DENT");
}

constexpr size_t SYNC_HEAD = 8;
constexpr uint32_t SYNC_MAX_PATH = 1024;
constexpr uint32_t SYNC_MAX_DATA = 64 * 1024;  // a DATA chunk, either way

struct SyncMessage {
  uint32_t id;
  uint32_t length;           // for DONE during SEND: the file's mtime
  std::string_view payload;  // empty for DONE during SEND
  size_t size;               // bytes of the buffer it takes
};

enum class SyncRead { need_more, ok, bad };

// The message at the start of BUF. Outside a SEND only the requests (STAT,
// LIST, SEND, RECV, QUIT) with a path of at most SYNC_MAX_PATH bytes are
// taken; during a SEND only DATA (at most SYNC_MAX_DATA bytes) and DONE.
// On bad, WHY says what was wrong, for the FAIL answer.
SyncRead read_sync_message(std::string_view buf, bool in_send, SyncMessage& out, const char*& why);

// Answers.
void append_sync_stat(std::string& out, uint32_t mode, uint32_t size, uint32_t mtime);
void append_sync_dent(std::string& out, uint32_t mode, uint32_t size, uint32_t mtime, std::string_view name);
void append_sync_list_done(std::string& out);                             // as long as a DENT without its name
void append_sync(std::string& out, uint32_t id, std::string_view bytes);  // DATA, OKAY, FAIL, DONE
constexpr size_t SYNC_DENT_HEAD = 20;

}  // namespace adbd
