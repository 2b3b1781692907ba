#include "sync_wire.h"

namespace adbd {

SyncRead read_sync_message(std::string_view buf, bool in_send, SyncMessage& out, const char*& why) {
  if (buf.size() < SYNC_HEAD) return SyncRead::need_more;
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  const uint32_t id = get_u32(p), length = get_u32(p + 4);
  if (in_send) {
    if (id == sync_id::DONE) {
      out = {id, length, {}, SYNC_HEAD};
      return SyncRead::ok;
    }
    if (id != sync_id::DATA) {
      why = "expected DATA or DONE during SEND";
      return SyncRead::bad;
    }
    if (length > SYNC_MAX_DATA) {
      why = "DATA chunk over 64 KiB";
      return SyncRead::bad;
    }
  } else {
    if (id != sync_id::STAT && id != sync_id::LIST && id != sync_id::SEND && id != sync_id::RECV &&
        id != sync_id::QUIT) {
      why = "unknown sync request";
      return SyncRead::bad;
    }
    if (length > SYNC_MAX_PATH) {
      why = "path too long";
      return SyncRead::bad;
    }
  }
  if (buf.size() < SYNC_HEAD + length) return SyncRead::need_more;
  out = {id, length, buf.substr(SYNC_HEAD, length), SYNC_HEAD + length};
  return SyncRead::ok;
}

void append_sync_stat(std::string& out, uint32_t mode, uint32_t size, uint32_t mtime) {
  for (uint32_t w : {sync_id::STAT, mode, size, mtime}) put_u32(out, w);
}

void append_sync_dent(std::string& out, uint32_t mode, uint32_t size, uint32_t mtime, std::string_view name) {
  for (uint32_t w : {sync_id::DENT, mode, size, mtime, uint32_t(name.size())}) put_u32(out, w);
  out.append(name);
}

void append_sync_list_done(std::string& out) {
  for (uint32_t w : {sync_id::DONE, 0u, 0u, 0u, 0u}) put_u32(out, w);
}

void append_sync(std::string& out, uint32_t id, std::string_view bytes) {
  put_u32(out, id);
  put_u32(out, uint32_t(bytes.size()));
  out.append(bytes);
}

}  // namespace adbd
